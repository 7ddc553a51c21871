// Values, property lists and archiving.
#include <gtest/gtest.h>
#include <pdo/coder.h>
#include <pdo/object.h>
#include <pdo/plist.h>
#include <pdo/process.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>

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
      {Number::make(3), Str("3"), false},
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

TEST(PropertyLists, FilesAreWrittenWholeAndReadBack) {
  auto dir = std::filesystem::temp_directory_path() / ("pdo-plist-" + GloballyUniqueString());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "t.plist").string();
  EXPECT_EQ(ReadPropertyListFile(path), nullptr);  // missing
  auto d = Dictionary::make();
  d->setObject(Str("v"), Str("k"));
  ASSERT_EQ(WritePropertyListFile(path, *d), 0);
  EXPECT_TRUE(ReadPropertyListFile(path)->isEqual(*d));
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
