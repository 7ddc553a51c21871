// The walk before DCMTK's reader: nesting counted as DCMTK nests, on every
// encoding it reads, and deflated objects bounded.
#include <gtest/gtest.h>

#include <dicomscan/dicomscan.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <NestedObjects.h>

#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace ds = zek::dicomscan;
using ds::testing::Encoding;
using ds::testing::NestSpec;

constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// DCMTK's warnings about the odd objects made here stay out of the output.
const bool g_quiet = [] {
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  return true;
}();

// How deep DCMTK nested the sequences it read (only for shallow objects).
int Depth(DcmItem& item) {
  int deepest = 0;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* e = item.getElement(i);
    if (e == nullptr || e->ident() != EVR_SQ) continue;
    auto* seq = static_cast<DcmSequenceOfItems*>(e);
    for (unsigned long j = 0; j < seq->card(); ++j) deepest = std::max(deepest, 1 + Depth(*seq->getItem(j)));
    deepest = std::max(deepest, 1);
  }
  return deepest;
}

// DCMTK's reading of a shallow object: its depth, or -1 when it fails.
int DcmtkDepth(const std::vector<uint8_t>& bytes) {
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  in.setEos();
  DcmFileFormat file;
  file.transferInit();
  const OFCondition c = file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  if (c.bad()) return -1;
  return Depth(*file.getDataset());
}

struct Case {
  const char* name;
  NestSpec spec;
  const char* syntax;  // null: a bare dataset, no preamble or meta header
  bool deflate = false;
};

std::vector<uint8_t> Make(const Case& c) {
  std::vector<uint8_t> dataset = ds::testing::NestedDataset(c.spec);
  if (c.deflate) dataset = ds::testing::Deflate(dataset);
  return c.syntax == nullptr ? dataset : ds::testing::WithMeta(dataset, c.syntax);
}

const Case kCases[] = {
    {"explicit little, undefined lengths", {Encoding::ExplicitLittle, 0, false}, kExplicitLittle},
    {"explicit little, defined lengths", {Encoding::ExplicitLittle, 0, true}, kExplicitLittle},
    {"implicit little, undefined lengths", {Encoding::ImplicitLittle, 0, false}, kImplicitLittle},
    {"implicit little, defined lengths", {Encoding::ImplicitLittle, 0, true}, kImplicitLittle},
    {"explicit big, undefined lengths", {Encoding::ExplicitBig, 0, false}, kExplicitBig},
    {"explicit big, defined lengths", {Encoding::ExplicitBig, 0, true}, kExplicitBig},
    // A UN of undefined length is read as an implicit VR sequence.
    {"UN of undefined length", {Encoding::ExplicitLittle, 0, false, "UN"}, kExplicitLittle},
    {"UN around defined lengths", {Encoding::ExplicitLittle, 0, true, "UN"}, kExplicitLittle},
    {"UN in big endian", {Encoding::ExplicitBig, 0, false, "UN"}, kExplicitBig},
    {"unknown VR of undefined length", {Encoding::ExplicitLittle, 0, false, "XX"}, kExplicitLittle},
    {"bare implicit dataset", {Encoding::ImplicitLittle, 0, false}, nullptr},
    {"bare explicit dataset", {Encoding::ExplicitLittle, 0, true}, nullptr},
    // The meta header names one syntax, the bytes are another: DCMTK may read
    // either way, so both are walked.
    {"meta says explicit, dataset implicit", {Encoding::ImplicitLittle, 0, false}, kExplicitLittle},
    {"deflated", {Encoding::ExplicitLittle, 0, false}, kDeflated, true},
    {"deflated, defined lengths", {Encoding::ExplicitLittle, 0, true}, kDeflated, true},
};

// Whether DCMTK's own reading shows the nest (a deflated one it reads as well,
// but DcmtkDepth reads through a plain buffer only for the others; one whose
// meta header misnames its syntax DCMTK reads the declared way).
bool Comparable(const Case& c) { return !c.deflate && std::string(c.name) != "meta says explicit, dataset implicit"; }

TEST(Nesting, TheBoundIsDcmtksOwnDepthOnEveryEncoding) {
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    for (int depth : {1, 3, ds::kMaxSequenceDepth}) {
      c.spec.depth = depth;
      const std::vector<uint8_t> bytes = Make(c);
      ds::Layout layout;
      const std::string refusal = ds::CheckObject(bytes.data(), bytes.size(), false, &layout);
      EXPECT_EQ(refusal.find("nests"), std::string::npos) << depth;
      // (DCMTK cannot read a misnamed syntax the way the meta header names it:
      // it fails on a value longer than the object, and so does the walk.)
      if (std::string(c.name) != "meta says explicit, dataset implicit") {
        EXPECT_EQ(refusal, "") << depth;
      }
      EXPECT_EQ(layout.deflated, c.deflate);
      // DCMTK reads it, nested as deep as the walk counted (a wrong reading of
      // the bytes would nest otherwise, or fail).
      if (Comparable(c)) {
        EXPECT_EQ(DcmtkDepth(bytes), depth) << depth;
      }
    }
    // One level more: refused, and DCMTK would indeed have read it that deep.
    c.spec.depth = ds::kMaxSequenceDepth + 1;
    std::vector<uint8_t> bytes = Make(c);
    EXPECT_NE(ds::CheckObject(bytes.data(), bytes.size(), false).find("nests sequences deeper than"), std::string::npos);
    if (Comparable(c)) {
      EXPECT_EQ(DcmtkDepth(bytes), ds::kMaxSequenceDepth + 1);
    }
    // Far past it (DCMTK's reader would overflow its stack): refused all the same.
    c.spec.depth = 10000;
    bytes = Make(c);
    EXPECT_NE(ds::CheckObject(bytes.data(), bytes.size(), false).find("nests sequences deeper than"), std::string::npos);
  }
}

// Pixel data of undefined length holds fragments, not a nesting: thousands of
// them pass, and the walk stops at the pixel data when the reader does.
TEST(Nesting, FragmentsAreNoNestingAndAReaderUntilPixelDataIsWalkedSo) {
  std::vector<uint8_t> dataset;
  ds::testing::PutElement(dataset, 0x0008, 0x0016, "UI", {'1', '.', '2', 0});
  // (7FE0,0010) OB, undefined length, an offset table and 5000 fragments.
  const uint8_t header[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  dataset.insert(dataset.end(), header, header + sizeof header);
  for (int i = 0; i <= 5000; ++i) {
    const uint8_t item[] = {0xFE, 0xFF, 0x00, 0xE0, 4, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0};
    dataset.insert(dataset.end(), item, item + sizeof item);
  }
  const uint8_t end[] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  dataset.insert(dataset.end(), end, end + sizeof end);
  std::vector<uint8_t> file = ds::testing::WithMeta(dataset, "1.2.840.10008.1.2.4.50");
  EXPECT_EQ(ds::CheckObject(file.data(), file.size(), false), "");
  // A deep nest after the pixel data: refused by a whole read, not by a
  // reader that stops at the pixel data (DCMTK never reaches it there).
  std::vector<uint8_t> nest = ds::testing::NestedDataset({Encoding::ExplicitLittle, 10000, false});
  nest.erase(nest.begin(), nest.begin() + 58);  // without its SOP Class UID and name (8 + 30, 8 + 12 bytes)
  file.insert(file.end(), nest.begin(), nest.end());
  EXPECT_NE(ds::CheckObject(file.data(), file.size(), false), "");
  EXPECT_EQ(ds::CheckObject(file.data(), file.size(), true), "");
}

// A value longer than what follows it is refused before any block of its
// length is made (DCMTK makes it before it reads the value: at once where it
// inflates, later where it skipped the value), and a deflated object inflates
// within its budget.
TEST(Deflated, AValueLongerThanTheObjectAndAnInflationPastTheBudgetAreRefused) {
  struct Value {
    const char* name;
    bool deflate;
    uint32_t declared;
    size_t present;
    const char* reason;
  } values[] = {
      {"3.75 GB declared, 4 bytes there", false, 0xF0000000u, 4, "declares a value longer than what follows it"},
      {"3.75 GB declared, 4 bytes there, deflated", true, 0xF0000000u, 4, "inflates past"},
      {"4 KiB declared, 4 bytes there, deflated", true, 4096, 4, "declares a value longer than what follows it"},
      {"80 MB of zeros, deflated", true, 80u << 20, 80u << 20, "inflates past"},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> dataset;
    ds::testing::PutElement(dataset, 0x0008, 0x0016, "UI", {'1', '.', '2', 0});
    std::vector<uint8_t> value(v.present, 0);
    ds::testing::PutElement(dataset, 0x0009, 0x1010, "OB", value);
    // The declared length in the header just written (4 bytes before the value).
    const size_t at = dataset.size() - v.present - 4;
    for (int i = 0; i < 4; ++i) dataset[at + i] = static_cast<uint8_t>(v.declared >> (8 * i));
    const std::vector<uint8_t> file = v.deflate ? ds::testing::WithMeta(ds::testing::Deflate(dataset), kDeflated)
                                                : ds::testing::WithMeta(dataset, kExplicitLittle);
    EXPECT_NE(ds::CheckObject(file.data(), file.size(), false).find(v.reason), std::string::npos);
  }
  // What inflates within the budget comes back whole.
  std::vector<uint8_t> dataset = ds::testing::NestedDataset({Encoding::ExplicitLittle, 3, false});
  std::vector<uint8_t> deflated = ds::testing::Deflate(dataset), plain;
  std::string why;
  ASSERT_TRUE(ds::InflateDataset(deflated.data(), deflated.size(), ds::InflateBudget(deflated.size()), plain, &why)) << why;
  EXPECT_EQ(plain, dataset);
  EXPECT_FALSE(ds::InflateDataset(deflated.data(), deflated.size(), dataset.size() - 1, plain, &why));
  EXPECT_NE(why.find("inflates past"), std::string::npos);
  EXPECT_EQ(ds::InflateBudget(1000), ds::kInflateFloor);
  EXPECT_EQ(ds::InflateBudget(uint64_t{1} << 40), ds::kInflateCap);
}

}  // namespace

namespace {

// A meta header DCMTK reads otherwise than the walk (by a group length that is
// not one 32-bit value or that wraps its arithmetic, by a transfer syntax its
// depth-first search finds in a sequence, or named twice) is refused: the
// readers would read a dataset the walk never walked.
TEST(MetaHeader, OneDcmtkReadsOtherwiseThanTheWalkIsRefused) {
  using ds::testing::MetaShape;
  const std::vector<uint8_t> dataset = ds::testing::NestedDataset({Encoding::ExplicitLittle, 3, false});
  const struct {
    const char* name;
    MetaShape shape;
    bool refused;
  } cases[] = {
      {"sound", MetaShape::Sound, false},
      {"group length of 8 bytes", MetaShape::GroupLengthOf8Bytes, true},
      {"group length wrapping", MetaShape::GroupLengthWrapping, true},
      {"syntax inside a meta sequence", MetaShape::SyntaxInSequence, true},
      {"deflated syntax inside a meta sequence", MetaShape::DeflatedSyntaxInSequence, true},
      {"syntax named twice", MetaShape::SyntaxTwice, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = ds::testing::WithMetaShape(dataset, kExplicitLittle, c.shape);
    const std::string refusal = ds::CheckObject(file.data(), file.size(), false);
    if (c.refused) {
      EXPECT_NE(refusal.find("meta header can be read more than one way"), std::string::npos) << refusal;
    } else {
      EXPECT_EQ(refusal, "");
    }
  }
}

// What DCMTK builds of an object's structure is bounded by the object's size:
// each element, item and fragment costs it far more than its bytes (inflated
// ones most), and an element out of order costs its insert a walk back. Each
// also costs the walk and the reader time: a deflated object of a few
// kilobytes walks no more of them than the floor allows, whatever room the
// budget leaves.
TEST(Structure, CountsAndOrderAreBoundedByTheObjectsSize) {
  const struct {
    const char* name;
    std::vector<uint8_t> dataset;
    bool deflate;
    const char* reason;  // empty: read
  } cases[] = {
      {"131,000 empty items", ds::testing::EmptyItems(131000), false, ""},
      {"100,000 empty elements in order", ds::testing::EmptyElements(100000, false), false, ""},
      {"100,000 empty elements in descending order", ds::testing::EmptyElements(100000, true), false, "out of order"},
      {"1,000 empty items, deflated", ds::testing::EmptyItems(1000), true, ""},
      {"60,000 empty items, deflated", ds::testing::EmptyItems(60000), true, ""},
      {"100,000 empty items, deflated", ds::testing::EmptyItems(100000), true, "more elements, items and fragments"},
      {"1,000,000 empty items, deflated", ds::testing::EmptyItems(1000000), true, "more elements, items and fragments"},
      // A VR DCMTK does not know makes its reader format a warning for the
      // header: such headers count several times over, yet a plain object
      // of them never reaches the bound.
      {"40,000 empty elements of an unknown VR", ds::testing::EmptyElementsOfUnknownVR(40000), false, ""},
      {"10,000 empty elements of an unknown VR, deflated", ds::testing::EmptyElementsOfUnknownVR(10000), true, ""},
      {"40,000 empty elements of an unknown VR, deflated", ds::testing::EmptyElementsOfUnknownVR(40000), true,
       "more elements, items and fragments"},
      // DCMTK reads a VR for a tag of group FFFE too, but for items and delimiters.
      {"40,000 empty (FFFE,0001) headers of an unknown VR", ds::testing::EmptyHeadersOfUnknownVR(0xFFFE, 0x0001, 40000),
       false, ""},
      {"40,000 empty (FFFE,0001) headers of an unknown VR, deflated",
       ds::testing::EmptyHeadersOfUnknownVR(0xFFFE, 0x0001, 40000), true, "more elements, items and fragments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = c.deflate ? ds::testing::WithMeta(ds::testing::Deflate(c.dataset), kDeflated)
                                                : ds::testing::WithMeta(c.dataset, kExplicitLittle);
    const std::string refusal = ds::CheckObject(file.data(), file.size(), false);
    if (*c.reason == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
  }
}

// A private creator (`group`,0010) of `length` bytes, then `count` empty private
// elements (0009,1000...) that come before it in tag order; `after` puts a
// non-creator (`group`,1000) right after the creator. `nested`: all of it inside
// one item of a sequence.
std::vector<uint8_t> CreatorBeforeLesserTags(size_t count, size_t length, bool after, bool nested, uint16_t group = 0x7FDF) {
  std::vector<uint8_t> content;
  ds::testing::PutElement(content, group, 0x0010, "LO", std::vector<uint8_t>(length, 'A'));
  if (after) ds::testing::PutElement(content, group, 0x1000, "LO", {});
  const std::vector<uint8_t> rest = ds::testing::EmptyElements(count, false);
  content.insert(content.end(), rest.begin(), rest.end());
  if (!nested) return content;
  std::vector<uint8_t> item = {0xFE, 0xFF, 0x00, 0xE0};
  const auto size = static_cast<uint32_t>(content.size());
  for (int shift = 0; shift < 32; shift += 8) item.push_back(static_cast<uint8_t>(size >> shift));
  item.insert(item.end(), content.begin(), content.end());
  std::vector<uint8_t> dataset;
  ds::testing::PutElement(dataset, 0x0008, 0x1140, "SQ", item);
  return dataset;
}

// `creators` private creators (`group`,0010...) of `length` bytes, then
// `elements` empty elements (`group`,1000...) they reserve (256 each).
std::vector<uint8_t> CreatorsOfGroup(uint16_t group, size_t creators, size_t length, size_t elements) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < creators; ++i)
    ds::testing::PutElement(out, group, static_cast<uint16_t>(0x10 + i), "LO", std::vector<uint8_t>(length, 'A'));
  for (size_t i = 0; i < elements; ++i) ds::testing::PutElement(out, group, static_cast<uint16_t>(0x1000 + i), "LO", {});
  return out;
}

// A private creator (0009,0010) of `length` bytes, then `count` empty elements of its tag.
std::vector<uint8_t> RepeatedCreator(size_t length, size_t count) {
  std::vector<uint8_t> out;
  ds::testing::PutElement(out, 0x0009, 0x0010, "LO", std::vector<uint8_t>(length, 'A'));
  for (size_t i = 0; i < count; ++i) ds::testing::PutElement(out, 0x0009, 0x0010, "LO", {});
  return out;
}

// DCMTK searches an item's private creators from the first for each private
// element, and keeps a copy of the creator's text in each element one
// reserves: both are bounded by the object's size, and real private data reads.
// Its item takes its greatest element, when that is a creator, once more
// (text and all) after each element read before it in tag order.
TEST(Structure, PrivateCreatorsAreBoundedByTheObjectsSize) {
  const struct {
    const char* name;
    std::vector<uint8_t> dataset;
    bool deflate;
    const char* reason;  // empty: read
  } cases[] = {
      {"240 creators of 64 bytes and the 61,440 elements they reserve", ds::testing::PrivateCreators(240, 64, 61440, false),
       false, ""},
      {"24,000 creators, then 2,000 elements the last ones reserve", ds::testing::PrivateCreators(24000, 2, 2000, false),
       false, "private creators"},
      {"24,000 creators, then 2,000 elements none reserves", ds::testing::PrivateCreators(24000, 2, 2000, true), false,
       "private creators"},
      {"8 creators of 65,534 bytes and the 2,048 elements they reserve", ds::testing::PrivateCreators(8, 65534, 2048, false),
       false, "private creators"},
      {"8 creators of 65,534 bytes and the 2,048 elements they reserve, deflated",
       ds::testing::PrivateCreators(8, 65534, 2048, false), true, "private creators"},
      // Each creator's text is held twice more than the elements' copies
      // (the creator's value and the cache's copy): at the budget's edge they count.
      {"4 creators of 65,534 bytes and the 1,024 elements they reserve", ds::testing::PrivateCreators(4, 65534, 1024, false),
       false, "private creators"},
      {"a creator as the greatest tag, then 20,000 elements before it", CreatorBeforeLesserTags(20000, 2, false, false),
       false, "private creators"},
      {"a creator of 65,534 bytes as the greatest tag, then 4,000 elements before it, deflated",
       CreatorBeforeLesserTags(4000, 65534, false, false), true, "private creators"},
      {"a creator of 65,534 bytes as an item's greatest tag, then 2,000 elements before it",
       CreatorBeforeLesserTags(2000, 65534, false, true), false, "private creators"},
      {"a creator, an element after it, then 20,000 elements before both", CreatorBeforeLesserTags(20000, 2, true, false),
       false, ""},
      {"a creator of 65,534 bytes in group FFFF (always the greatest tag), then 2,000 elements",
       CreatorBeforeLesserTags(2000, 65534, false, false, 0xFFFF), false, "private creators"},
      // DCMTK's item takes, and looks up, creators of the odd groups DICOM
      // calls invalid as it does any other.
      {"8 creators of 65,534 bytes in group 0001 and the 2,048 elements they reserve", CreatorsOfGroup(0x0001, 8, 65534, 2048),
       false, "private creators"},
      {"8 creators of 65,534 bytes in group 0007 and the 2,048 elements they reserve, deflated",
       CreatorsOfGroup(0x0007, 8, 65534, 2048), true, "private creators"},
      {"8 creators of 64 bytes in group 0001 and the 2,048 elements they reserve", CreatorsOfGroup(0x0001, 8, 64, 2048), false,
       ""},
      // DCMTK drops an element whose tag its item holds, and offers its cache
      // the one it keeps: a creator repeated is taken again, text and all.
      {"a creator of 65,534 bytes, then 2,000 empty elements of its tag", RepeatedCreator(65534, 2000), false, "private creators"},
      {"a creator of 65,534 bytes, then 2,000 empty elements of its tag, deflated", RepeatedCreator(65534, 2000), true,
       "private creators"},
      {"a creator of 64 bytes, then 2,000 empty elements of its tag", RepeatedCreator(64, 2000), false, ""},
      {"a creator of 65,534 bytes, an element after it, then 4,000 elements before both, deflated",
       CreatorBeforeLesserTags(4000, 65534, true, false), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = c.deflate ? ds::testing::WithMeta(ds::testing::Deflate(c.dataset), kDeflated)
                                                : ds::testing::WithMeta(c.dataset, kExplicitLittle);
    const std::string refusal = ds::CheckObject(file.data(), file.size(), false);
    if (*c.reason == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
  }
}

// An implicit VR little endian element.
void PutImplicit(std::vector<uint8_t>& out, uint16_t group, uint16_t element, const std::string& value) {
  const auto length = static_cast<uint32_t>(value.size());
  const uint8_t header[8] = {static_cast<uint8_t>(group), static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(element),
                             static_cast<uint8_t>(element >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  out.insert(out.end(), header, header + 8);
  out.insert(out.end(), value.begin(), value.end());
}

// An implicit VR little endian dataset: (0008,0016), (0010,0010), a private
// creator (0009,0010) "DCMTK_ANONYMIZER" read after the greater (0010,0010)
// (`inOrder`: before it), then (0009,1000), which the private dictionary calls
// a sequence under that creator, of 8 bytes that are no item, then Content
// Sequences nested `depth` deep.
std::vector<uint8_t> PrivateSequenceUnderCreator(bool inOrder, int depth) {
  std::vector<uint8_t> dataset = ds::testing::NestedDataset({Encoding::ImplicitLittle, depth, false});
  std::vector<uint8_t> privateData;
  PutImplicit(privateData, 0x0009, 0x0010, "DCMTK_ANONYMIZER");
  PutImplicit(privateData, 0x0009, 0x1000, std::string(8, '\0'));
  // After the SOP Class UID (8 + 30 bytes), or after the name too (8 + 12 more).
  const size_t at = inOrder ? 38 : 58;
  dataset.insert(dataset.begin() + static_cast<std::ptrdiff_t>(at), privateData.begin(), privateData.end());
  return ds::testing::WithMeta(dataset, kImplicitLittle);
}

// The same through the meta header, whose reader never takes a creator: an
// implicit VR meta header whose group length covers (0002,0010), the creator
// and (0009,1000) of 16 bytes (8 that are no item, then 8 that read, as the
// start of a dataset, as one element over the rest); then Patient Name and
// the nest.
std::vector<uint8_t> PrivateSequenceInMetaHeader(int depth) {
  std::vector<uint8_t> dataset = ds::testing::NestedDataset({Encoding::ImplicitLittle, depth, false});
  dataset.erase(dataset.begin(), dataset.begin() + 38);  // without its SOP Class UID
  std::vector<uint8_t> over;
  PutImplicit(over, 0x0009, 0x0100, std::string(dataset.size(), '\0'));
  std::vector<uint8_t> body;
  PutImplicit(body, 0x0002, 0x0010, std::string(kImplicitLittle) + '\0');
  PutImplicit(body, 0x0009, 0x0010, "DCMTK_ANONYMIZER");
  PutImplicit(body, 0x0009, 0x1000, std::string(8, '\0') + std::string(over.begin(), over.begin() + 8));
  std::vector<uint8_t> file(128, 0);
  file.insert(file.end(), {'D', 'I', 'C', 'M'});
  const auto length = static_cast<uint32_t>(body.size());
  PutImplicit(file, 0x0002, 0x0000,
              std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 24)});
  file.insert(file.end(), body.begin(), body.end());
  file.insert(file.end(), dataset.begin(), dataset.end());
  return file;
}

// DCMTK's item takes a private creator into its cache only when its list
// stands at the creator after an element: one read after a greater tag is
// never taken, and an element it would reserve gets its VR from the data
// dictionary alone. The walk gives each element the VR DCMTK gives it: a
// value the private dictionary would call a sequence is skipped as DCMTK
// skips it, and what follows is walked.
TEST(Structure, APrivateElementHasTheVRDcmtksItemGivesIt) {
  const std::vector<uint8_t> shallow = PrivateSequenceUnderCreator(false, 3);
  EXPECT_EQ(ds::CheckObject(shallow.data(), shallow.size(), false), "");
  {
    DcmInputBufferStream in;
    in.setBuffer(shallow.data(), static_cast<offile_off_t>(shallow.size()));
    in.setEos();
    DcmFileFormat file;
    file.transferInit();
    ASSERT_TRUE(file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength).good());
    file.transferEnd();
    DcmElement* element = nullptr;
    ASSERT_TRUE(file.getDataset()->findAndGetElement(DcmTagKey(0x0009, 0x1000), element).good());
    EXPECT_NE(element->ident(), EVR_SQ);
    EXPECT_EQ(Depth(*file.getDataset()), 3);
  }
  for (bool inOrder : {false, true}) {
    SCOPED_TRACE(inOrder ? "creator in order" : "creator out of order");
    // A nest far past the bound behind that element: refused, never handed to
    // DCMTK's recursive reader (in order, DCMTK reads the element as a
    // sequence that holds no item and stops there).
    const std::vector<uint8_t> deep = PrivateSequenceUnderCreator(inOrder, 10000);
    const std::string refusal = ds::CheckObject(deep.data(), deep.size(), false);
    if (inOrder) {
      EXPECT_EQ(DcmtkDepth(deep), -1);
    } else {
      EXPECT_NE(refusal.find("nests sequences deeper than"), std::string::npos) << refusal;
    }
  }
  const std::vector<uint8_t> meta = PrivateSequenceInMetaHeader(10000);
  EXPECT_NE(ds::CheckObject(meta.data(), meta.size(), false).find("nests sequences deeper than"), std::string::npos);
}

}  // namespace

namespace {

// A stream over bytes whose first read reaching `failAt` (counted from the
// object's start, whichever stream makes it) fails once, as a bad sector that
// reads on retry or a file cut short while it is read; later reads succeed.
struct FailOnce {
  uint64_t failAt;
  bool failed = false;
};

class FailingProducer final : public DcmProducer {
 public:
  FailingProducer(const std::vector<uint8_t>& bytes, uint64_t offset, FailOnce& fault)
      : bytes_(bytes), pos_(std::min<uint64_t>(offset, bytes.size())), fault_(fault) {}
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return pos_ >= bytes_.size(); }
  offile_off_t avail() override { return status_.good() ? static_cast<offile_off_t>(bytes_.size() - pos_) : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(buflen), bytes_.size() - pos_);
    uint64_t take = want;
    if (!fault_.failed && want > 0 && pos_ + want > fault_.failAt) {
      fault_.failed = true;
      take = fault_.failAt > pos_ ? fault_.failAt - pos_ : 0;  // a short read, then the error
      status_ = EC_InvalidStream;
    }
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + take),
              static_cast<uint8_t*>(buf));
    pos_ += take;
    return static_cast<offile_off_t>(take);
  }
  offile_off_t skip(offile_off_t skiplen) override {
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(skiplen), bytes_.size() - pos_);
    pos_ += n;
    return static_cast<offile_off_t>(n);
  }
  void putback(offile_off_t num) override {
    if (static_cast<uint64_t>(num) > pos_) status_ = EC_PutbackFailed;
    else pos_ -= static_cast<uint64_t>(num);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t pos_;
  FailOnce& fault_;
  OFCondition status_ = EC_Normal;
};

class FailingStream final : public DcmInputStream {
 public:
  FailingStream(const std::vector<uint8_t>& bytes, uint64_t offset, FailOnce& fault)
      : DcmInputStream(&producer_), producer_(bytes, offset, fault) {}
  DcmInputStreamFactory* newFactory() const override { return nullptr; }

 private:
  FailingProducer producer_;
};

// A read that fails anywhere in the walk refuses the object: the reader after
// the walk reads through a stream of its own, past where this one failed, so
// "nothing found up to the failure" is no verdict. Swept over every offset of
// a nest one level too deep, on every encoding.
TEST(FailingRead, AReadFailingAtAnyOffsetRefusesTheObject) {
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    c.spec.depth = ds::kMaxSequenceDepth + 1;
    const std::vector<uint8_t> bytes = Make(c);
    ASSERT_NE(ds::CheckObject(bytes.data(), bytes.size(), false), "");
    for (uint64_t failAt = 0; failAt < bytes.size(); ++failAt) {
      FailOnce fault{failAt};
      const std::string refusal = ds::CheckObject(
          [&](uint64_t offset) -> std::unique_ptr<DcmInputStream> { return std::make_unique<FailingStream>(bytes, offset, fault); },
          bytes.size(), false);
      EXPECT_NE(refusal, "") << "read failing at " << failAt;
      if (refusal.empty()) break;  // one offset tells it
    }
  }
  // A sound object read without a fault passes through the same streams.
  const std::vector<uint8_t> sound = Make({"sound", {Encoding::ExplicitLittle, 3, false}, kExplicitLittle});
  FailOnce none{UINT64_MAX};
  EXPECT_EQ(ds::CheckObject(
                [&](uint64_t offset) -> std::unique_ptr<DcmInputStream> { return std::make_unique<FailingStream>(sound, offset, none); },
                sound.size(), false),
            "");
}

}  // namespace
