// Array additions and segmented data.
#include <gtest/gtest.h>
#include <Fendral/ZEKArrayPlus.h>
#include <druvelle/testing.h>

namespace {

using namespace zek::pdo;
using namespace zek::fendral;

std::shared_ptr<Data> Bytes(std::string_view s) { return Data::make(std::vector<uint8_t>(s.begin(), s.end())); }
// Makes a separate object per call, which the identity checks below depend on: two N(5) are equal
// but not identical.
Id N(int64_t v) { return Number::make(v); }

// Reads the values for comparison; the elements must all be Numbers, as the cast is not checked.
std::vector<int64_t> Ints(const Array& a) {
  std::vector<int64_t> out;
  for (auto& e : a.items()) out.push_back(As<Number>(e)->intValue());
  return out;
}

TEST(ZEKArrayPlus, IdentityAndEqualityInserts) {
  auto a = Array::make();
  auto five = N(5);
  EXPECT_FALSE(addObjectIfAbsent(*a, nullptr));
  EXPECT_TRUE(addObjectIfAbsent(*a, five));
  EXPECT_FALSE(addObjectIfAbsent(*a, five));
  EXPECT_TRUE(addObjectIfAbsent(*a, N(5)));  // equal but not identical
  EXPECT_FALSE(addObjectIfEquivalentAbsent(*a, N(5)));
  EXPECT_FALSE(addObjectIfEquivalentAbsent(*a, nullptr));
  EXPECT_TRUE(addObjectIfEquivalentAbsent(*a, N(6)));
  // The second 5 came in through the identity check; the equality check then refused a third.
  EXPECT_EQ(Ints(*a), (std::vector<int64_t>{5, 5, 6}));
}

// Inserts 5, 9 and 0 into 1, 5, 7, covering the middle, the end and the front; a null object
// changes nothing.
TEST(ZEKArrayPlus, InsertInOrderGoesAfterEqualKeys) {
  auto old5 = N(5);
  auto a = Array::make({N(1), old5, N(7)});
  auto new5 = N(5);
  insertObjectInOrder(*a, new5);
  insertObjectInOrder(*a, N(9));
  insertObjectInOrder(*a, N(0));
  insertObjectInOrder(*a, nullptr);
  EXPECT_EQ(Ints(*a), (std::vector<int64_t>{0, 1, 5, 5, 7, 9}));
  // The values cannot tell the two fives apart, so the pointers are compared. Putting 0 in front
  // moved the old 5 from index 1 to 2.
  EXPECT_EQ(a->at(2), old5);
  EXPECT_EQ(a->at(3), new5);
}

TEST(ZEKArrayPlus, SetCombinations) {
  auto shared = N(2);
  auto two = Array::make({N(1), shared});
  auto three = Array::make({shared, N(3), N(1)});
  // The union starts from the longer array and adds only non-identical members.
  EXPECT_EQ(Ints(*arrayUnionArray(*two, *three)), (std::vector<int64_t>{2, 3, 1, 1}));
  // Membership goes by equality here, since the two 1s are different objects, and the result
  // follows the order of the longer array.
  EXPECT_EQ(Ints(*arrayIntersectArray(*two, *three)), (std::vector<int64_t>{2, 1}));
  // The 1 is removed although the other array holds a different object of that value.
  EXPECT_EQ(Ints(*arraySubtractArray(*three, *two)), (std::vector<int64_t>{3}));
  auto dup = Array::make({N(1), N(1), N(4)});
  // Duplicates are not collapsed: both 1s have an equal in the other array.
  EXPECT_EQ(Ints(*arrayIntersectArray(*dup, *two)), (std::vector<int64_t>{1, 1}));
}

TEST(ZEKArrayPlus, ObjectAtOutOfRangeWarnsAndAnswersNil) {
  zek::druvelle::StartCapture();
  auto a = Array::make({N(1), N(2)});
  EXPECT_EQ(As<Number>(objectAt(*a, 1))->intValue(), 2);
  // Index 2 equals the count, the first index out of range.
  EXPECT_EQ(objectAt(*a, 2), nullptr);
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  bool warned = false;
  for (auto& l : lines)
    if (l.kind == 'W' && l.level == 201 &&
        l.text.find("Caught NSRangeException exception during objectAt:\n\tLikely cause is invalid index 2 into 2 array.") !=
            std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

// Pins the layout: a 10-byte name, then the version at offset 10 and the segment count at offset
// 14, both four bytes with the lowest first. Each segment follows as a four-byte length and its
// bytes.
TEST(ZEKSegmentedData, GoldenBytesAndRoundTrip) {
  const std::vector<uint8_t> empty = {'Z', 'E', 'K', 'S', 'e', 'g', 'D', 'a', 't', 'a', 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(segmentedData(*Array::make())->bytes(), empty);
  EXPECT_EQ(arrayFromSegmentedData(Data::make(empty))->count(), 0u);

  auto enc = segmentedData(*Array::make({Bytes("abc"), Bytes("")}));
  std::vector<uint8_t> want = empty;
  // Offset 14 is the low byte of the count, here two segments.
  want[14] = 2;
  for (int b : {3, 0, 0, 0, 'a' + 0, 'b' + 0, 'c' + 0, 0, 0, 0, 0}) want.push_back(static_cast<uint8_t>(b));
  ASSERT_EQ(enc->bytes(), want);
  // 18 bytes of header, 4 + 3 for "abc" and 4 + 0 for the empty segment make 29.
  ASSERT_EQ(enc->bytes().size(), 29u);
  auto dec = arrayFromSegmentedData(enc);
  ASSERT_EQ(dec->count(), 2u);
  EXPECT_TRUE(dec->at(0)->isEqual(*Bytes("abc")));
  EXPECT_TRUE(dec->at(1)->isEqual(*Bytes("")));
  // The segments share the encoded bytes; a copied-out vector still reads them.
  auto first = As<Data>(dec->at(0));
  // The first segment's bytes start after the 18-byte header and its 4-byte length.
  EXPECT_EQ(first->data(), enc->data() + 22);
  EXPECT_EQ(first->bytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  auto stretch = Data::subdata(first, 1, 2);
  // Offset 1 within a segment that starts at 22; a part of a part still points into the encoded
  // bytes.
  EXPECT_EQ(stretch->data(), enc->data() + 23);
  EXPECT_TRUE(stretch->isEqual(*Bytes("bc")));
  // Offset 2 plus length 2 ends at 4, past the segment's 3 bytes.
  EXPECT_THROW(Data::subdata(first, 2, 2), Exception);
  first.reset();
  dec.reset();
  EXPECT_EQ(stretch->bytes(), (std::vector<uint8_t>{'b', 'c'})) << "the owner is kept alive";
  // Trailing bytes are not checked.
  want.push_back(0xEE);
  EXPECT_EQ(arrayFromSegmentedData(Data::make(want))->count(), 2u);
}

// The full encoding is 18 + (4 + 3) + (4 + 5) = 34 bytes, so the lengths 0 to 33 are tried, with
// cuts inside the name, the header's numbers, a length and a segment.
TEST(ZEKSegmentedData, TruncationAtEveryOffsetRaisesRange) {
  auto enc = segmentedData(*Array::make({Bytes("abc"), Bytes("hello")}))->bytes();
  for (size_t n = 0; n < enc.size(); ++n) {
    auto cut = Data::make(std::vector<uint8_t>(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(n)));
    try {
      arrayFromSegmentedData(cut);
      ADD_FAILURE() << "no exception at length " << n;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSRangeException") << n;
    }
  }
  // A huge announced count or length raises instead of reserving.
  auto huge = enc;
  huge[14] = huge[15] = huge[16] = huge[17] = 0xFF;
  EXPECT_THROW(arrayFromSegmentedData(Data::make(huge)), Exception);
  huge = enc;
  // Offsets 18 to 21 hold the first segment's length; the count is valid again, so this reaches
  // the length check.
  huge[18] = huge[19] = huge[20] = huge[21] = 0xFF;
  EXPECT_THROW(arrayFromSegmentedData(Data::make(huge)), Exception);
}

TEST(ZEKSegmentedData, RefusalsTraceAndAnswerNil) {
  zek::druvelle::StartCapture();
  EXPECT_EQ(segmentedData(*Array::make({Bytes("a"), N(1)})), nullptr);
  EXPECT_EQ(arrayFromSegmentedData(nullptr), nullptr);
  auto bad = segmentedData(*Array::make())->bytes();
  bad[0] = 'X';
  EXPECT_EQ(arrayFromSegmentedData(Data::make(bad)), nullptr);
  // The name is put right again so that the version is the one thing wrong.
  bad[0] = 'Z';
  bad[10] = 2;
  EXPECT_EQ(arrayFromSegmentedData(Data::make(bad)), nullptr);
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  std::vector<std::string> texts;
  for (auto& l : lines)
    if (l.kind != 'T') texts.push_back(l.text);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("Encountered a non NSData item in the array, return nil."), std::string::npos);
  EXPECT_NE(texts[1].find("No data passed, cannot create array."), std::string::npos);
  EXPECT_NE(texts[2].find("The data should be but is not an ZEKSegmentedData."), std::string::npos);
  EXPECT_NE(texts[3].find("The ZEKSegmentedData version 2 is not supported."), std::string::npos);
}

}  // namespace

namespace {

using zek::fendral::IntSelector;
using zek::fendral::Selector;

// An element answering a few messages.
class Item : public Object {
 public:
  Item(int32_t rank, std::string tag) : rank_(rank), tag_(std::move(tag)) {}
  int32_t rank() const { return rank_; }
  // An empty tag answers null, which lets a test include an element with no value to give.
  Id tag() const { return tag_.empty() ? nullptr : Id(Str(tag_)); }
  Id tagWith(const Id& suffix) const { return Str(tag_ + suffix->descriptionUtf8()); }
  void touch() { ++touched; }
  int touched = 0;

 private:
  int32_t rank_;
  std::string tag_;
};
std::shared_ptr<Item> It(int32_t rank, std::string tag = "a") { return std::make_shared<Item>(rank, std::move(tag)); }
const Selector kTag = Selector::of("tag", &Item::tag);
const IntSelector kRank = IntSelector::of("rank", &Item::rank);

// Three outcomes: the very same array when all elements match (an empty one included), null when
// none do, and otherwise a new array of the matches.
TEST(ZEKArrayPlusSelectors, SubarrayWhereKeepsTheReceiverUntilAMismatch) {
  struct Case {
    std::vector<std::string> tags;
    const char* want;  // "self", "nil" or the ranks kept
  } cases[] = {
      {{"a", "a"}, "self"}, {{}, "self"},         {{"b", "c"}, "nil"},
      {{"a", "b", "a"}, "0 2"}, {{"b", "a"}, "1"}, {{"a", "a", "b"}, "0 1"},
  };
  for (auto& c : cases) {
    auto array = Array::make();
    // The rank is the element's index, so the ranks in the result show which elements were kept:
    // tags a, b, a give "0 2".
    for (size_t i = 0; i < c.tags.size(); ++i) array->add(It(static_cast<int32_t>(i), c.tags[i]));
    auto got = subarrayWhereSelectorReturnsValue(array, kTag, Str("a"));
    // Compares pointers, so an equal copy of the receiver would not pass as "self".
    std::string text = got == array ? "self" : !got ? "nil" : "";
    if (got && got != array)
      for (auto& e : got->items()) text += (text.empty() ? "" : " ") + std::to_string(As<Item>(e)->rank());
    EXPECT_EQ(text, c.want) << c.tags.size();
  }
  auto three = Array::make({It(1), It(2), It(1)});
  EXPECT_EQ(subarrayWhereSelectorReturnsIntValue(three, kRank, 1)->count(), 2u);
  auto with = Selector::of("tagWith:", &Item::tagWith);
  // Each default tag "a" with the suffix "x" answers "ax", so all match and the receiver itself
  // comes back.
  EXPECT_EQ(subarrayWhereSelectorWithObjectReturnsValue(three, with, Str("x"), Str("ax")), three);
  // A Number does not answer the tag message; that raises rather than counting as a mismatch.
  EXPECT_THROW(subarrayWhereSelectorReturnsValue(Array::make({N(1)}), kTag, Str("a")), Exception);
}

TEST(ZEKArrayPlusSelectors, MappingPerformingAndCounting) {
  // The middle element answers null and is left out of the mapped array, giving x and y.
  auto items = Array::make({It(1, "x"), It(2, ""), It(3, "y")});
  auto via = arrayViaSelector(*items, kTag);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->descriptionUtf8(), Array::make({Str("x"), Str("y")})->descriptionUtf8());
  // When no element yields a value the answer is null, not an empty array; the same holds for an
  // empty receiver.
  EXPECT_EQ(arrayViaSelector(*Array::make({It(1, "")}), kTag), nullptr);
  EXPECT_EQ(arrayViaSelector(*Array::make(), kTag), nullptr);

  auto touch = Selector::of("touch", &Item::touch);
  auto mixed = Array::make({It(1), N(2), It(3)});
  makeObjectsPerformIfRespondsToSelector(*mixed, touch);
  // The Number in the middle is passed over without raising.
  EXPECT_EQ(As<Item>(mixed->at(0))->touched, 1);
  EXPECT_FALSE(objectsRespondToSelector(*mixed, touch));
  // With no elements, none fails to respond.
  EXPECT_TRUE(objectsRespondToSelector(*Array::make(), touch));
  EXPECT_EQ(countKindsOfClass<Item>(*mixed), 2u);
  EXPECT_EQ(countMembersOfClass(*mixed, "NSNumber"), 1u);
  // Leaves the two Items; the range check below counts on that.
  removeObjectsNotKindOfClass<Item>(*mixed);
  EXPECT_EQ(mixed->count(), 2u);
  EXPECT_EQ(name(*mixed), "NSArray");
  EXPECT_EQ(arrayWithObjectForAllCount(N(4), 3)->count(), 3u);
  EXPECT_EQ(arrayWithObjectForAllCount(N(4), -1)->count(), 0u);
  // Start 1 and length 2 end at 3, past the two elements left.
  EXPECT_THROW(mutableSubarrayWithRange(*mixed, 1, 2), Exception);

  auto words = Array::make({N(1), Str("Straße"), Str("abc")});
  EXPECT_EQ(objectMatching(*words, Str("ABC"), kCaseInsensitiveSearch), words->at(2));
  // Folding turns "ß" into "ss", so texts of different lengths match. The Number at index 0 is no
  // match and does no harm.
  EXPECT_EQ(objectMatching(*words, Str("STRASSE"), kCaseInsensitiveSearch), words->at(1));
  EXPECT_EQ(objectMatching(*words, Str("ABC"), 0), nullptr);
  EXPECT_EQ(objectMatching(*words, nullptr, 0), nullptr);
}

TEST(ZEKArrayPlusSelectors, InsertInOrderBySelector) {
  auto first = It(5);
  auto a = Array::make({It(1), first, It(7)});
  auto second = It(5);
  EXPECT_TRUE(insertObjectInOrderByIntSelector(*a, second, kRank));
  // The new 5 goes behind the old one at index 1 and before the 7.
  EXPECT_EQ(a->at(2), second) << "after equal keys";
  // A null object counts as success but adds nothing.
  EXPECT_TRUE(insertObjectInOrderByIntSelector(*a, nullptr, kRank));
  zek::druvelle::StartCapture();
  EXPECT_FALSE(insertObjectInOrderByIntSelector(*a, N(3), kRank));
  // Put in directly, so that now a member already in the array, not the new object, lacks the rank
  // message.
  a->insert(0, N(0));
  EXPECT_FALSE(insertObjectInOrderByIntSelector(*a, It(9), kRank));
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].tag, "SOFTWARE FAULT");
  EXPECT_EQ(lines[0].text,
            "The NSNumber class does not respond to the method specified in a insert: inOrderByIntMethod: call.");
  // The two refusals carry different tags: a space when the new object does not respond, an
  // underscore when a member does not.
  EXPECT_EQ(lines[1].tag, "SOFTWARE_FAULT");
  // Three at the start, the second 5 and the 0 put in directly; the null and both refused objects
  // added nothing.
  EXPECT_EQ(a->count(), 5u);

  auto byTag = Array::make();
  EXPECT_TRUE(insertObjectInOrderByObjectSelector(*byTag, It(1, "m"), kTag));
  EXPECT_TRUE(insertObjectInOrderByObjectSelector(*byTag, It(2, "c"), kTag));
  EXPECT_TRUE(insertObjectInOrderByObjectSelector(*byTag, It(3, "z"), kTag));
  // Tags inserted as m, c, z end up as c, m, z, so the ranks read 2, 1, 3.
  EXPECT_EQ(As<Item>(byTag->at(0))->rank(), 2);
  EXPECT_EQ(As<Item>(byTag->at(2))->rank(), 3);
}

}  // namespace
