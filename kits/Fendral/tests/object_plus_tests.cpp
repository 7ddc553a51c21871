// Object, number and orientation additions.
#include <gtest/gtest.h>
#include <Fendral/ZEKObjectPlus.h>
#include <druvelle/bundle.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace zek::pdo;
using namespace zek::fendral;

TEST(ZEKObjectPlus, SharedNumbersAndRounding) {
  auto one = numberForOne();
  // The helpers return pointers, so these checks compare identity: equal values must come back as
  // the very same object.
  EXPECT_EQ(numberForZero(), numberForNo());
  EXPECT_EQ(numberForNo(), numberForZero());
  EXPECT_EQ(numberForYes(), one);
  auto fromFloat = uniqueNumberWithFloat(1.0f);
  EXPECT_EQ(fromFloat, one);
  EXPECT_EQ(fromFloat->kind(), Number::Kind::Integer) << "the integer form made the slot first";
  // This must be the first request for -9999 in the process; an earlier integer request would
  // leave an Integer in the slot and fail the kind check below.
  auto minus = uniqueNumberWithFloat(-9999.0f);  // the float form decides this slot
  EXPECT_EQ(uniqueNumberWithInt(-9999), minus);
  EXPECT_EQ(minus->kind(), Number::Kind::Float);
  EXPECT_EQ(uniqueNumberWithInt(9999), uniqueNumberWithInt(9999));
  // 10000 lies outside the shared range, so two calls give two distinct objects, while 9999 above
  // is still shared.
  EXPECT_NE(uniqueNumberWithInt(10000), uniqueNumberWithInt(10000));
  struct Case {
    double in;
    int32_t want;
  } cases[] = {{2.5, 3}, {-2.5, -3}, {2.49, 2}, {-2.49, -2}, {0, 0}};
  // Halves round away from zero: -2.5 gives -3, where adding 0.5 and taking the floor would give
  // -2.
  for (auto& c : cases) EXPECT_EQ(roundedIntValue(*Number::makeDouble(c.in)), c.want) << c.in;

  EXPECT_EQ(compareObjects(Str("apple"), Str("Banana")), 1) << "code-unit order: 'B' before 'a'";
  EXPECT_EQ(caseInsensitiveCompareObjects(Str("apple"), Str("Banana")), -1);
  EXPECT_EQ(compareObjects(nullptr, nullptr), 0);
  EXPECT_EQ(compareObjects(nullptr, Str("a")), -1);
  // The texts are compared, not the values: "10" sorts before "9" because '1' precedes '9'.
  EXPECT_EQ(compareObjects(Number::make(int64_t{10}), Number::make(int64_t{9})), -1) << "by description";
  auto note = notificationWithName(Str("N"), Dictionary::make());
  EXPECT_EQ(note->object(), nullptr);
  EXPECT_NE(note->userInfo(), nullptr);
}

TEST(ZEKObjectPlus, OrientationsWithATranslationTable) {
  auto folder = std::filesystem::temp_directory_path() / ("zek-orient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "de");
  // The temporary stream closes at the end of this statement, so the table is on disk before any
  // lookup. It translates only VERTICAL, which leaves "Horizontal" below to show the untranslated
  // text.
  std::ofstream(folder / "de" / "ZEKOrientation.strings") << "{ \"VERTICAL\" = \"Senkrecht\"; }\n";
  ZEKCommonBundle().setResourceFolder(folder.string());
  ZEKCommonBundle().setLanguage("de");

  auto v = ZEKOrientation::orientationWithInt(-1);
  EXPECT_EQ(v, ZEKOrientation::vertical());
  EXPECT_EQ(v->intValue(), 1);
  EXPECT_EQ(v->description(), u"Senkrecht");
  EXPECT_EQ(v->abbreviation()->utf8(), "Vert");
  auto h = ZEKOrientation::orientationWithInt(0);
  EXPECT_EQ(h->intValue(), 0);
  EXPECT_EQ(h->stringValue()->utf8(), "Horizontal");
  EXPECT_EQ(h->abbreviation()->utf8(), "Horiz");
  // A directly constructed instance is neither of the shared two, so its description is the
  // unknown text even with the flag true.
  EXPECT_EQ(ZEKOrientation(true).description(), u"Unknown orientation instance");

  // The bundle's settings outlive this test, so they are reset before the folder they point to is
  // removed.
  ZEKCommonBundle().setResourceFolder("");
  ZEKCommonBundle().setLanguage("");
  std::filesystem::remove_all(folder);
}

}  // namespace
