// Unique sets and memory zones.
#include <gtest/gtest.h>
#include <Fendral/ZEKUniqueSet.h>
#include <Fendral/ZEKZone.h>

#include <thread>

namespace {

using namespace zek::pdo;

// Checks that a unique set hands back one stored instance per value, that a string-only set does
// the same, and that a named zone is made once and then shared. The sets are probed through
// memberEqual, which both looks up and stores: it answers the equal object already held, or keeps
// its argument and answers that. Texts shows the order of the members, while comparing the
// returned pointers shows which instance was kept.
std::vector<std::string> Texts(const std::vector<Id>& members) {
  std::vector<std::string> out;
  for (auto& m : members) out.push_back(m->descriptionUtf8());
  return out;
}

TEST(ZEKUniqueSet, KeepsOneSortedInstancePerValue) {
  // Values arriving as c, b, a must each go in at the front, and as a, b, c at the end; both runs
  // have to finish in the same order.
  for (bool descending : {true, false}) {
    ZEKUniqueSet set;
    std::vector<std::string> order = descending ? std::vector<std::string>{"c", "b", "a"}
                                                : std::vector<std::string>{"a", "b", "c"};
    std::vector<Id> first;
    for (auto& t : order) {
      Id s = Str(t);
      EXPECT_EQ(set.memberEqual(s), s);  // stored and answered itself
      first.push_back(s);
    }
    EXPECT_EQ(Texts(set.members()), (std::vector<std::string>{"a", "b", "c"}));
    for (size_t i = 0; i < order.size(); ++i) {
      Id again = Str(order[i]);  // equal, another object
      EXPECT_EQ(set.memberEqual(again), first[i]);
    }
    EXPECT_EQ(set.members().size(), 3u);
    EXPECT_EQ(set.memberEqual(nullptr), nullptr);
  }
}

TEST(ZEKUniqueSet, SameOrderButUnequalMembersAreBothKept) {
  // 2 and 2.5 order apart; 2 and 2.0 are equal; a text never orders against a number.
  ZEKUniqueSet set;
  Id two = Number::make(2);
  set.memberEqual(two);
  set.memberEqual(Number::makeDouble(2.5));
  // 2.0 finds the stored 2, so a match depends on the numeric value and not on how the number was
  // made.
  EXPECT_EQ(set.memberEqual(Number::makeDouble(2.0)), two);
  Id text = Str("x");
  EXPECT_EQ(set.memberEqual(text), text);  // appended at the end
  EXPECT_EQ(Texts(set.members()), (std::vector<std::string>{"2", "2.5", "x"}));
}

TEST(ZEKUniqueStringSet, AnswersTheStoredString) {
  ZEKUniqueStringSet set;
  auto a = Str("observer");
  EXPECT_EQ(set.memberEqual(a), a);
  EXPECT_EQ(set.memberEqual(Str("observer")), a);
  EXPECT_EQ(set.memberEqual(nullptr), nullptr);
  EXPECT_EQ(set.members().size(), 1u);
}

TEST(ZEKZone, CoreZoneAndNamedZones) {
  NSZone* core = ZEKCoreZone();
  EXPECT_EQ(core, ZEKCoreZone());
  EXPECT_EQ(core->name, "ZEKCoreZone");
  EXPECT_EQ(core->startSize, PageSize());
  EXPECT_EQ(ZEKZoneWithName(nullptr), ZEKZoneWithName(Str("")));
  NSZone* a = ZEKZoneWithName(Str("A"));
  EXPECT_NE(a, ZEKZoneWithName(Str("B")));
  EXPECT_EQ(a, ZEKZoneWithName(Str("A")));
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(a->granularity, PageSize() / 2);
  // First requests from several threads at once agree.
  std::vector<NSZone*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of seen, so no lock is needed; i is captured by copy
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = ZEKZoneWithName(Str("Raced")); });
  for (auto& t : threads) t.join();
  for (auto* z : seen) EXPECT_EQ(z, seen[0]);
}

}  // namespace
