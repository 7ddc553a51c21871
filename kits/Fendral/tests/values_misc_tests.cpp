// Bilingual strings, rectangles and the sparse container.
#include <gtest/gtest.h>
#include <Fendral/ZEKBilingualString.h>
#include <Fendral/ZEKRect.h>
#include <Fendral/ZEKSparseContainer.h>
#include <pdo/coder.h>

namespace {

using namespace zek::pdo;
using namespace zek::fendral;

// Checks three kinds of value. A bilingual string compares, hashes and archives as its localized
// text while still giving out the original; the rectangle functions test enclosure and cut what
// lies outside a hole into pieces; a sparse container maps indexes to objects and walks them up or
// down from a snapshot of its indexes. The tests share no state.
TEST(ZEKBilingualString, ActsAsItsLocalizedText) {
  auto plain = Str("Serie");
  auto both = stringWithOriginalString(Str("Series"), plain);
  EXPECT_TRUE(both->isEqual(*plain));
  EXPECT_TRUE(plain->isEqual(*both));
  // Equal strings must hash alike, or a hashed collection could miss one when looked up by the
  // other.
  EXPECT_EQ(both->hash(), plain->hash());
  EXPECT_EQ(both->length(), 5u);
  EXPECT_EQ(originalString(both)->utf8(), "Series");
  EXPECT_EQ(localizedString(both), plain);
  EXPECT_EQ(originalString(plain), plain);
  EXPECT_EQ(localizedString(plain), plain);
  auto copy = As<String>(both->copy());
  EXPECT_EQ(originalString(copy), copy) << "a copy is a plain string";
  EXPECT_EQ(copy->className(), "NSString");
  auto archived = As<String>(Unarchive(Archive(both)));
  EXPECT_EQ(originalString(archived), archived);
  EXPECT_EQ(alphanumericAndWhitespaceCharacterSet(), alphanumericAndWhitespaceCharacterSet());
  EXPECT_TRUE(alphanumericAndWhitespaceCharacterSet()->characterIsMember(U' '));
  EXPECT_FALSE(alphanumericAndWhitespaceCharacterSet()->characterIsMember(U'\n'));
  EXPECT_EQ(whitespaceNewlineAndCarriageReturnCharacterSet(), whitespaceNewlineAndCarriageReturnCharacterSet());
  EXPECT_TRUE(whitespaceNewlineAndCarriageReturnCharacterSet()->characterIsMember(U'\r'));
}

std::vector<ZEKRect> Rects(const ArrayPtr& a) {
  std::vector<ZEKRect> out;
  for (auto& e : a->items()) out.push_back(As<ZEKRectValue>(e)->rectValue());
  return out;
}

TEST(ZEKRect, EnclosureAndPiecesOutside) {
  ZEKRect r{0, 0, 10, 10};
  EXPECT_EQ(ZEKEnclosesRect(r, r), 1);
  // Starting at 0.5 with width 10 ends at 10.5, past the edge at 10; shared edges, as above, still
  // count as enclosed.
  EXPECT_EQ(ZEKEnclosesRect(r, ZEKRect{0.5f, 0, 10, 10}), 0);
  EXPECT_EQ(ZEKEnclosesRect(r, ZEKRect{0, -0.5f, 10, 10}), 0);
  // The order of want matters, since whole vectors are compared. Four pieces turn round the hole
  // without overlapping: for a 10 by 10 r and a 4 by 4 hole at 3,3 the first runs from x 0 to the
  // hole's far edge at 7. Each covers 21, together 84, which is 100 less the hole's 16.
  struct Case {
    ZEKRect r, h;
    std::vector<ZEKRect> want;
  } cases[] = {
      {r, {3, 3, 4, 4}, {{0, 0, 7, 3}, {0, 3, 3, 7}, {3, 7, 7, 3}, {7, 0, 3, 7}}},
      {{10, 20, 10, 10}, {12, 22, 4, 4}, {{10, 20, 6, 2}, {10, 22, 2, 8}, {12, 26, 8, 4}, {16, 20, 4, 6}}},
      {r, {20, 0, 5, 5}, {r}},
      {r, {-1, -1, 12, 12}, {}},
      {r, {0, 0, 5, 10}, {{5, 0, 5, 10}}},
  };
  for (auto& c : cases) {
    auto pieces = ZEKRectsOutsideOfRect(c.r, c.h);
    // Rects dereferences the array, so null has to stop the test here. A fully covered r gives an
    // empty array; null is the answer for a rectangle with a zero or negative side.
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(Rects(pieces), c.want) << c.h.x << "," << c.h.y;
  }
  EXPECT_EQ(ZEKRectsOutsideOfRect(r, ZEKRect{1, 1, 0, 5}), nullptr);
  EXPECT_EQ(ZEKRectsOutsideOfRect(ZEKRect{0, 0, 5, -1}, r), nullptr);
  EXPECT_EQ(ZEKRectValue(r).descriptionUtf8(), "{{0, 0}, {10, 10}}");
}

TEST(ZEKSparseContainer, IndexesAndEnumerators) {
  auto c = ZEKSparseContainer::sparseContainer();
  auto at7 = Str("seven");
  c->setObject(at7, 7);
  c->setObject(Str("two"), 2);
  c->setObject(Str("thousand"), 1000);
  EXPECT_EQ(c->count(), 3u);
  auto up = c->objectEnumerator();
  auto down = c->reversedObjectEnumerator();
  EXPECT_EQ(up->currentIndex(), kZEKNotFound);
  EXPECT_EQ(As<String>(up->nextObject())->utf8(), "two");
  EXPECT_EQ(up->nextObject(), at7);
  EXPECT_EQ(up->currentIndex(), 7u);
  // Both enumerators took their indexes before this, so up skips the emptied 1000 and ends, while
  // down still lists it among its keys.
  c->setObject(nullptr, 1000);  // emptied after the snapshot
  EXPECT_EQ(up->nextObject(), nullptr);
  EXPECT_EQ(up->nextObject(), nullptr);
  EXPECT_EQ(up->currentIndex(), kZEKNotFound);
  EXPECT_EQ(down->keyArray(), (std::vector<uint32_t>{1000, 7, 2}));
  EXPECT_EQ(c->count(), 2u);
  EXPECT_EQ(c->objectAtIndex(3), nullptr);
  // A fresh equal string is found by value, but the identical search needs the very object stored,
  // hence at7.
  EXPECT_EQ(c->indexOfObject(Str("seven")), 7u);
  EXPECT_EQ(c->indexOfObjectIdenticalTo(Str("seven")), kZEKNotFound);
  EXPECT_EQ(c->indexOfObjectIdenticalTo(at7), 7u);
  EXPECT_EQ(c->indexOfObject(Str("absent")), 2147483647u);
  EXPECT_TRUE(c->containsObject(Str("two")));
  EXPECT_FALSE(c->containsObject(Str("absent")));
  EXPECT_FALSE(c->containsObject(nullptr));
  // At the index that is also the not-found answer, the object is still found.
  c->setObject(Str("last"), kZEKNotFound);
  EXPECT_TRUE(c->containsObject(Str("last")));
  c->removeAllObjects();
  auto none = c->objectEnumerator();
  EXPECT_EQ(none->nextObject(), nullptr);
  EXPECT_EQ(none->currentIndex(), kZEKNotFound);
}

}  // namespace
