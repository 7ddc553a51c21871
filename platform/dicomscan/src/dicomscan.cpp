#include <dicomscan/dicomscan.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpcache.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcswap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <map>
#include <new>
#include <utility>

namespace zek::dicomscan {
namespace {

// DCMTK's own element reading, for the walk: its tag and length reader (VR
// rules, length field sizes, its workarounds), its format check, and its
// choice of element kind for a tag, VR and length (a UN of undefined length is
// a sequence read as implicit VR, pixel data of undefined length holds
// fragments, a tag its dictionary calls SQ is one in implicit VR...).
class Walker final : public DcmItem {
 public:
  // No surrounding item's length to keep to: the walk keeps its own.
  Walker() { setLengthField(DCM_UndefinedLength); }
  OFCondition TagAndLength(DcmInputStream& in, E_TransferSyntax xfer, DcmTag& tag, Uint32& length) {
    Uint32 bytes = 0;
    return readTagAndLength(in, xfer, tag, length, bytes);
  }
  E_TransferSyntax Syntax(DcmInputStream& in) { return checkTransferSyntax(in); }
  static OFCondition Element(DcmElement*& element, DcmTag& tag, Uint32 length, DcmPrivateTagCache* creators, OFBool& asUN) {
    return newDicomElement(element, tag, length, creators, asUN);
  }
};

enum class Kind { Item, Sequence, Fragments };

// An element of an item that DCMTK's cache of private creators takes, and its text's length.
struct Creator {
  std::unique_ptr<DcmElement> element;
  size_t length;
};

// What one entry of DCMTK's cache of private creators costs beside its copy
// of the creator's text: the entry (a tag and a string) and its list node.
constexpr uint64_t kCacheEntryCost = 128;

// DCMTK's tests of a tag by its group and element numbers alone (the odd
// groups below 0008 and group FFFF, which DICOM calls invalid, included): an
// element its cache of private creators takes, and one it looks up there.
bool CreatorTag(const DcmTagKey& tag) { return (tag.getGroup() & 1) != 0 && tag.getElement() >= 0x10 && tag.getElement() <= 0xFF; }
bool LooksUpCreator(const DcmTagKey& tag) { return (tag.getGroup() & 1) != 0 && tag.getElement() >= 0x1000; }

// One open container: an item (the dataset or meta header at the bottom), a
// sequence of items, or pixel data's fragments.
struct Frame {
  Kind kind;
  E_TransferSyntax xfer;
  Uint32 length;       // DCM_UndefinedLength: ends at its delimiter
  offile_off_t start;  // where its content starts
  std::unique_ptr<DcmPrivateTagCache> creators;  // an item's private creators, as DCMTK's item caches them
  std::vector<Uint32> tags;                       // an item's element tags so far, in DCMTK's (sorted) order
  uint64_t creatorCount = 0;                      // the entries of `creators` (DCMTK searches them from the first)
  // The item's elements its cache takes whenever they are offered to it
  // (private creators whose value reads as a text), by tag.
  std::map<Uint32, Creator> offerable{};
  Uint32 offered = 0;  // the element DCMTK's item last offered its cache (`anyOffered`)
  bool anyOffered = false;
  // The bytes of the creator's text that DCMTK's reader of the item keeps in
  // the tag it read last (its current element's), while it reads on.
  uint64_t tagCopy = 0;
};

// What one reading may make DCMTK build and do.
struct Limits {
  uint64_t inflate;  // bytes a deflated dataset may inflate to
  uint64_t held;     // what DCMTK may build (ReadBudget)
  uint64_t steps;    // insert steps
  uint64_t objects;  // elements, items and fragments
};

enum class Top {
  MetaByGroup,   // the meta header ends at the first tag outside group 0002
  MetaByLength,  // the meta header ends where its group length says
  Dataset,
};

struct Walked {
  offile_off_t end = 0;            // where the walk stopped, from where it started
  OFString syntax;                 // the meta header's transfer syntax UID, when read
  bool syntaxSeen = false;
  uint64_t inflated = 0;           // an inflating reading: what the whole stream inflates to
  bool groupLength = false;        // the meta header starts with its group length
  Uint32 groupLengthValue = 0;
};

constexpr const char* kUnreadable = "cannot read the DICOM object";

std::string DepthText() {
  return "DICOM object nests sequences deeper than " + std::to_string(kMaxSequenceDepth) + " levels";
}

// Reads a short value the walk needs into `element`.
bool ReadValue(DcmElement& element, DcmInputStream& in, E_TransferSyntax xfer) {
  element.transferInit();
  const OFCondition c = element.read(in, xfer, EGL_noChange, kMaxReadValue);
  element.transferEnd();
  return c.good();
}

// Skips `length` bytes; false when fewer follow.
bool Skip(DcmInputStream& in, Uint32 length) {
  offile_off_t left = length;
  while (left > 0) {
    const offile_off_t n = in.skip(left);
    if (n <= 0) return false;
    left -= n;
  }
  return true;
}

// Walks from where `in` stands until DCMTK's reader would stop: the end of the
// bytes, the end of the meta header (by `top`), the pixel data when
// `untilPixelData`, or a place its reader fails at (it reads no further then).
// Empty when nothing was refused.
// `strict`: this is the reading DCMTK takes (or an inflating one), so a value
// longer than what follows is refused; another reading of the bytes merely
// ends there.
std::string Walk(DcmInputStream& in, E_TransferSyntax xfer, Top top, Uint32 topLength, bool untilPixelData, bool inflating,
                 bool strict, const Limits& limits, Walked& walked) {
  Walker walker;
  std::vector<Frame> stack;
  stack.push_back({Kind::Item, xfer, top == Top::MetaByLength ? topLength : DCM_UndefinedLength, in.tell(),
                   std::make_unique<DcmPrivateTagCache>(), {}});
  int depth = 0;  // sequences open
  // Each inflated byte is held several times over (the inflated copy, DCMTK's
  // values, the output).
  const uint64_t budget = std::min(limits.inflate, limits.held / kInflatedCopies);
  auto pastBudget = [&](uint64_t more) { return inflating && static_cast<uint64_t>(in.tell()) + more > budget; };
  const std::string tooLarge = "deflated DICOM object inflates past " + std::to_string(budget) + " bytes";
  auto done = [&] {
    walked.end = in.tell();
    if (inflating && !untilPixelData) {
      // Whoever inflates the dataset whole inflates what follows where DCMTK's
      // reader stops too: it is measured (and bounded) here.
      while (in.good() && !in.eos()) {
        if (pastBudget(0)) return tooLarge;
        if (in.skip(static_cast<offile_off_t>(1) << 16) <= 0) break;
      }
      if (pastBudget(0)) return tooLarge;
      walked.inflated = static_cast<uint64_t>(in.tell());
    }
    // A read that failed (a bad sector, a file cut short while it is read) is
    // no end of the object: DCMTK reads it through a stream of its own, past
    // where this one failed.
    if (!in.good()) return std::string(kUnreadable);
    return std::string();
  };
  // DCMTK makes the block a value declares before it reads the value (at once
  // where it inflates, or when a skipped value is loaded later).
  const std::string tooLong = "DICOM object declares a value longer than what follows it";
  // What DCMTK builds of the objects: each one costs it far more than its
  // bytes, and an element out of order costs its insert a walk back.
  uint64_t objects = 0, steps = 0;
  uint64_t extra = 0;  // what the headers DCMTK warns of cost beyond one object each (kUnknownVRObjects)
  // DCMTK searches an item's creators from the first for each of its private
  // elements (`searched`: the creators passed), and keeps a copy of the
  // creator's text in every element one reserves (`copies`: their bytes).
  uint64_t searched = 0, copies = 0;
  // The copies the readers of the open items keep in their current tags.
  uint64_t tagCopies = 0;
  auto pop = [&] {
    tagCopies -= stack.back().tagCopy;
    stack.pop_back();
  };
  const uint64_t mostObjects = std::min(limits.held / kObjectCost, limits.objects);
  const std::string tooMany = "DICOM object holds more elements, items and fragments than its size allows";
  const std::string unordered = "DICOM object holds more elements out of order than its size allows";
  const std::string manyCreators = "DICOM object holds more private elements under more private creators than its size allows";
  const std::string twoMetaReadings = "DICOM object's meta header can be read more than one way";
  // After each element it reads whole, DCMTK's item offers its cache of
  // private creators the element its list then stands at: the item's
  // greatest one when the element went in, the one of the same tag already
  // there when it did not (a repeated tag is dropped). The cache takes a
  // creator each time it is offered, with a copy of its text, so a creator
  // that is the item's greatest tag, or repeated, is taken again and again;
  // one read out of order is never taken. False past the budget.
  auto offer = [&](Frame& item, Uint32 offered) {
    item.offered = offered;
    item.anyOffered = true;
    const auto it = item.offerable.find(offered);
    if (it == item.offerable.end()) return true;
    item.creators->updateCache(it->second.element.get());
    ++item.creatorCount;
    copies += it->second.length + 1 + kCacheEntryCost;
    return objects * kObjectCost + copies + tagCopies <= limits.held;
  };
  for (bool first = true;; first = false) {
    if (pastBudget(0)) return tooLarge;
    const uint64_t inflatedHeld = inflating ? static_cast<uint64_t>(in.tell()) * kInflatedCopies : 0;
    const uint64_t held = objects * kObjectCost + copies + tagCopies + inflatedHeld;
    if (objects > mostObjects || objects + extra > limits.objects || held > limits.held)
      return copies > 0 && held > limits.held ? manyCreators : tooMany;
    Frame& frame = stack.back();
    if (frame.length != DCM_UndefinedLength && in.tell() - frame.start >= static_cast<offile_off_t>(frame.length)) {
      if (stack.size() == 1) return done();
      if (frame.kind == Kind::Sequence) --depth;
      pop();
      continue;
    }
    if (in.eos() || !in.good()) return done();
    const DcmXfer syntax(frame.xfer);
    const bool bigEndian = syntax.getByteOrder() == EBO_BigEndian;
    if (frame.kind != Kind::Item) {
      // Items and delimiters: a tag and a 32-bit length, no VR.
      if (in.avail() < 8) return done();
      Uint16 group = 0, element = 0;
      Uint32 length = 0;
      in.read(&group, 2);
      in.read(&element, 2);
      in.read(&length, 4);
      swapIfNecessary(gLocalByteOrder, bigEndian ? EBO_BigEndian : EBO_LittleEndian, &group, 2, 2);
      swapIfNecessary(gLocalByteOrder, bigEndian ? EBO_BigEndian : EBO_LittleEndian, &element, 2, 2);
      swapIfNecessary(gLocalByteOrder, bigEndian ? EBO_BigEndian : EBO_LittleEndian, &length, 4, 4);
      const DcmTagKey tag(group, element);
      if (tag == DCM_SequenceDelimitationItem) {
        if (frame.kind == Kind::Sequence) --depth;
        pop();
        continue;
      }
      if (tag != DCM_Item) return done();  // DCMTK refuses the sequence
      ++objects;
      if (frame.kind == Kind::Fragments) {
        if (length == DCM_UndefinedLength) return done();
        if (pastBudget(length)) return tooLarge;
        if (!Skip(in, length)) return strict ? tooLong : done();
        continue;
      }
      stack.push_back({Kind::Item, frame.xfer, length, in.tell(), std::make_unique<DcmPrivateTagCache>(), {}});
      continue;
    }
    const bool bottom = stack.size() == 1;
    if (bottom && top == Top::MetaByGroup) {
      // DCMTK's test for one more meta header element: its group number, in
      // either byte order.
      Uint8 bytes[2] = {0, 0};
      in.mark();
      const offile_off_t n = in.read(bytes, 2);
      in.putback();
      if (n != 2 || !((bytes[0] == 0x02 && bytes[1] == 0x00) || (bytes[0] == 0x00 && bytes[1] == 0x02))) return done();
    }
    DcmTag tag;
    Uint32 length = 0;
    if (walker.TagAndLength(in, frame.xfer, tag, length).bad()) return done();
    // A VR read from the bytes that DCMTK does not know (the header is
    // counted once more below, as an element). DCMTK reads a VR for every
    // tag but an item's and the two delimiters'.
    const bool noVR = tag == DCM_Item || tag == DCM_ItemDelimitationItem || tag == DCM_SequenceDelimitationItem;
    if (syntax.isExplicitVR() && !noVR && !DcmVR(tag.getEVR()).isStandard()) {
      extra += kUnknownVRObjects - 1;
      if (objects + extra > limits.objects) return tooMany;
    }
    if (bottom && top == Top::Dataset && untilPixelData && tag == DCM_PixelData) {
      // DCMTK's reader offers its cache the element it stands at once more as it stops.
      if (frame.anyOffered && !offer(frame, frame.offered)) return manyCreators;
      return done();
    }
    // DCMTK looks a private tag up in the item's list of creators, passing
    // them all when none reserves it (counted here for every private tag but
    // a creator's).
    if ((tag.getGroup() & 1) != 0 && !CreatorTag(tag)) {
      searched += frame.creatorCount;
      if (searched > limits.steps) return manyCreators;
    }
    // A private element's VR comes from its creator, as DCMTK's item keeps
    // it. The element keeps a copy of the creator's text, so does the item's
    // reader in its current tag, and one more is made as the tag is handed over.
    uint64_t tagCopy = 0;
    if (LooksUpCreator(tag)) {
      if (const char* creator = frame.creators->findPrivateCreator(tag)) {
        tagCopy = std::strlen(creator) + 1;
        copies += tagCopy;
        tag.setPrivateCreator(creator);
        if (syntax.isImplicitVR()) tag.lookupVRinDictionary();
      }
    }
    tagCopies = tagCopies - frame.tagCopy + tagCopy;
    frame.tagCopy = tagCopy;
    if (objects * kObjectCost + copies + tagCopies + tagCopy > limits.held) return manyCreators;
    // DCMTK makes a sequence of an element of undefined length whose VR is
    // not SQ (UN, or one it does not know) and reads its content as implicit VR
    // little endian, whatever the object's syntax.
    const bool notSQ = tag.getEVR() != EVR_SQ;
    DcmElement* made = nullptr;
    OFBool asUN = OFFalse;
    const OFCondition c = Walker::Element(made, tag, length, frame.creators.get(), asUN);
    std::unique_ptr<DcmElement> element(made);
    if (c == EC_ItemEnd) {
      // An item's end (DCMTK ends the dataset at a stray one).
      if (bottom) return done();
      pop();
      continue;
    }
    if (c.bad() || !element) return done();
    ++objects;
    const Uint32 key = Uint32{tag.getGroup()} << 16 | tag.getElement();
    bool added = false;
    Uint32 offered = 0;  // the element DCMTK's item offers its cache after this one
    {
      // DCMTK's insert walks back from the item's greatest tag to the new
      // one's place: the same steps are taken here (and the same moves).
      size_t at = frame.tags.size();
      while (at > 0 && frame.tags[at - 1] > key) --at;
      steps += 1 + (frame.tags.size() - at);
      if (steps > limits.steps) return unordered;
      // A tag already there is dropped by DCMTK's insert.
      added = at == 0 || frame.tags[at - 1] != key;
      if (added) frame.tags.insert(frame.tags.begin() + static_cast<std::ptrdiff_t>(at), key);
      offered = added ? frame.tags.back() : key;
    }
    // DCMTK takes the first transfer syntax its depth-first search of the meta
    // header meets, the walk the one at its top: only one is read the same.
    if (top != Top::Dataset && tag == DCM_TransferSyntaxUID && (!bottom || walked.syntaxSeen)) return twoMetaReadings;
    // DCMTK reads a group length that is not one 32-bit value, and adds 12
    // to it in 32 bits: the walk reads neither so.
    if (bottom && first && top != Top::Dataset && tag == DCM_FileMetaInformationGroupLength && length != 4)
      return twoMetaReadings;
    const DcmEVR kind = element->ident();
    const bool implicitUN =
        asUN || (kind == EVR_SQ && notSQ && length == DCM_UndefinedLength && dcmEnableCP246Support.get());
    const E_TransferSyntax inner = implicitUN ? EXS_LittleEndianImplicit : frame.xfer;
    if (kind == EVR_SQ) {
      if (depth + 1 > kMaxSequenceDepth) return DepthText();
      ++depth;
      if (!offer(frame, offered)) return manyCreators;
      stack.push_back({Kind::Sequence, inner, length, in.tell(), nullptr, {}});
      continue;
    }
    if (kind == EVR_PixelData && length == DCM_UndefinedLength) {
      if (!offer(frame, offered)) return manyCreators;
      stack.push_back({Kind::Fragments, inner, length, in.tell(), nullptr, {}});
      continue;
    }
    if (length == DCM_UndefinedLength) return done();  // a value DCMTK cannot read
    // The meta header's own reader never offers its cache an element: only
    // the dataset and items take creators.
    const bool creator = added && !(bottom && top != Top::Dataset) && CreatorTag(tag) && element->isLeaf();
    const bool syntaxUid = bottom && top != Top::Dataset && tag == DCM_TransferSyntaxUID;
    const bool groupLength = bottom && first && top != Top::Dataset && tag == DCM_FileMetaInformationGroupLength && length == 4;
    if (creator || syntaxUid || groupLength) {
      // (Another reading of a dataset's bytes merely ends at such a value.)
      if (length > kMaxReadValue && !strict && top == Top::Dataset) return done();
      if (length > kMaxReadValue) return "DICOM object holds a " + std::string(tag.getTagName()) + " value longer than " +
                                         std::to_string(kMaxReadValue) + " bytes";
      if (!ReadValue(*element, in, inner)) return done();
      if (syntaxUid) {
        element->getOFStringArray(walked.syntax);
        walked.syntaxSeen = true;
      }
      if (groupLength) {
        if (element->getUint32(walked.groupLengthValue).bad() || walked.groupLengthValue > DCM_UndefinedLength - 13)
          return twoMetaReadings;
        walked.groupLength = true;
      }
      if (creator) {
        // DCMTK's cache takes a creator that reads as a text; the element
        // holds that text as its value.
        char* text = nullptr;
        if (element->getString(text).good() && text != nullptr) {
          const size_t textLength = std::strlen(text);
          copies += textLength + 1;
          frame.offerable[key] = Creator{std::move(element), textLength};
        }
      }
      if (!offer(frame, offered)) return manyCreators;
      continue;
    }
    if (pastBudget(length)) return tooLarge;
    if (!Skip(in, length)) return strict ? tooLong : done();
    if (!offer(frame, offered)) return manyCreators;
  }
}

}  // namespace

uint64_t ReadBudget::Of(uint64_t size) const {
  // No product of an outside number wraps.
  const uint64_t most = uint64_t{1} << 48;
  return std::min(most, size > most / std::max<uint64_t>(ratio, 1) ? most : size * ratio) + floor;
}

uint64_t InflateBudget(uint64_t objectSize) {
  const uint64_t scaled = objectSize > kInflateCap / kInflateRatio ? kInflateCap : objectSize * kInflateRatio;
  return std::min(kInflateCap, std::max(kInflateFloor, scaled));
}

std::string CheckObject(const StreamAt& at, uint64_t size, bool untilPixelData, Layout* layout, const ReadBudget& readBudget) {
  const Limits limits{InflateBudget(size), readBudget.Of(size),
                      (size > (uint64_t{1} << 48) ? uint64_t{1} << 54 : size * kInsertStepsPerByte) + kInsertStepsFloor,
                      size / kBytesPerObject + kObjectsFloor};
  auto open = [&](uint64_t offset) { return at(offset); };
  Walker walker;
  // The preamble, as DCMTK's meta header reader finds it: 128 bytes and "DICM".
  uint64_t metaStart = 0;
  E_TransferSyntax metaXfer = EXS_Unknown;
  {
    std::unique_ptr<DcmInputStream> in = open(0);
    if (!in || in->status().bad()) return kUnreadable;
    char preamble[132];
    if (in->read(preamble, 132) == 132 && std::equal(preamble + 128, preamble + 132, "DICM")) metaStart = 132;
    if (in->status().bad()) return kUnreadable;  // not "no preamble"
    in = open(metaStart);
    if (!in || in->status().bad()) return kUnreadable;
    if (!in->eos()) metaXfer = walker.Syntax(*in);
    if (in->status().bad()) return kUnreadable;
  }
  // The meta header ends where DCMTK's reader ends it: at its group length
  // when it starts with one, else at the first tag outside group 0002. Both
  // are walked when they differ, and the dataset after each.
  struct Start {
    uint64_t offset;
    OFString syntax;
  };
  std::vector<Start> starts;
  {
    Walked byGroup;
    std::unique_ptr<DcmInputStream> in = open(metaStart);
    if (!in) return kUnreadable;
    std::string why = Walk(*in, metaXfer, Top::MetaByGroup, 0, false, false, false, limits, byGroup);
    if (!why.empty()) return why;
    starts.push_back({metaStart + static_cast<uint64_t>(byGroup.end), byGroup.syntax});
    if (byGroup.groupLength && byGroup.groupLengthValue <= DCM_UndefinedLength - 13) {
      Walked byLength;
      in = open(metaStart);
      if (!in) return kUnreadable;
      why = Walk(*in, metaXfer, Top::MetaByLength, byGroup.groupLengthValue + 12, false, false, false, limits, byLength);
      if (!why.empty()) return why;
      if (metaStart + static_cast<uint64_t>(byLength.end) != starts.front().offset)
        starts.insert(starts.begin(), {metaStart + static_cast<uint64_t>(byLength.end), byLength.syntax});
    }
  }
  std::string refusal;
  bool first = true;
  for (const Start& start : starts) {
    // The declared syntax, and what the bytes look like when it is unknown or
    // they look otherwise.
    std::vector<E_TransferSyntax> syntaxes;
    const E_TransferSyntax declared = start.syntax.empty() ? EXS_Unknown : DcmXfer(start.syntax.c_str()).getXfer();
    {
      std::unique_ptr<DcmInputStream> in = open(start.offset);
      if (!in) return kUnreadable;
      const E_TransferSyntax seen = in->eos() ? EXS_LittleEndianImplicit : walker.Syntax(*in);
      if (in->status().bad()) return kUnreadable;
      if (declared != EXS_Unknown) syntaxes.push_back(declared);
      // Another walk only where the bytes would read otherwise (not for an
      // encapsulated syntax that reads as explicit VR little endian).
      const auto sameEncoding = [](E_TransferSyntax a, E_TransferSyntax b) {
        const DcmXfer x(a), y(b);
        return x.isExplicitVR() == y.isExplicitVR() && x.getByteOrder() == y.getByteOrder();
      };
      if (declared == EXS_Unknown ||
          (DcmXfer(declared).getStreamCompression() == ESC_none && !sameEncoding(declared, seen)))
        syntaxes.push_back(seen);
    }
    if (first && layout != nullptr) {
      const E_TransferSyntax used = syntaxes.front();
      layout->datasetOffset = start.offset;
      layout->xfer = used;
      layout->deflated = DcmXfer(used).getStreamCompression() != ESC_none;
    }
    first = false;
    for (E_TransferSyntax xfer : syntaxes) {
      std::unique_ptr<DcmInputStream> in = open(start.offset);
      if (!in) return kUnreadable;
      const E_StreamCompression compression = DcmXfer(xfer).getStreamCompression();
      if (compression == ESC_unsupported) continue;  // DCMTK refuses it
      const bool inflating = compression != ESC_none;
      if (inflating && in->installCompressionFilter(compression).bad()) continue;
      Walked walked;
      const bool primary = &start == &starts.front() && xfer == syntaxes.front();
      std::string why = Walk(*in, xfer, Top::Dataset, 0, untilPixelData, inflating, primary || inflating, limits, walked);
      if (primary && layout != nullptr) layout->inflatedLength = walked.inflated;
      // Too deep a nest on any reading is the reason given; another reason
      // once every reading was walked.
      if (why == DepthText()) return why;
      if (refusal.empty()) refusal = why;
    }
  }
  return refusal;
}

std::string CheckObject(const uint8_t* bytes, size_t length, bool untilPixelData, Layout* layout, const ReadBudget& budget) {
  return CheckObject(
      [&](uint64_t offset) -> std::unique_ptr<DcmInputStream> {
        auto in = std::make_unique<DcmInputBufferStream>();
        if (offset < length) in->setBuffer(bytes + offset, static_cast<offile_off_t>(length - offset));
        in->setEos();
        return in;
      },
      length, untilPixelData, layout, budget);
}

namespace {

// Reads the opened file at a position of its own.
class DescriptorProducer final : public DcmProducer {
 public:
  DescriptorProducer(std::shared_ptr<const OpenedFile> file, offile_off_t offset)
      : file_(std::move(file)), pos_(std::min<offile_off_t>(offset, static_cast<offile_off_t>(file_->Size()))) {}
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return pos_ >= static_cast<offile_off_t>(file_->Size()); }
  offile_off_t avail() override { return status_.good() ? static_cast<offile_off_t>(file_->Size()) - pos_ : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    offile_off_t done = 0;
    const offile_off_t want = std::min(buflen, avail());
    while (done < want) {
      const ssize_t n = ::pread(file_->Descriptor(), static_cast<char*>(buf) + done, static_cast<size_t>(want - done), pos_ + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status_ = EC_InvalidStream;
        break;
      }
      done += n;
    }
    pos_ += done;
    return done;
  }
  offile_off_t skip(offile_off_t skiplen) override {
    const offile_off_t n = std::min(skiplen, avail());
    pos_ += n;
    return n;
  }
  void putback(offile_off_t num) override {
    if (num > pos_) {
      status_ = EC_PutbackFailed;
      return;
    }
    pos_ -= num;
  }

 private:
  std::shared_ptr<const OpenedFile> file_;
  offile_off_t pos_;
  OFCondition status_ = EC_Normal;
};

class DescriptorStream final : public DcmInputStream {
 public:
  DescriptorStream(std::shared_ptr<const OpenedFile> file, offile_off_t offset)
      : DcmInputStream(&producer_), producer_(file, offset), file_(std::move(file)), offset_(offset) {}
  DcmInputStreamFactory* newFactory() const override;

 private:
  DescriptorProducer producer_;
  std::shared_ptr<const OpenedFile> file_;
  offile_off_t offset_;
};

class DescriptorStreamFactory final : public DcmInputStreamFactory {
 public:
  DescriptorStreamFactory(std::shared_ptr<const OpenedFile> file, offile_off_t offset) : file_(std::move(file)), offset_(offset) {}
  DcmInputStream* create() const override { return new DescriptorStream(file_, offset_); }
  DcmInputStreamFactory* clone() const override { return new DescriptorStreamFactory(file_, offset_); }
  // DCMTK knows only its own two kinds; a file factory is the one this acts as.
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  std::shared_ptr<const OpenedFile> file_;
  offile_off_t offset_;
};

DcmInputStreamFactory* DescriptorStream::newFactory() const {
  // An inflating stream cannot be entered in the middle.
  if (currentProducer() != &producer_) return nullptr;
  return new DescriptorStreamFactory(file_, offset_ + tell());
}

}  // namespace

std::shared_ptr<const OpenedFile> OpenedFile::Open(const char* name, bool followLink) {
  if (name == nullptr || *name == '\0') return nullptr;
  // O_NONBLOCK: a FIFO without a writer must not hold the caller.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::shared_ptr<const OpenedFile>(new OpenedFile(fd, static_cast<uint64_t>(st.st_size)));
}

OpenedFile::~OpenedFile() { ::close(fd_); }

std::unique_ptr<DcmInputStream> OpenedFile::Stream(const std::shared_ptr<const OpenedFile>& file, uint64_t offset) {
  if (!file) return nullptr;
  return std::make_unique<DescriptorStream>(file, static_cast<offile_off_t>(offset));
}

std::string CheckFile(const std::shared_ptr<const OpenedFile>& file, bool untilPixelData, Layout* layout, const ReadBudget& budget) {
  if (!file) return kUnreadable;
  return CheckObject([&](uint64_t offset) { return OpenedFile::Stream(file, offset); }, file->Size(), untilPixelData, layout,
                     budget);
}

namespace {

// Reads what `in` inflates into `out`, up to `budget` bytes: `out` is sized
// once (a buffer grown as it fills would hold up to twice the bytes).
bool InflateInto(DcmInputStream& in, uint64_t budget, std::vector<uint8_t>& out, std::string* why) {
  constexpr size_t kChunk = 1 << 16;
  out.resize(static_cast<size_t>(budget));
  size_t have = 0;
  while (!in.eos() && in.good()) {
    if (have >= budget) {
      // One byte more tells a stream that ends here from a longer one.
      Uint8 more = 0;
      if (in.read(&more, 1) <= 0 && in.eos()) break;
      if (why != nullptr) *why = "deflated DICOM object inflates past " + std::to_string(budget) + " bytes";
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, budget - have));
    const offile_off_t n = in.read(out.data() + have, static_cast<offile_off_t>(want));
    have += static_cast<size_t>(std::max<offile_off_t>(n, 0));
    if (n <= 0 && !in.eos()) break;
  }
  out.resize(have);
  if (!in.good() || !in.eos()) {
    if (why != nullptr) *why = "deflated DICOM object cannot be inflated";
    return false;
  }
  return true;
}

}  // namespace

bool InflateDataset(const uint8_t* bytes, size_t length, uint64_t budget, std::vector<uint8_t>& out, std::string* why) {
  out.clear();
  DcmInputBufferStream in;
  in.setBuffer(bytes, static_cast<offile_off_t>(length));
  in.setEos();
  if (in.installCompressionFilter(ESC_zlib).bad()) {
    if (why != nullptr) *why = "deflated DICOM object cannot be inflated";
    return false;
  }
  bool inflated = false;
  try {
    inflated = InflateInto(in, budget, out, why);
  } catch (const std::bad_alloc&) {
    if (why != nullptr) *why = "no memory to inflate the deflated DICOM object";
  }
  if (!inflated) std::vector<uint8_t>().swap(out);
  return inflated;
}

}  // namespace zek::dicomscan
