// Values, property lists and archiving.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pdo/coder.h>
#include <pdo/object.h>
#include <pdo/plist.h>
#include <pdo/process.h>
#include <win32/mediafile.h>
#include <failing_calls.h>
#include <zek/testing/heap.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#endif

namespace {

using namespace zek::pdo;

TEST(Values, NumbersCompareByValueAcrossKinds) {
  struct Case {
    Id a, b;
    bool equal;
  };
  const Case cases[] = {
      {Number::make(2), Number::makeDouble(2.0), true},
      {Number::make(2), Number::makeDouble(2.5), false},
      {Number::make(1), Number::makeBool(true), true},
      {Number::make(INT64_MAX), Number::makeDouble(9223372036854775807.0), false},  // the double is 2^63
      {Number::make(-3), Number::makeDouble(-3.0), true},
      // Integral doubles near the ends of int64 equal their integers, and hash alike.
      {Number::make(9210000000000000000), Number::makeDouble(9.21e18), true},
      {Number::make(INT64_MIN), Number::makeDouble(-9223372036854775808.0), true},
      {Number::make(3), Str("3"), false},
      // NaN equals no ordinary number, and NaN (whatever its sign) itself.
      {Number::makeDouble(std::nan("")), Number::makeDouble(5.0), false},
      {Number::makeDouble(std::nan("")), Number::make(5), false},
      {Number::makeDouble(std::nan("")), Number::makeDouble(-std::nan("")), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.a->descriptionUtf8() + " vs " + c.b->descriptionUtf8());
    EXPECT_EQ(c.a->isEqual(*c.b), c.equal);
    EXPECT_EQ(c.b->isEqual(*c.a), c.equal);
    if (c.equal) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
  auto d = Dictionary::make();
  d->setObject(Str("two"), Number::make(2));
  EXPECT_EQ(As<String>(d->objectForKey(Number::makeDouble(2.0)))->utf8(), "two");
  // NaN orders after every other number, so a sort of numbers is total.
  auto nan = Number::makeDouble(std::nan(""));
  EXPECT_EQ(nan->compare(*Number::makeDouble(INFINITY)), 1);
  EXPECT_EQ(Number::make(INT64_MAX)->compare(*nan), -1);
  d->setObject(Str("nan"), nan);
  EXPECT_EQ(As<String>(d->objectForKey(Number::makeDouble(std::nan(""))))->utf8(), "nan");
}

// A member that counts the comparisons made of it.
class CountedMember : public Object {
 public:
  CountedMember(int v, int* compares) : v_(v), compares_(compares) {}
  bool isEqual(const Object& other) const override {
    ++*compares_;
    auto* o = dynamic_cast<const CountedMember*>(&other);
    return o != nullptr && o->v_ == v_;
  }
  uint32_t hash() const override { return HashBytes(&v_, sizeof v_); }

 private:
  int v_;
  int* compares_;
};

// Containers hash by their content: keys that are distinct containers of the
// same size spread over the table instead of all being compared with each other.
TEST(Values, ContainerKeysHashByTheirContent) {
  int compares = 0;
  auto d = Dictionary::make();
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    auto inner = Dictionary::make();
    inner->setObject(Number::make(i), Str("k"));
    d->setObject(Number::make(i), Array::make({std::make_shared<CountedMember>(i, &compares), inner}));
  }
  EXPECT_EQ(d->count(), size_t(kKeys));
  EXPECT_LT(compares, kKeys);  // one bucket for all would take about kKeys * kKeys / 2
  compares = 0;
  auto inner = Dictionary::make();
  inner->setObject(Number::make(77), Str("k"));
  auto key = Array::make({std::make_shared<CountedMember>(77, &compares), inner});
  EXPECT_EQ(As<Number>(d->objectForKey(key))->intValue(), 77);
  EXPECT_LT(compares, 10);

  // Equal containers hash alike: members equal across kinds, entries in any order.
  std::vector<Id> longer, sameValues;
  for (int i = 0; i < 20; ++i) {
    longer.push_back(Number::make(i));
    sameValues.push_back(Number::makeDouble(i));
  }
  EXPECT_TRUE(Array::make(longer)->isEqual(*Array::make(sameValues)));
  EXPECT_EQ(Array::make(longer)->hash(), Array::make(sameValues)->hash());
  auto one = Dictionary::make(), two = Dictionary::make();
  for (int i = 0; i < 6; ++i) one->setObject(Array::make({Number::make(i)}), Number::make(i));
  for (int i = 5; i >= 0; --i) two->setObject(Array::make({Number::makeDouble(i)}), Number::make(i));
  EXPECT_TRUE(one->isEqual(*two));
  EXPECT_EQ(one->hash(), two->hash());
  EXPECT_NE(Array::make({Number::make(1)})->hash(), Array::make({Number::make(2)})->hash());

  // A container holding itself still hashes.
  auto self = Array::make({Number::make(1)});
  self->add(self);
  self->insert(0, Array::make({self}));
  (void)self->hash();
  self->clear();
}

// Texts that a peer made to share one hash under a fixed hash (FNV-1a, as
// the runtime once used): 2^stages of them, pairs of blocks that collide from
// the state left by the blocks before.
std::vector<std::u16string> TextsCollidingUnderFnv(int stages) {
  auto fnv = [](uint32_t h, const std::u16string& s) {
    for (char16_t c : s)
      for (int b : {c & 0xff, c >> 8}) h = (h ^ static_cast<uint32_t>(b)) * 16777619u;
    return h;
  };
  std::vector<std::u16string> texts{u""};
  uint32_t state = 2166136261u;
  std::mt19937 random(58);
  for (int s = 0; s < stages; ++s) {
    std::unordered_map<uint32_t, std::u16string> seen;
    for (;;) {
      std::u16string block{char16_t(0x100 + random() % 0x4000), char16_t(0x100 + random() % 0x4000)};
      uint32_t h = fnv(state, block);
      auto [at, fresh] = seen.emplace(h, block);
      if (fresh || at->second == block) continue;
      std::vector<std::u16string> next;
      for (auto& t : texts) next.insert(next.end(), {t + at->second, t + block});
      texts.swap(next);
      state = h;
      break;
    }
  }
  for (auto& t : texts) EXPECT_EQ(fnv(2166136261u, t), state);
  EXPECT_EQ(std::set<std::u16string>(texts.begin(), texts.end()).size(), size_t(1) << stages);
  return texts;
}

// Keys a peer chose to collide under a fixed hash do not collide here (a
// frame of them would put every key of a dictionary into one bucket): texts,
// and data of the same bytes.
TEST(Values, KeysMadeToCollideSpreadOverTheTable) {
  const auto texts = TextsCollidingUnderFnv(10);
  std::set<uint32_t> ofTexts, ofData;
  for (auto& t : texts) {
    ofTexts.insert(String::make(t)->hash());
    ofData.insert(Data::make(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(t.data()),
                                                  reinterpret_cast<const uint8_t*>(t.data() + t.size())))
                      ->hash());
  }
  EXPECT_GT(ofTexts.size(), texts.size() * 9 / 10);
  EXPECT_GT(ofData.size(), texts.size() * 9 / 10);
}

// An archived dictionary whose keys are collections is refused both ways: a
// peer's frame of such keys cannot hold the decoder.
TEST(Archiving, CollectionKeysAreRefusedBothWays) {
  auto d = Dictionary::make();
  d->setObject(Str("v"), Array::make({Str("k")}));
  EXPECT_THROW(Archive(d), Exception);
  auto nested = Dictionary::make();
  nested->setObject(Str("v"), Dictionary::make());
  EXPECT_THROW(Archive(Array::make({nested})), Exception);

  // Keys that are distinct one-member arrays, as a peer could send them.
  constexpr uint32_t kKeys = 5000;
  std::vector<std::byte> frame;
  auto put = [&frame](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) frame.push_back(std::byte(v >> (8 * i)));
  };
  put(7, 1);  // dictionary
  put(kKeys, 4);
  for (uint32_t i = 0; i < kKeys; ++i) {
    put(6, 1);  // array of one integer
    put(1, 4);
    put(2, 1);
    put(i, 8);
    put(2, 1);  // the value
    put(i, 8);
  }
  try {
    Unarchive(frame);
    ADD_FAILURE() << "decoded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSArchiverArchiveInconsistencyException");
    EXPECT_NE(e.reason().find("key"), std::string::npos) << e.reason();
  }
}

TEST(Values, FloatNumbersClampTheirIntegerValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int64_t expected;
  };
  const Case cases[] = {
      {1e20, INT64_MAX},  {-1e20, INT64_MIN},  {inf, INT64_MAX},
      {-inf, INT64_MIN},  {std::nan(""), 0},   {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},     {-2.9, -2},
      {9007199254740993.0, 9007199254740992},  // the nearest double, exactly
  };
  for (auto& c : cases) EXPECT_EQ(Number::makeDouble(c.value)->intValue(), c.expected) << c.value;
}

TEST(Values, DictionaryCopiesKeysAndComparesValues) {
  auto d = Dictionary::make();
  auto key = Str("k");
  d->setObject(Str("v1"), key);
  d->setObject(Str("v2"), Str("k"));  // an equal key replaces
  EXPECT_EQ(d->count(), 1u);
  EXPECT_EQ(As<String>(d->objectForKey(std::string_view("k")))->utf8(), "v2");
  EXPECT_THROW(d->setObject(nullptr, key), Exception);
  auto e = As<Dictionary>(d->copy());
  e->setObject(Str("x"), Str("other"));
  EXPECT_EQ(d->count(), 1u);
  EXPECT_FALSE(d->isEqual(*e));
  e->removeObjectForKey(Str("other"));
  EXPECT_TRUE(d->isEqual(*e));
}

TEST(PropertyLists, StringsRoundTripAndQuoteOnlyWhenNeeded) {
  struct Case {
    std::u16string text;
    const char* written;  // null: only the round trip is checked
  };
  const Case cases[] = {
      {u"plain_Name.1$", "plain_Name.1$"},
      {u"", "\"\""},
      {u"with space", "\"with space\""},
      {u"quote\"inside", "\"quote\\\"inside\""},
      {u"back\\slash", "\"back\\\\slash\""},
      {u"line\nend\r\ttab", "\"line\\nend\\r\\ttab\""},
      {u"obs = host", "\"obs = host\""},
      {u"handleRemoteNotification:", "\"handleRemoteNotification:\""},
      {u"bell\a", "\"bell\\U0007\""},
      {u"del\x7f", "\"del\\U007f\""},
      {u"Grüße €", "\"Grüße €\""},
      {u"a-b/c+d", "\"a-b/c+d\""},
      {std::u16string(u"\U0001F600"), nullptr},
      // Lone surrogates, which UTF-8 cannot carry, go as escapes.
      {std::u16string(u"lone") + char16_t(0xD800), "\"lone\\Ud800\""},
      {std::u16string(1, char16_t(0xDC00)) + u"\U0001F600\u00e9" + char16_t(0xD83D), "\"\\Udc00\U0001F600\u00e9\\Ud83d\""},
  };
  for (auto& c : cases) {
    auto s = String::make(c.text);
    std::string text = PropertyListText(*s);
    SCOPED_TRACE(text);
    if (c.written) {
      EXPECT_EQ(text, c.written);
    }
    auto back = As<String>(ParsePropertyList(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), c.text);
    // The same text as a key and a value of a dictionary.
    auto d = Dictionary::make();
    d->setObject(s, s);
    EXPECT_TRUE(ParsePropertyList(PropertyListText(*d))->isEqual(*d));
  }
}

// Keys are written in order: texts by code unit, and in a dictionary of
// mixed keys the ones that order among themselves before the rest.
TEST(PropertyLists, KeysAreWrittenInOrder) {
  auto texts = Dictionary::make();
  for (const char* k : {"b", "B", "a b", "\u00e9", "a"}) texts->setObject(Str("v"), Str(k));
  EXPECT_EQ(PropertyListText(*texts), "{\n    B = v;\n    a = v;\n    \"a b\" = v;\n    b = v;\n    \"\u00e9\" = v;\n}");
  auto mixed = Dictionary::make();
  mixed->setObject(Str("two"), Number::make(2));
  mixed->setObject(Str("one"), Number::make(1));
  mixed->setObject(Str("x"), Data::make({1}));
  EXPECT_EQ(PropertyListText(*mixed), "{\n    1 = one;\n    2 = two;\n    <01> = x;\n}");
}

TEST(PropertyLists, NestedValuesAndTheirText) {
  auto inner = Dictionary::make();
  inner->setObject(Str("handle:"), Str("obs = host"));
  auto root = Dictionary::make();
  root->setObject(inner, Str("NAME"));
  root->setObject(Array::make({Str("a"), Str("b c"), Data::make({0x0f, 0xa1, 1, 2, 3})}), Str("list"));
  root->setObject(Dictionary::make(), Str("empty"));
  std::string text = PropertyListText(*root);
  EXPECT_EQ(text,
            "{\n"
            "    NAME = {\n"
            "        \"obs = host\" = \"handle:\";\n"
            "    };\n"
            "    empty = {\n"
            "    };\n"
            "    list = (a, \"b c\", <0fa10102 03>);\n"
            "}");
  EXPECT_TRUE(ParsePropertyList(text)->isEqual(*root));
}

TEST(PropertyLists, ReaderTakesCommentsAndStringsFiles) {
  auto d = As<Dictionary>(ParsePropertyList(
      "/* table */\n\"KEY\" = \"Value\"; // line comment\nOTHER = x;\n\"SELF\";\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(As<String>(d->objectForKey(std::string_view("KEY")))->utf8(), "Value");
  EXPECT_EQ(As<String>(d->objectForKey(std::string_view("OTHER")))->utf8(), "x");
  EXPECT_EQ(As<String>(d->objectForKey(std::string_view("SELF")))->utf8(), "SELF");
  EXPECT_EQ(As<Dictionary>(ParsePropertyList("  \n"))->count(), 0u);
  EXPECT_EQ(As<Array>(ParsePropertyList("(a, b,)"))->count(), 2u);
}

TEST(PropertyLists, ErrorsNameTheirLine) {
  struct Case {
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"{\n a = b;\n c = d\n}", "line 4"},
      {"{\n a = \"open;\n}", "line 3"},
      {"{ a = <0g>; }", "line 1"},
      {"{ a = <0f1>; }", "line 1"},
      {"(a, b", "line 1"},
      {"{ a = b; } extra", "line 1"},
      {"{\n\n /* never closed", "line 3"},
      {std::string(40, '(') + std::string(40, ')'), "nesting"},
      {"{ (a) = b; }", "key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParsePropertyList(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSParseErrorException");
      EXPECT_NE(e.reason().find(c.where), std::string::npos) << e.reason();
    }
  }
}

// What the writer saves the reader takes: nesting up to the one limit both
// keep, texts as keys; the rest is refused and nothing written.
TEST(PropertyLists, TheWriterRefusesWhatTheReaderWouldRefuse) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-plist-" + GloballyUniqueString());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "t.plist").string();
  auto nest = [](int levels, bool dictionaries) {
    Id o = Str("x");
    for (int i = 0; i < levels; ++i) {
      if (dictionaries) {
        auto d = Dictionary::make();
        d->setObject(o, Str("k"));
        o = d;
      } else {
        o = Array::make({o});
      }
    }
    return o;
  };
  for (bool dictionaries : {false, true}) {
    for (int levels : {kMaxPlistNesting - 1, kMaxPlistNesting, 40}) {
      SCOPED_TRACE(std::to_string(levels) + (dictionaries ? " dictionaries" : " arrays"));
      std::filesystem::remove(path);
      Id o = nest(levels, dictionaries);
      std::string text;  // the same list, as the reader is given it
      for (int i = 0; i < levels; ++i) text += dictionaries ? "{k = " : "(";
      text += "x";
      for (int i = 0; i < levels; ++i) text += dictionaries ? ";}" : ")";
      bool readable = true;
      try {
        ParsePropertyList(text);
      } catch (const Exception&) {
        readable = false;
      }
      EXPECT_EQ(levels < kMaxPlistNesting, readable);
      int rc = WritePropertyListFile(path, *o);
      if (readable) {
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*o));
      } else {
        EXPECT_EQ(rc, EINVAL);
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }

  // A list that holds itself is refused, not followed for ever.
  auto self = Array::make({Str("a")});
  self->add(self);
  EXPECT_EQ(WritePropertyListFile(path, *self), EINVAL);
  EXPECT_THROW(PropertyListText(*self), Exception);
  self->clear();

  // Keys the reader takes only as texts.
  for (Id key : std::vector<Id>{Data::make({1}), Array::make({Str("a")})}) {
    auto d = Dictionary::make();
    d->setObject(Str("v"), key);
    EXPECT_EQ(WritePropertyListFile(path, *d), EINVAL);
  }

  // A lone surrogate in a key and a value comes back as it was.
  auto d = Dictionary::make();
  std::u16string odd = u"a" + std::u16string(1, char16_t(0xDBFF)) + u"b";
  d->setObject(String::make(odd), String::make(odd));
  ASSERT_EQ(WritePropertyListFile(path, *d), 0);
  EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*d));
  std::filesystem::remove_all(dir);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The writer refuses what its reader would refuse for size: nothing is
// written and the old file stays (the cap lowered for this thread).
TEST(PropertyLists, TheWriterRefusesAFileItsReaderWouldRefuse) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-plist-" + GloballyUniqueString());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "t.plist").string();
  auto old = Dictionary::make();
  old->setObject(Str("old"), Str("k"));
  auto big = Dictionary::make();
  big->setObject(Str(std::string(4000, 'v')), Str("k"));
  ASSERT_EQ(WritePropertyListFile(path, *big), 0);
  const size_t size = std::filesystem::file_size(path);
  ASSERT_EQ(WritePropertyListFile(path, *old), 0);
  const std::string oldText = Slurp(path);
  for (size_t cap : {size, size - 1}) {
    SCOPED_TRACE(cap);
    zek::SetFileCapsForTesting(cap);
    const bool fits = cap >= size;
    EXPECT_EQ(WritePropertyListFile(path, *big), fits ? 0 : EFBIG);
    if (fits) {
      EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*big));
      ASSERT_EQ(WritePropertyListFile(path, *old), 0);
    }
    EXPECT_EQ(Slurp(path), oldText);
  }
  zek::SetFileCapsForTesting(0);
  std::filesystem::remove_all(dir);
}

TEST(PropertyLists, FilesAreWrittenWholeAndReadBack) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-plist-" + GloballyUniqueString());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "t.plist").string();
  EXPECT_EQ(ReadPropertyListFile(path), nullptr);  // missing
  auto d = Dictionary::make();
  d->setObject(Str("v"), Str("k"));
  ASSERT_EQ(WritePropertyListFile(path, *d), 0);
  EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*d));
  // A file past the 64 MiB cap is refused as it stands, never read whole.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{64} << 20) + 1), 0);  // sparse
  try {
    ReadPropertyListFile(path);
    ADD_FAILURE() << "an over-cap file was read";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.reason()).find(std::strerror(EFBIG)), std::string::npos) << e.reason();
  }
  std::filesystem::remove_all(dir);
}

// A failing open or read says nothing of the file: its errno (ENOENT from a
// race, EISDIR, EINVAL, EIO, ...) is never taken for "missing" or for refused
// content, which a reader such as the notification server's would act on (a
// file moved aside, its registrations dropped). Only what is at the name
// refuses it.
TEST(PropertyLists, AFailedReadIsNeitherMissingNorRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-plist-" + GloballyUniqueString());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "notifydata.txt").string();
  auto d = Dictionary::make();
  d->setObject(Str("v"), Str("k"));
  ASSERT_EQ(WritePropertyListFile(path, *d), 0);
  const std::string text = Slurp(path);
  struct {
    bool atOpen;  // else every read of the opened file fails
    int error;
  } cases[] = {{true, ENOENT}, {true, EISDIR}, {true, EINVAL}, {true, ELOOP}, {true, ENXIO},
               {true, EIO},    {true, EMFILE}, {false, EIO},   {false, EISDIR}, {false, EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.atOpen ? "open: " : "read: ") + std::strerror(c.error));
    if (c.atOpen) zek::testing::FailOpensOf(path, c.error);
    else zek::testing::FailReadsOf(path, c.error);
    std::string raised;
    try {
      if (!ReadPropertyListFile(path)) raised = "(taken for missing)";
    } catch (const Exception& e) {
      raised = e.name();
    }
    zek::testing::StopFailingCalls();
    EXPECT_EQ(raised, kFileReadFailedException);
    EXPECT_EQ(Slurp(path), text);
    EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*d));
  }
  // What is at the name: a folder or a link is refused, nothing is missing.
  const std::string folder = (dir / "folder").string(), link = (dir / "link").string();
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(path, link);
  for (const std::string& refused : {folder, link}) {
    SCOPED_TRACE(refused);
    try {
      ReadPropertyListFile(refused);
      ADD_FAILURE() << "read";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSFileHandleOperationException");
    }
  }
  EXPECT_EQ(ReadPropertyListFile((dir / "none").string()), nullptr);
  std::filesystem::remove_all(dir);
}

// A class that archives itself, registered under its name.
class Point : public Object, public Coding {
 public:
  Point(int32_t x, int32_t y) : x(x), y(y) {}
  int32_t x, y;
  std::string className() const override { return "TestPoint"; }
  uint32_t classVersion() const override { return 2; }
  void encodeWithCoder(Encoder& c) const override {
    c.encodeInt32(x);
    c.encodeInt32(y);
  }
};

TEST(Archiving, ValuesAndRegisteredClassesRoundTrip) {
  RegisterCodingClass("TestPoint", [](Decoder& c, uint32_t version) -> Id {
    if (version != 2) return nullptr;
    int32_t x = c.decodeInt32();
    int32_t y = c.decodeInt32();
    return std::make_shared<Point>(x, y);
  });
  auto info = Dictionary::make();
  info->setObject(Number::make(-7), Str("int"));
  info->setObject(Number::makeDouble(0.25), Str("float"));
  info->setObject(Number::makeBool(true), Str("yes"));
  info->setObject(Data::make({1, 2}), Str("data"));
  info->setObject(Array::make({Str("é"), std::make_shared<Point>(3, 4)}), Str("list"));
  auto note = Notification::make(Str("NAME"), Str("sender"), info);
  auto back = As<Notification>(Unarchive(Archive(note)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name()->utf8(), "NAME");
  EXPECT_EQ(As<String>(back->object())->utf8(), "sender");
  auto list = As<Array>(back->userInfo()->objectForKey(std::string_view("list")));
  auto p = As<Point>(list->at(1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x * 10 + p->y, 34);
  EXPECT_EQ(As<Number>(back->userInfo()->objectForKey(std::string_view("yes")))->kind(), Number::Kind::Bool);
  EXPECT_TRUE(As<Number>(back->userInfo()->objectForKey(std::string_view("float")))->isEqual(*Number::makeDouble(0.25)));

  // Every cut of the bytes is refused, never read past.
  auto bytes = Archive(note);
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_THROW(Unarchive(std::span(bytes.data(), n)), Exception) << n;
}

// A library's registration lasts as long as its object: gone with it (the
// library unloaded), while a newer registration of the same name stays.
TEST(Archiving, ScopedRegistrationsAreTakenBackWithTheirObject) {
  const Id point = std::make_shared<Point>(1, 2);
  const auto make = [](Decoder& c, uint32_t) -> Id {
    int32_t x = c.decodeInt32();
    int32_t y = c.decodeInt32();
    return std::make_shared<Point>(x, y);
  };
  {
    CodingClassRegistration registration("TestPoint", make);
    EXPECT_TRUE(As<Point>(Unarchive(Archive(point))));
  }
  EXPECT_THROW(Unarchive(Archive(point)), Exception);
  {
    auto older = std::make_unique<CodingClassRegistration>("TestPoint", make);
    CodingClassRegistration newer("TestPoint", make);
    older.reset();
    EXPECT_TRUE(As<Point>(Unarchive(Archive(point))));
  }
  EXPECT_THROW(Unarchive(Archive(point)), Exception);
}

TEST(Archiving, RefusesUnknownClassesDeepNestingAndHugeCounts) {
  class Stranger : public Object, public Coding {
   public:
    std::string className() const override { return "NeverRegistered"; }
    void encodeWithCoder(Encoder&) const override {}
  };
  auto bytes = Archive(std::make_shared<Stranger>());
  EXPECT_THROW(Unarchive(bytes), Exception);

  Id deep = Str("x");
  for (int i = 0; i < kMaxCoderNesting + 1; ++i) deep = Array::make({deep});
  EXPECT_THROW(Archive(deep), Exception);

  // An array announcing four thousand million members in a few bytes.
  std::vector<std::byte> huge = {std::byte{6}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                                 std::byte{0}};
  EXPECT_THROW(Unarchive(huge), Exception);
  // Deep nesting made by hand is refused on the way in too.
  std::vector<std::byte> nested;
  for (int i = 0; i < 40; ++i) nested.insert(nested.end(), {std::byte{6}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}});
  nested.push_back(std::byte{0});
  EXPECT_THROW(Unarchive(nested), Exception);
}

using zek::testing::HeapBytesInUse;

// An archive of `count` members made by hand: an array of them (`top` 6), or
// a dictionary (`top` 7) whose member is an integer key and a value.
std::vector<std::byte> ArchiveOfMembers(uint8_t top, uint32_t count, const std::vector<uint8_t>& member) {
  std::vector<std::byte> out;
  out.reserve(5 + size_t{count} * member.size());
  out.push_back(std::byte{top});
  for (int i = 0; i < 4; ++i) out.push_back(std::byte(count >> (8 * i)));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = out.size();
    const auto* b = reinterpret_cast<const std::byte*>(member.data());
    out.insert(out.end(), b, b + member.size());
    // A dictionary's keys differ: the integer key carries the index.
    if (top == 7)
      for (int k = 0; k < 4; ++k) out[at + 1 + k] = std::byte(i >> (8 * k));
  }
  return out;
}

// Whatever an archive holds, decoding it takes at most its budget (a bounded
// multiple of its size), measured on the heap; and every archive the Encoder
// writes fits it, however many small objects it holds (a message of 100,000
// small texts or integers is one our own programs may send).
TEST(Archiving, DecodingStaysWithinTheArchivesBudget) {
  std::vector<uint8_t> text8(1 + 4 + 16, 'a');
  text8[0] = 1;
  text8[1] = 8, text8[2] = text8[3] = text8[4] = 0;
  std::vector<uint8_t> longText(1 + 4 + 2000, 'b');
  longText[0] = 1;
  longText[1] = 0xe8, longText[2] = 3, longText[3] = longText[4] = 0;  // 1,000 units
  std::vector<uint8_t> bigData(1 + 4 + 65536, 7);
  bigData[0] = 5;
  bigData[1] = 0, bigData[2] = 0, bigData[3] = 1, bigData[4] = 0;  // 65,536 bytes
  struct Case {
    const char* what;
    uint8_t top;  // 6 array, 7 dictionary
    std::vector<uint8_t> member;
  };
  const Case cases[] = {
      {"yes/no values", 6, {4, 1}},
      {"integers", 6, {2, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"floats", 6, {3, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"empty texts", 6, {1, 0, 0, 0, 0}},
      {"texts of 1 unit", 6, {1, 1, 0, 0, 0, 'a', 0}},
      {"texts of 8 units", 6, text8},
      {"empty data", 6, {5, 0, 0, 0, 0}},
      {"empty arrays", 6, {6, 0, 0, 0, 0}},
      {"empty dictionaries", 6, {7, 0, 0, 0, 0}},
      {"notifications", 6, {8, 1, 0, 0, 0, 0, 0, 0}},
      {"arrays of one yes/no", 6, {6, 1, 0, 0, 0, 4, 0}},
      {"integer keys to yes/no", 7, {2, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1}},
      {"texts of 1,000 units", 6, longText},
      {"data of 64 KiB", 6, bigData},
  };
  constexpr size_t kArchiveBytes = 1u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t bytes : {size_t{4096}, kArchiveBytes}) {
      const auto count = static_cast<uint32_t>(bytes / c.member.size());
      const std::vector<std::byte> archive = ArchiveOfMembers(c.top, count, c.member);
      const uint64_t budget = archive.size() * kMaxArchiveGrowth + zek::ipc::kDecodeAllocationFloor;
      const size_t before = HeapBytesInUse();
      try {
        Id decoded = Unarchive(archive);
        const size_t held = HeapBytesInUse() - before;
        EXPECT_LE(held, budget) << count << " members held " << held << " bytes";
      } catch (const Exception& e) {
        ADD_FAILURE() << count << " members refused: " << e.reason();
      }
    }
  }
  // Past the budget, the decoder refuses.
  const std::vector<std::byte> archive = ArchiveOfMembers(6, 1000, {4, 1});
  Decoder d(archive);
  d.charge(archive.size() * kMaxArchiveGrowth);
  try {
    d.charge(zek::ipc::kDecodeAllocationFloor + 1);
    ADD_FAILURE() << "charged past the budget";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSArchiverArchiveInconsistencyException");
  }
}

TEST(Process, BundleTranslationsOverDefaults) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-bundle-" + GloballyUniqueString());
  std::filesystem::create_directories(dir / "fr");
  std::ofstream(dir / "fr" / "locale.strings") << "\"SOFTWARE_FAULT\" = \"Erreur logicielle\";\n";
  Bundle b("Test");
  b.setDefaults("locale", {{"SOFTWARE_FAULT", "Software Fault"}, {"OTHER", "Other"}});
  EXPECT_EQ(b.localizedString("locale", "SOFTWARE_FAULT", "x")->utf8(), "Software Fault");
  b.setResourceFolder(dir.string());
  b.setLanguage("fr");
  EXPECT_EQ(b.localizedString("locale", "SOFTWARE_FAULT", "x")->utf8(), "Erreur logicielle");
  EXPECT_EQ(b.localizedString("locale", "OTHER", "x")->utf8(), "Other");
  EXPECT_EQ(b.localizedString("locale", "MISSING", "fallback")->utf8(), "fallback");
  b.setLanguage("../fr");  // a path is no language
  EXPECT_EQ(b.localizedString("locale", "SOFTWARE_FAULT", "x")->utf8(), "Software Fault");
  std::filesystem::remove_all(dir);
}

TEST(Process, HostNameOverrideAndUniqueStrings) {
  SetHostNameForTesting("alpha");
  EXPECT_EQ(HostName(), "alpha");
  EXPECT_TRUE(IsThisHost("ALPHA"));
  EXPECT_TRUE(IsThisHost("localhost"));
  EXPECT_FALSE(IsThisHost("beta"));
  SetHostNameForTesting(std::nullopt);
  EXPECT_NE(GloballyUniqueString(), GloballyUniqueString());
}

}  // namespace
