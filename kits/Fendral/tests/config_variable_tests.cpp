// Configuration variables over base, site and host files.
#include <gtest/gtest.h>
#include <Fendral/ZEKConfigVariable.h>
#include <druvelle/testing.h>
#include <failing_calls.h>
#include <pdo/runloop.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKConfigVariable;
using zek::fendral::ZEKConfigVariablePtr;

// Each test starts with fresh class state, the default group "fendcfg" and its own configuration
// folder. Tests write level files through cfg_ (0 base, 1 site, 2 host), look variables up with
// Var, and check what was saved with Stored, which asks the cf_ layer and not the variable, so a
// value merely held in memory can't pass for a saved one.
class ConfigVariableTest : public ::testing::Test {
 protected:
  // The reset must come before setDefaultGroup because it also drops the default group, as
  // NoGroupAndTypedGetterErrors relies on.
  void SetUp() override {
    NotificationCenter::defaultCenter().resetForTesting();
    ZEKConfigVariable::resetForTesting();
    ZEKConfigVariable::setDefaultGroup(Str("fendcfg"));
  }
  void TearDown() override {
    ZEKConfigVariable::resetForTesting();
    NotificationCenter::defaultCenter().resetForTesting();
  }
  // The null group selects the class's default group. A second call with the same name gives back
  // the same object, so its def counts only the first time.
  static ZEKConfigVariablePtr Var(const char* name, Id def = nullptr) {
    return ZEKConfigVariable::variableWithName(Str(name), nullptr, std::move(def));
  }
  // The texts a level holds now (nothing when absent).
  static std::vector<std::string> Stored(const char* name, int level, const char* group = "fendcfg") {
    // On success the call fills in pointers that must go back through cf_free, so the texts are
    // copied into strings first. A level that lacks the variable and one that holds an empty list
    // both give an empty vector here.
    char* values[cf_MAX_VALUES];
    int count = 0;
    std::vector<std::string> out;
    if (cf_get_from_domain(level, group, name, nullptr, &count, values) == 0) {
      for (int i = 0; i < count; ++i) out.emplace_back(values[i]);
      cf_free(values, count);
    }
    return out;
  }
  // Being a member, it is constructed before SetUp runs and destroyed after TearDown, so the
  // folder outlasts both resets.
  zek::druvelle::ScopedConfigFolder cfg_;
};

// The class name is part of the text so that the number 12 and the string "12" compare as
// different.
std::string Describe(const Id& v) { return v ? v->className() + ":" + v->descriptionUtf8() : "nil"; }

// Threads looking the same variables up at once get one variable per name,
// the class's state made once.
TEST_F(ConfigVariableTest, ThreadsLookingUpAtOnceGetOneVariablePerName) {
  constexpr int kNames = 300;
  for (int round = 0; round < 3; ++round) {
    ZEKConfigVariable::resetForTesting();  // the next look-up makes the class's state
    std::vector<ZEKConfigVariablePtr> got[2];
    std::atomic<int> waiting{2};
    auto named = [](int i) { return ZEKConfigVariable::variableWithName(Str("v" + std::to_string(i)), Str("fendcfg"), nullptr); };
    auto lookUp = [&](int t) {
      // Each thread counts itself in and spins until both have arrived, so the first look-ups,
      // which also create the class's state, overlap as far as possible.
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      // Each thread appends only to its own vector, so got needs no lock; it is read after both
      // joins.
      for (int i = 0; i < kNames; ++i) got[t].push_back(named(i));
    };
    std::thread a(lookUp, 0), b(lookUp, 1);
    a.join();
    b.join();
    for (int i = 0; i < kNames; ++i) {
      ASSERT_TRUE(got[0][i]);
      // This compares pointers: both threads, and then a later look-up from the main thread, must
      // hold the very same object.
      EXPECT_EQ(got[0][i], got[1][i]) << round << " v" << i;
      EXPECT_EQ(got[0][i], named(i)) << round << " v" << i;
    }
  }
}

TEST_F(ConfigVariableTest, TextsBecomeTypedValuesWithLevelFallback) {
  // MID stands in levels 0 and 1 and the higher level wins, giving "site"; LOW falls back to level
  // 0. In LIST the "NONE" and empty entries are dropped, so four stored texts become (1, x).
  cfg_.Write("fendcfg", 0,
             "INT=12\nFLT=1.5\nT=true\nF=False\nS=abc\nN1=NONE\nN2=none\nN3=\"\"\nLIST=\"1\" \"NONE\" \"x\" \"\"\n"
             "LOW=base\nMID=base\n");
  cfg_.Write("fendcfg", 1, "MID=site\n");
  cfg_.Write("fendcfg", 2, "TOP=host\n");
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"INT", "NSNumber:12"},      {"FLT", "NSNumber:1.5"}, {"T", "NSNumber:1"},   {"F", "NSNumber:0"},
      {"S", "NSString:abc"},       {"N1", "nil"},           {"N2", "nil"},         {"N3", "nil"},
      {"LIST", "NSArray:(1, x)"},  {"LOW", "NSString:base"}, {"MID", "NSString:site"},
      {"TOP", "NSString:host"},
  };
  for (auto& c : cases) {
    // The default is a text that no case expects, so a present variable wrongly taken for absent
    // would show up as NSString:default.
    auto v = Var(c.name, Str("default"));
    EXPECT_EQ(Describe(v->value()), c.want) << c.name;
    EXPECT_TRUE(v->isValuePresent()) << c.name;
  }
  EXPECT_EQ(Var("N1")->intValue(), 0) << "NONE is a present nil, not the default";
  auto low = Var("LOW");
  // LOW is held by level 0 only, so level 2 without fallback has nothing. Levels 3 and -1 are out
  // of range and give nil even with fallback on.
  EXPECT_EQ(low->valueFromDomain(2, false), nullptr);
  EXPECT_EQ(low->valueFromDomain(3, true), nullptr);
  EXPECT_EQ(low->valueFromDomain(-1, true), nullptr);
  auto absent = Var("ABSENT", Number::make(int64_t{7}));
  EXPECT_FALSE(absent->isValuePresent());
  EXPECT_EQ(absent->intValue(), 7);
  EXPECT_EQ(Var("ABSENT", Number::make(int64_t{8})), absent) << "one object per pair";
  EXPECT_EQ(absent->intValue(), 7) << "the first default stays";
  EXPECT_FLOAT_EQ(Var("FLT")->floatValue(), 1.5f);
  EXPECT_TRUE(Var("T")->boolValue());
  // A single text is handed out as an array of one element.
  EXPECT_EQ(Var("S")->arrayValue()->count(), 1u);
  EXPECT_EQ(absent->description(), u"ABSENT (fendcfg)");
}

// intValue holds every stored number to 32 bits the same way: clamped.
TEST_F(ConfigVariableTest, IntegerValuesClampAlike) {
  // 99999999999 is beyond INT32_MAX (2147483647), and 1e39 is also beyond the largest float, about
  // 3.4e38. -7.9 is cut towards zero, giving -7 and not -8.
  cfg_.Write("fendcfg", 0, "BIGI=99999999999\nNEGI=-99999999999\nBIGF=1e20\nNEGF=-1e20\nHUGEF=1e39\nSMALLF=-7.9\n");
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {
      {"BIGI", INT32_MAX}, {"NEGI", INT32_MIN}, {"BIGF", INT32_MAX},
      {"NEGF", INT32_MIN}, {"HUGEF", INT32_MAX}, {"SMALLF", -7},
  };
  for (auto& c : cases) EXPECT_EQ(Var(c.name)->intValue(), c.want) << c.name;
  // Defaults are clamped like stored texts: 2^40 does not fit in 32 bits.
  EXPECT_EQ(Var("WIDE", Number::make(int64_t{1} << 40))->intValue(), INT32_MAX);
  EXPECT_EQ(Var("NARROW", Number::make(-(int64_t{1} << 40)))->intValue(), INT32_MIN);
}

TEST_F(ConfigVariableTest, NoGroupAndTypedGetterErrors) {
  // Undoes the default group set in SetUp, so a look-up with a null group has nothing to fall back
  // on.
  ZEKConfigVariable::resetForTesting();
  zek::druvelle::StartCapture();
  EXPECT_EQ(Var("X"), nullptr);
  EXPECT_EQ(ZEKConfigVariable::variableWithNameGroupHierarchy(Str("X"), Array::make()), nullptr);
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "No default group configured.");
  EXPECT_EQ(lines[1].tag, "SOFTWARE FAULT");

  // The group is named here because no default group exists any more. The array default makes each
  // numeric getter throw.
  auto v = ZEKConfigVariable::variableWithName(Str("ARR"), Str("fendcfg"), Array::make({Str("a")}));
  struct Case {
    std::function<void()> call;
    const char* reason;
  } cases[] = {
      {[&] { v->intValue(); }, "Value of configuration variable ARR (fendcfg) can not be interpreted as an integer."},
      {[&] { v->floatValue(); },
       "Value of configuration variable ARR (fendcfg) can not be interpreted as a floating point number."},
      {[&] { v->boolValue(); }, "Value of configuration variable ARR (fendcfg) can not be interpreted as a boolean."},
  };
  for (auto& c : cases) {
    try {
      c.call();
      // Reached only when the getter returned without throwing.
      ADD_FAILURE() << c.reason;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST_F(ConfigVariableTest, OneNotificationPerEffectiveChangeAndEditedState) {
  // The stored value 5 and the default 1 differ on purpose, so that the steps below can tell
  // "equal to the stored value" from "equal to the default".
  cfg_.Write("fendcfg", 2, "V=5\n");
  auto v = Var("V", Number::make(int64_t{1}));
  int posted = 0;
  auto watcher = std::make_shared<Object>();
  NotificationCenter::defaultCenter().addObserver(
      watcher,
      [&](const std::shared_ptr<Notification>& n) {
        EXPECT_EQ(n->object(), v);
        ++posted;
      },
      Str("V:fendcfg:ConfigVariableChanged"));
  v->setValue(Number::make(int64_t{5}));
  EXPECT_EQ(posted, 0) << "equal to the current value";
  EXPECT_FALSE(v->isEdited());
  v->setValue(Number::make(int64_t{6}));
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(v->isEdited());
  v->setValue(Number::make(int64_t{1}));  // the default
  EXPECT_EQ(posted, 2);
  EXPECT_FALSE(v->isEdited()) << "equal to the default";
  // The value is now 1 while the file says 5, but a value equal to the default does not count as
  // edited, so save leaves the 5 in place.
  v->save();
  EXPECT_EQ(Stored("V", 2), std::vector<std::string>{"5"}) << "nothing written";
  // Two more notifications: the third for "seven", the fourth for revert, which brings back the
  // stored 5.
  v->setValue(Str("seven"));
  v->revert();
  EXPECT_EQ(posted, 4);
  EXPECT_EQ(v->intValue(), 5);
  EXPECT_FALSE(v->isEdited());
}

TEST_F(ConfigVariableTest, SavesLevelsOneAndTwoOnly) {
  cfg_.Write("fendcfg", 0, "W=base\n");
  auto v = Var("W");
  // Levels 0 to 2 accept a value in memory, while level 3 is ignored. Only 1 and 2 reach a file on
  // save.
  v->setValueToDomain(Str("zero"), 0);
  v->setValueToDomain(Number::makeBool(true), 1);
  v->setValueToDomain(nullptr, 2);
  v->setValueToDomain(Str("ignored"), 3);
  EXPECT_TRUE(v->isEditedInDomain(0));
  EXPECT_FALSE(v->isEditedInDomain(2)) << "nil equals the unread level's nil";
  // 0.1f widened to double is about 0.10000000149, yet the saved text must be the short "0.1".
  v->setValueToDomain(Number::makeDouble(0.1f), 2);
  v->save();
  EXPECT_EQ(Stored("W", 0), std::vector<std::string>{"base"});
  EXPECT_EQ(Stored("W", 1), std::vector<std::string>{"YES"});
  EXPECT_EQ(Stored("W", 2), std::vector<std::string>{"0.1"});
  EXPECT_FALSE(v->isEditedInDomain(1));
  EXPECT_TRUE(v->isEditedInDomain(0)) << "level 0 stays edited";

  std::vector<Id> many;
  // One value more than the limit of 1000, with an array at index 3 that is no plain number or
  // text. That element must still take up a place: were it skipped, index 999 would hold "1000".
  for (int i = 0; i < 1001; ++i) many.push_back(i == 3 ? Id(Array::make()) : Id(Number::make(int64_t{i})));
  auto list = Var("LIST");
  list->setValue(Array::make(many));
  zek::druvelle::StartCapture();
  list->save();
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Can only save first 1000 values assigned to LIST (fendcfg) configuration variable.");
  auto stored = Stored("LIST", 2);
  ASSERT_EQ(stored.size(), 1000u);
  EXPECT_EQ(stored[999], "999");
  auto empty = Var("EMPTY");
  empty->setValue(Array::make());
  empty->save();
  // Stored can't tell an empty list from an absent variable, so the level is asked directly: a
  // result of 0 means present. count starts at -1 to show that the call really set it to 0.
  char* values[cf_MAX_VALUES];
  int count = -1;
  EXPECT_EQ(cf_get_from_domain(2, "fendcfg", "EMPTY", nullptr, &count, values), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(ConfigVariableTest, FailedSaveKeepsTheEditAndTerminationSavesIt) {
  // Saving to this group fails. The good variable beside it shows that one failure does not keep
  // the others from being saved.
  auto bad = ZEKConfigVariable::variableWithName(Str("B"), Str("bad/group"));
  auto good = Var("G");
  bad->setValue(Str("x"));
  good->setValue(Str("y"));
  zek::druvelle::StartCapture();
  // Nothing calls save here; the class reacts to this notification by saving the edited variables.
  NotificationCenter::defaultCenter().postNotificationName(Str("ZEKProcessTerminating"));
  auto lines = zek::druvelle::TakeCapture();
  EXPECT_EQ(Stored("G", 2), std::vector<std::string>{"y"});
  EXPECT_TRUE(bad->isEdited());
  bool warned = false;
  for (auto& l : lines) warned |= l.text == "Unable to save configuration variable B of group bad/group";
  EXPECT_TRUE(warned);

  // UTF-8 cannot carry a lone surrogate: the value is not saved (U+FFFD would
  // read back as another text), and the variable stays edited.
  auto lone = Var("LONE");
  lone->setValue(String::make(u"x\xD800"));
  lone->save();
  EXPECT_TRUE(Stored("LONE", 2).empty());
  EXPECT_TRUE(lone->isEdited());
  // The capture started above is still running, and the earlier TakeCapture emptied it, so just
  // the line from this save is left.
  auto refused = zek::druvelle::TakeCapture();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "Unable to save configuration variable LONE of group fendcfg: a value holds a lone surrogate");
}

// A level whose file fails to read is no level without the variable: the
// lookup answers nil (not the site's value, not the default) and keeps nothing,
// and the next lookup reads again; through a group hierarchy too.
TEST_F(ConfigVariableTest, ALevelThatFailsToReadIsNotTakenForAMissingOne) {
  cfg_.Write("fendcfg", 1, "Host=site-archive\n");
  cfg_.Write("fendcfg", 2, "Host=this-hosts-archive\n");
  const auto groups = Array::make({Str("fendcfg"), Str("dept")});
  // An I/O error and running out of file descriptors: in both cases the file may well exist,
  // unlike with ENOENT.
  for (int error : {EIO, EMFILE}) {
    SCOPED_TRACE(error);
    ZEKConfigVariable::resetForTesting();
    zek::druvelle::ResetForTesting();  // nothing kept from the round before
    cf_init();
    zek::testing::FailOpensOf(zek::cfstore::LevelPath("fendcfg", 2), error);
    EXPECT_EQ(ZEKConfigVariable::variableWithName(Str("Host"), Str("fendcfg"), Str("default")), nullptr);
    EXPECT_EQ(ZEKConfigVariable::variableWithNameGroupHierarchy(Str("Host"), groups, Str("default")), nullptr);
    zek::testing::StopFailingCalls();
    // The same look-up now succeeds with the host's text, which shows that the failed one left
    // behind neither a variable nor a record of the level as empty.
    auto v = ZEKConfigVariable::variableWithName(Str("Host"), Str("fendcfg"), Str("default"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stringValue()->utf8(), "this-hosts-archive");
    auto h = ZEKConfigVariable::variableWithNameGroupHierarchy(Str("Host"), groups, Str("default"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->stringValue()->utf8(), "this-hosts-archive");
  }
}

TEST_F(ConfigVariableTest, LevelSettersAndHierarchyDefaults) {
  cfg_.Write("fendcfg", 0, "R=zero\n");
  cfg_.Write("fendcfg", 2, "R=two\n");
  auto r = Var("R");
  // Level 0 is never saved, so it is refused as a write level and 2 stays.
  r->setWriteDomain(0);
  EXPECT_EQ(r->writeDomain(), 2);
  r->setReadDomain(0);
  EXPECT_EQ(r->readDomain(), 2) << "the class default while the field is 0";
  EXPECT_EQ(Describe(r->value()), "nil") << "level 0 was never read: the read stopped at level 2";
  r->setReadDomain(2);
  EXPECT_EQ(r->stringValue()->utf8(), "two");
  // 7 is no valid level, so the class default is unchanged.
  ZEKConfigVariable::setDefaultReadDomain(7);
  EXPECT_EQ(ZEKConfigVariable::defaultReadDomain(), 2);

  cfg_.Write("fendcfg", 2, "H=general\n");
  auto groups = Array::make({Str("fendcfg"), Str("dept"), Str("room")});
  // Groups run from general to specific, and the variable belongs to the joined path. H is stored
  // only under "fendcfg", and its value comes down to "fendcfg/dept/room" ahead of the caller's
  // default.
  auto h = ZEKConfigVariable::variableWithNameGroupHierarchy(Str("H"), groups, Str("caller"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->group()->utf8(), "fendcfg/dept/room");
  EXPECT_EQ(h->groupHierarchy()->count(), 3u);
  EXPECT_EQ(h->stringValue()->utf8(), "general");
  auto none = ZEKConfigVariable::variableWithNameGroupHierarchy(Str("NOWHERE"), groups, Str("caller"));
  EXPECT_EQ(none->stringValue()->utf8(), "caller");
  none->setValue(Str("mine"));
  Var("NOWHERE")->setValue(Str("general2"));
  // Called for its effect: walking the hierarchy again hands the general group's new value down to
  // "fendcfg/dept". The caller's "other" is not used, and the room's own "mine" is not
  // overwritten.
  ZEKConfigVariable::variableWithNameGroupHierarchy(Str("NOWHERE"), groups, Str("other"));
  auto middle = ZEKConfigVariable::variableWithName(Str("NOWHERE"), Str("fendcfg/dept"));
  EXPECT_EQ(middle->stringValue()->utf8(), "general2") << "takes the general group's value";
  EXPECT_EQ(none->stringValue()->utf8(), "mine") << "an assigned value is kept";
}

// A program that used the class ends cleanly, whichever of the class's state
// and the notification centre it observes was made first. Run in a fresh
// process (its own statics), the class's state made before the centre.
TEST(ConfigVariableExit, AProgramThatLookedAVariableUpEndsCleanly) {
  // The threadsafe style runs the test program anew for the child, so its statics start unmade.
  // This is a plain TEST because the fixture's SetUp would touch the notification centre first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZEKConfigVariable::defaultGroup();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
