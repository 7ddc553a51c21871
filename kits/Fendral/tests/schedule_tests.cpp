// Schedule components and weekly schedules, read and written through a
// private configuration folder.
#include <gtest/gtest.h>

#include <Fendral/ZEKSchedule.h>
#include <druvelle/testing.h>
#include <pdo/calendar.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKResultPtr;

// Accepts a null result or one without a description, so it can be used in failure messages.
std::string Text(const ZEKResultPtr& r) { return r && r->descriptionString() ? r->descriptionString()->utf8() : ""; }

// ---- Components ----

TEST(ZEKScheduleComponent, InclusionAcrossMidnightAndTheWeeksEnd) {
  // Days run from 0 for Sunday to 6 for Saturday, and 7 means every day; minutes count from
  // midnight. The start belongs to the interval and the stop does not: Tuesday 480 to 1020
  // contains 1019 but not 1020. A stop before the start runs into the next day, and equal values
  // mean the whole day.
  struct Case {
    uint32_t day, start, stop;
    std::vector<std::pair<uint32_t, uint32_t>> in, out;
  };
  const Case cases[] = {
      {6, 1320, 120, {{6, 1400}, {0, 60}}, {{0, 120}, {6, 1319}, {1, 60}}},   // Saturday night into Sunday
      {7, 1320, 120, {{3, 30}, {0, 1439}}, {{3, 120}, {3, 600}}},             // every night
      {1, 480, 480, {{1, 0}, {1, 1439}}, {{2, 480}, {0, 1439}}},              // all of Monday
      {7, 0, 0, {{0, 0}, {6, 1439}}, {}},                                     // always
      {2, 480, 1020, {{2, 480}, {2, 1019}}, {{2, 1020}, {2, 479}, {3, 600}}}, // Tuesday 8:00-17:00
  };
  for (const auto& c : cases) {
    ZEKResultPtr r;
    auto comp = ZEKScheduleComponent::componentWithDay(c.day, c.start, c.stop, &r);
    ASSERT_TRUE(comp) << Text(r);
    for (auto [d, m] : c.in) EXPECT_TRUE(comp->includesDayOfWeek(d, m)) << c.day << " " << d << "/" << m;
    for (auto [d, m] : c.out) EXPECT_FALSE(comp->includesDayOfWeek(d, m)) << c.day << " " << d << "/" << m;
    // A disabled component contains nothing, not even the times it matched a moment ago.
    comp->setEnabled(false);
    for (auto [d, m] : c.in) EXPECT_FALSE(comp->includesDayOfWeek(d, m));
  }
  auto sat = ZEKScheduleComponent::componentWithDay(6, 1320, 120, nullptr);
  // The stop day is derived: 120 lies before 1320, so the interval ends on the day after Saturday,
  // which wraps to 0.
  EXPECT_EQ(sat->stopDay(), 0u);
  // Six full days of 1440 minutes plus 1320 make 9960. The stop, at 120, is then smaller than the
  // start, which marks an interval running over the week's end.
  EXPECT_EQ(sat->startMinuteOfWeek(), 9960u);
  EXPECT_EQ(sat->stopMinuteOfWeek(), 120u);
  // For every day the stop day stays 7, even though the interval passes midnight.
  EXPECT_EQ(ZEKScheduleComponent::componentWithDay(7, 1320, 120, nullptr)->stopDay(), 7u);
}

TEST(ZEKScheduleComponent, Overlaps) {
  struct Case {
    uint32_t d1, s1, e1, d2, s2, e2;
    bool overlap;
  };
  // In the first row Monday 22:00 to 2:00 covers minutes 2760 to 3000 of the week and Tuesday 1:00
  // to 3:00 covers 2940 to 3060, so they share an hour. Intervals that merely touch do not
  // overlap, since the stop minute is not part of the first one.
  const Case cases[] = {
      {1, 1320, 120, 2, 60, 180, true},    // Monday 22:00-2:00 and Tuesday 1:00-3:00
      {7, 480, 540, 3, 510, 600, true},    // every day 8-9 and Wednesday 8:30-10 (minutes of day)
      {1, 480, 540, 1, 540, 600, false},   // touching ends
      {1, 480, 540, 2, 480, 540, false},   // other day
      {1, 480, 480, 1, 600, 660, true},    // all of Monday
      {6, 1320, 120, 0, 60, 90, true},     // across the week's end
      {6, 1320, 120, 0, 120, 180, false},
      {7, 0, 0, 2, 100, 200, true},        // always
  };
  for (const auto& c : cases) {
    auto a = ZEKScheduleComponent::componentWithDay(c.d1, c.s1, c.e1, nullptr);
    auto b = ZEKScheduleComponent::componentWithDay(c.d2, c.s2, c.e2, nullptr);
    EXPECT_EQ(a->isOverlappingWith(*b), c.overlap) << c.d1 << ":" << c.s1 << " vs " << c.d2 << ":" << c.s2;
    // Overlap must not depend on which of the two is asked; the rows mix every-day and wrapping
    // components to test this.
    EXPECT_EQ(b->isOverlappingWith(*a), c.overlap) << "reversed";
  }
}

TEST(ZEKScheduleComponent, ErrorsAndTexts) {
  struct Case {
    uint32_t sd, sm, ed, em;
    const char* text;
  };
  // Each row breaks one of the four values and keeps the other three valid, so the message has to
  // name the right one. The highest valid minute is 1439; 1440 is already refused.
  const Case cases[] = {
      {8, 0, 1, 10, "Invalid startDay number: 8.  Expecting a value between 0 (SUN) and 6 (SAT), or 7 (EVERYDAY)."},
      {1, 0, 9, 10, "Invalid stopDay number: 9.  Expecting a value between 0 (SUN) and 6 (SAT), or 7 (EVERYDAY)."},
      {1, 1440, 1, 10, "Invalid startMinute: 1440.  Expecting a value between 0 and 1439 (0:00 to 23:59)."},
      {1, 0, 1, 1500, "Invalid stopMinute: 1500.  Expecting a value between 0 and 1439 (0:00 to 23:59)."},
  };
  for (const auto& c : cases) {
    ZEKResultPtr r;
    // On failure the answer is null and the reason comes back through the result pointer.
    EXPECT_EQ(ZEKScheduleComponent::initWithStartDay(c.sd, c.sm, c.ed, c.em, &r), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(Text(r), c.text);
    EXPECT_EQ(r->errorCode(), -1);
    EXPECT_EQ(r->errorTitle()->utf8(), "Schedule Component Error");
    EXPECT_EQ(r->moduleName()->utf8(), "Fendral");
  }
  // The text helpers do not fail on values out of range: a bad day gives a marker with its number,
  // and minute 1500 is simply written as 25:00.
  EXPECT_EQ(ZEKScheduleComponent::prettyStringWithDayOfWeek(9), "[ILLEGAL DAY #9]");
  EXPECT_EQ(ZEKScheduleComponent::stringWithMinuteOfDay(65), "1:05");
  EXPECT_EQ(ZEKScheduleComponent::stringWithMinuteOfDay(1500), "25:00");
  // The hour after midnight is written as 0, not 12, while noon stays 12. Later hours lose twelve:
  // 785 is 13:05 and gives 1:05PM.
  EXPECT_EQ(ZEKScheduleComponent::prettyStringWithMinuteOfDay(30), "0:30AM");
  EXPECT_EQ(ZEKScheduleComponent::prettyStringWithMinuteOfDay(720), "12:00PM");
  EXPECT_EQ(ZEKScheduleComponent::prettyStringWithMinuteOfDay(785), "1:05PM");
  // 99 is no valid day, so the 6 below must come from the call.
  uint32_t d = 99;
  EXPECT_TRUE(ZEKScheduleComponent::dayOfWeekFromCString("sat", &d));
  EXPECT_EQ(d, 6u);
  // The look-up takes names of single days, in either letter case, and refuses the word for every
  // day.
  EXPECT_FALSE(ZEKScheduleComponent::dayOfWeekFromCString("EVERYDAY", &d));
  auto mon = ZEKScheduleComponent::componentWithDay(1, 480, 1020, nullptr);
  EXPECT_EQ(mon->description(), u"MON 8:00AM to 5:00PM");
  // Disabling changes the text by wrapping it, so the interval stays readable.
  mon->setEnabled(false);
  EXPECT_EQ(mon->description(), u"disabled(MON 8:00AM to 5:00PM)");
  EXPECT_EQ(ZEKScheduleComponent::componentWithDay(7, 0, 0, nullptr)->description(), u"EVERYDAY ALLDAY");
}

// ---- Schedules through the configuration ----

class ScheduleConfig : public ::testing::Test {
 protected:
  // Stores the tokens as the variable SCHED of the group "sched" and reads it.
  ZEKSchedulePtr Read(const std::vector<std::string>& tokens, ZEKResultPtr* result) {
    // Quotes around each token keep it a separate value of the variable.
    std::string line = "SCHED=";
    for (auto& t : tokens) line += "\"" + t + "\" ";
    folder_.Write("sched", 1, line + "\n");
    return ZEKSchedule::scheduleWithVariable("SCHED", "sched", result);
  }
  // Reads the stored values directly instead of through ZEKSchedule, so a test sees the exact
  // tokens that a write produced.
  std::vector<std::string> Stored() {
    int type = 0, count = 0;
    std::vector<char*> v(cf_MAX_VALUES, nullptr);
    std::vector<std::string> out;
    // Zero means success; a variable that cannot be read gives an empty list.
    if (cf_get(cf_SITE_DOMAIN, "sched", "SCHED", &type, &count, v.data()) != 0) return out;
    for (int i = 0; i < count; ++i) out.push_back(v[i]);
    // The strings from cf_get have to be released here, after they have been copied into the
    // result.
    cf_free(v.data(), count);
    return out;
  }
  // A member of the fixture, so each test gets a folder object of its own and stored values do not
  // pass from one test to the next.
  zek::druvelle::ScopedConfigFolder folder_;
};

TEST_F(ScheduleConfig, TokenCases) {
  struct Case {
    std::vector<std::string> tokens;
    const char* error;        // the parse error, or null
    const char* description;  // on success
  };
  // A schedule may begin with DISABLED or OVERRIDDEN, followed by NONE or a list of specs. A spec
  // is an optional day and then ALLDAY or two times, with TO optional between them; without a day
  // it means every day. DISABLED behind a spec turns off that one alone. The description is
  // ordered by day, so TUE before MON comes out with MON first and EVERYDAY last.
  const Case cases[] = {
      {{"NONE"}, nullptr, "NONE"},
      {{"NONE", "MON"}, "Extraneous word \"MON\" appears after 'NONE' keyword.  'NONE' must appear by itself.", ""},
      {{"MON", "ALLDAY", "NONE"}, "Encountered 'NONE' keyword with prior <spec>s.  'NONE' must appear by itself.", ""},
      {{"8:00", "17:00"}, nullptr, "EVERYDAY 8:00AM to 5:00PM"},
      {{"MON"}, "Expecting <timeRange> after <day>.  Found nothing.", ""},
      {{"DISABLED"}, "Encountered 'DISABLED' keyword.  Expecting <specList>.  Found nothing.", ""},
      {{"MON", "ALLDAY", "DISABLED"}, nullptr, "disabled(MON ALLDAY)"},
      {{"OVERRIDDEN", "MON", "8:00", "TO", "9:00"}, nullptr, "MON 8:00AM to 9:00AM"},
      {{"OVERRIDDEN"}, "Encountered 'OVERRIDDEN' keyword.  Expecting <specList>.  Found nothing.", ""},
      {{"MON", "8:00", "TO", "9:00", "OVERRIDDEN"},
       "Encountered 'OVERRIDEN' keyword with prior <spec>s.  'OVERRIDDEN' must only appear as the first token in a "
       "<schedule>.",
       ""},
      {{"DISABLED", "DISABLED", "MON", "ALLDAY"}, "Failed to interpret \"DISABLED\" as <startTime>.", ""},
      {{"TUE", "8:00", "TO", "9:00", "MON", "8:00", "TO", "9:00", "DISABLED"}, nullptr,
       "MON 8:00AM to 9:00AM, disabled(TUE 8:00AM to 9:00AM)"},
      {{"MON", "24:00", "TO", "1:00"}, "Illegal Schedule Component \"MON 24:00 TO 1:00\".", ""},
      {{"mon", "8:00", "to", "9:00"}, nullptr, "MON 8:00AM to 9:00AM"},
      {{"MON", "8:00"}, "Expecting 'TO' after <startTime>.  Found nothing.", ""},
      {{"MON", "8:00", "TO"}, "Expecting <stopTime> after 'TO'.  Found nothing.", ""},
      {{"MON", "8:00", "TO", "noon"}, "Failed to interpret \"noon\" as <stopTime>.", ""},
      {{"MON", "8:00", "17:00", "SAT", "ALLDAY", "DISABLED", "22:00", "6:00"}, nullptr,
       "MON 8:00AM to 5:00PM, disabled(SAT ALLDAY), EVERYDAY 10:00PM to 6:00AM"},
      // An empty schedule with a flag, as it is written.
      {{"DISABLED", "NONE"}, nullptr, "NONE"},
      {{"OVERRIDDEN", "NONE"}, nullptr, "NONE"},
      {{"DISABLED", "NONE", "MON"},
       "Extraneous word \"MON\" appears after 'NONE' keyword.  'NONE' must appear by itself.", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& t : c.tokens) joined += t + " ";
    SCOPED_TRACE(joined);
    ZEKResultPtr r;
    auto s = Read(c.tokens, &r);
    // A null error marks a row that must succeed; the result pointer then stays null and the name
    // is made of group and variable.
    if (!c.error) {
      ASSERT_TRUE(s) << Text(r) << " / " << Text(r ? r->cause() : nullptr);
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(s->descriptionUtf8(), c.description);
      EXPECT_EQ(s->name()->utf8(), "sched:SCHED");
      continue;
    }
    ASSERT_EQ(s, nullptr);
    ASSERT_TRUE(r);
    // Two levels are expected: the outer result says which variable failed, with code -2001, and
    // its cause holds the parse error, with code -1.
    EXPECT_EQ(r->errorCode(), -2001);
    EXPECT_EQ(r->errorTitle()->utf8(), "Configuration Error");
    EXPECT_EQ(Text(r), "Failed to interpret schedule read from configuration variable \"SCHED\" in sched.base/site.");
    ASSERT_TRUE(r->cause());
    EXPECT_EQ(Text(r->cause()), c.error);
    EXPECT_EQ(r->cause()->errorCode(), -1);
    EXPECT_EQ(r->cause()->errorTitle()->utf8(), "Schedule Error");
  }
  // The cause chain of a bad component names its first error.
  ZEKResultPtr r;
  // 24:00 passes as a time text, 24 * 60 = 1440, and is refused later when the component is built.
  // That is why this chain is three results deep.
  Read({"MON", "24:00", "TO", "1:00"}, &r);
  ASSERT_TRUE(r && r->cause() && r->cause()->cause());
  EXPECT_EQ(Text(r->cause()->cause()),
            "Invalid startMinute: 1440.  Expecting a value between 0 and 1439 (0:00 to 23:59).");
  // Flags read back.
  auto s = Read({"OVERRIDDEN", "MON", "8:00", "TO", "9:00"}, &r);
  // Overriding leaves the schedule enabled; the two flags are separate.
  EXPECT_TRUE(s->isOverridden());
  EXPECT_TRUE(s->isEnabled());
  s = Read({"DISABLED", "NONE"}, &r);
  // The flag is kept although the description of an empty schedule shows just NONE.
  EXPECT_FALSE(s->isEnabled());
  // A missing variable.
  EXPECT_EQ(ZEKSchedule::scheduleWithVariable("NOPE", "sched", &r), nullptr);
  // An unreadable variable has its own code, which differs from the -2001 of a value that was read
  // but not understood.
  EXPECT_EQ(r->errorCode(), -1001);
  EXPECT_EQ(Text(r), "Failed to read array configuration variable \"NOPE\" in sched.base/site.");
}

TEST_F(ScheduleConfig, TimeTexts) {
  struct Case {
    const char* text;
    uint32_t minute;
    const char* error;
  };
  // Minutes above 59 are added on, so "8:75" is 8 * 60 + 75 = 555. The upper limit here is the
  // 32-bit range and not the length of a day: 71582788 * 60 + 15 is 4294967295, the largest value
  // that fits, and one minute more is refused.
  const Case cases[] = {
      {"8:75", 555, nullptr},
      {"0:00", 0, nullptr},
      {"800", 0, "Failed to locate colon in \"800\"."},
      {"x:00", 0, "Hours value \"x\" is not an integer in \"x:00\"."},
      {"8:y", 0, "Minutes value \"y\" is not an integer in \"8:y\"."},
      // Texts past a 32-bit minute are refused, not wrapped into a valid one.
      {"71582788:15", 4294967295u, nullptr},
      {"71582788:16", 0, "Time value \"71582788:16\" is out of range."},
      {"4294967296:30", 0, "Time value \"4294967296:30\" is out of range."},
      {"99999999999999999999:00", 0, "Time value \"99999999999999999999:00\" is out of range."},
      {"153722867280912931:00", 0, "Time value \"153722867280912931:00\" is out of range."},  // h * 60 overflows
      {"-1:30", 0, "Time value \"-1:30\" is out of range."},
  };
  for (const auto& c : cases) {
    uint32_t m = 0;
    // The time comes back through the pointer, and a null result means success.
    auto r = ZEKSchedule::interpretTimeCString(c.text, &m);
    if (c.error) {
      EXPECT_EQ(Text(r), c.error);
    } else {
      EXPECT_EQ(r, nullptr) << Text(r);
      EXPECT_EQ(m, c.minute);
    }
  }
}

TEST_F(ScheduleConfig, WriteAndReadBack) {
  // Without arguments, write uses the remembered names and checks the variable before the group.
  // The messages go on after the tested part, so their beginning is compared.
  auto s = ZEKSchedule::initWithName(Str("test"));
  // No variable or group remembered yet.
  EXPECT_EQ(Text(s->write()).rfind("-write method cannot be called because variable name has not been set.", 0), 0u);
  s->setVariable("SCHED");
  EXPECT_EQ(Text(s->write()).rfind("-write method cannot be called because group name has not been set.", 0), 0u);
  // Null and empty names are reported with different messages, before anything is passed to
  // cf_set.
  EXPECT_EQ(Text(s->writeVariable(nullptr, "sched")), "NULL passed for varName parameter of -writeVariable:inGroup:");
  EXPECT_EQ(Text(s->writeVariable("SCHED", "")),
            "Empty String passed for groupName parameter of -writeVariable:inGroup:");
  // The failed cf_set comes back as a result with its arguments and return code. The count is 1
  // because an empty schedule is written as the single token NONE.
  EXPECT_EQ(Text(s->writeVariable("SCHED", "bad/group")),
            "cf_set(cf_SITE_DOMAIN, group=\"bad/group\" varName=\"SCHED\", cf_INST_PRIV, count=1, ...) failed.  rc=-1.");
  s->setGroup("sched");

  // Empty, then flagged empty: both read back.
  ASSERT_EQ(s->write(), nullptr);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"NONE"}));
  // The flag is written in front of NONE, so an empty schedule keeps it when it is read back.
  s->setOverride(true);
  ASSERT_EQ(s->write(), nullptr);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"OVERRIDDEN", "NONE"}));
  ZEKResultPtr r;
  auto back = ZEKSchedule::scheduleWithVariable("SCHED", "sched", &r);
  ASSERT_TRUE(back) << Text(r);
  EXPECT_TRUE(back->isOverridden());
  s->setEnabled(false);  // a disabled schedule does not record the override
  ASSERT_EQ(s->write(), nullptr);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"DISABLED", "NONE"}));

  ZEKScheduleComponentPtr sat;
  // Hands out the component that the schedule itself holds, so disabling it below changes the
  // schedule's description.
  ASSERT_EQ(s->addComponentWithDay(6, 0, 0, &sat), nullptr);
  ASSERT_EQ(s->addComponentWithDay(1, 480, 1020, nullptr), nullptr);
  ASSERT_EQ(s->addComponentWithDay(7, 1320, 360, nullptr), nullptr);
  sat->setEnabled(false);
  EXPECT_EQ(s->description(), u"DISABLED(MON 8:00AM to 5:00PM, disabled(SAT ALLDAY), EVERYDAY 10:00PM to 6:00AM)");
  ASSERT_EQ(s->write(), nullptr);
  // Saturday was added first but Monday is written first, in the same order as the description.
  // The day and TO are written out although the reader would accept the spec without them. The
  // first DISABLED belongs to the schedule and the second to Saturday.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"DISABLED", "MON", "8:00", "TO", "17:00", "SAT", "ALLDAY", "DISABLED",
                                                "EVERYDAY", "22:00", "TO", "6:00"}));
  back = ZEKSchedule::scheduleWithVariable("SCHED", "sched", &r);
  ASSERT_TRUE(back) << Text(r ? r->cause() : r);
  EXPECT_EQ(back->description(), s->description());
  // Reading remembers variable and group, so the schedule that was read knows where it is stored.
  EXPECT_EQ(back->variable(), std::string("SCHED"));
  EXPECT_EQ(back->group(), std::string("sched"));
  // The component's own error is passed on unchanged.
  EXPECT_EQ(Text(s->addComponentWithDay(8, 0, 0, nullptr)),
            "Invalid startDay number: 8.  Expecting a value between 0 (SUN) and 6 (SAT), or 7 (EVERYDAY).");
  EXPECT_EQ(Text(s->addComponent(nullptr)), "'nil' ZEKScheduleComponent can not be added to ZEKSchedule");
  EXPECT_EQ(Text(s->removeComponent(nullptr)), "nil ZEKScheduleComponent passed to -removeComponent:");
  // A null result means success, and two of the three components remain.
  EXPECT_EQ(s->removeComponent(sat), nullptr);
  EXPECT_EQ(s->components().size(), 2u);
}

// The text names one day per interval: an interval that ends days later cannot
// be written as it is, and the write says so instead of storing a shorter one.
TEST_F(ScheduleConfig, IntervalsOverSeveralDaysAreNotWritten) {
  struct Case {
    uint32_t startDay, start, stopDay, stop;
    bool writable;
  };
  // A row can be written when the reader would derive the same stop day from the start: the same
  // day if the stop is later, the next day if it is earlier. Monday 10:00 to Monday 8:00 would be
  // read back as ending on Tuesday, so it is refused. Equal minutes mean the whole start day, so
  // the stop day 3 in the last row does no harm.
  const Case cases[] = {
      {1, 480, 3, 600, false},  // Monday 8:00 to Wednesday 10:00
      {1, 1320, 2, 1380, false},  // Monday 22:00 to Tuesday 23:00
      {1, 600, 1, 480, false},  // Monday 10:00 round the week to Monday 8:00
      {6, 1320, 1, 120, false},
      {1, 480, 1, 600, true},
      {6, 1320, 0, 120, true},  // past midnight into the next day
      {7, 1320, 7, 120, true},
      {1, 480, 3, 480, true},  // all day Monday
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.startDay) + " " + std::to_string(c.start) + " " + std::to_string(c.stopDay) + " " +
                 std::to_string(c.stop));
    // Stores a known value first, so that a refused write can be seen to leave it alone.
    folder_.Write("sched", 1, "SCHED=\"NONE\"\n");
    auto s = ZEKSchedule::initWithName(Str("days"));
    // A second component that can be written shows that one bad component stops the whole write,
    // not just its own part.
    ASSERT_EQ(s->addComponentWithDay(5, 60, 120, nullptr), nullptr);
    // This form takes the stop day as given instead of deriving it, which is the way to get an
    // interval over several days.
    auto c1 = ZEKScheduleComponent::initWithStartDay(c.startDay, c.start, c.stopDay, c.stop, nullptr);
    ASSERT_TRUE(c1);
    ASSERT_EQ(s->addComponent(c1), nullptr);
    auto r = s->writeVariable("SCHED", "sched");
    if (!c.writable) {
      EXPECT_EQ(Text(r), "Cannot generate values array for cf_set().");
      ASSERT_TRUE(r && r->cause());
      EXPECT_EQ(Text(r->cause()), "Schedule component \"" + c1->descriptionUtf8() +
                                      "\" spans more than one day and cannot be written.");
      EXPECT_EQ(Stored(), (std::vector<std::string>{"NONE"}));  // the stored value is untouched
      continue;
    }
    ASSERT_EQ(r, nullptr) << Text(r);
    ZEKResultPtr readResult;
    auto back = ZEKSchedule::scheduleWithVariable("SCHED", "sched", &readResult);
    ASSERT_TRUE(back) << Text(readResult);
    // Compares both schedules at 336 points, every half hour of the week. The intervals used here
    // begin and end on half hours, so a shifted border would show.
    for (uint32_t day = 0; day < 7; ++day)
      for (uint32_t minute = 0; minute < 1440; minute += 30)
        EXPECT_EQ(back->includesDayOfWeek(day, minute), s->includesDayOfWeek(day, minute)) << day << " " << minute;
  }
}

TEST_F(ScheduleConfig, TokenLimit) {
  auto s = ZEKSchedule::initWithName(Str("big"));
  // The same interval is added many times for each weekday, so duplicates must be accepted. Each
  // component takes four tokens (day, start, TO, stop), and 249 of them make 996.
  for (int i = 0; i < 249; ++i) ASSERT_EQ(s->addComponentWithDay(static_cast<uint32_t>(i % 7), 60, 120, nullptr), nullptr);
  ASSERT_EQ(s->writeVariable("SCHED", "sched"), nullptr);
  EXPECT_EQ(Stored().size(), 996u);
  // One more would need four places, but the check asks for five, the most a component can take
  // when DISABLED follows it. 996 + 5 is over the limit of 1000.
  s->addComponentWithDay(1, 60, 120, nullptr);
  auto r = s->writeVariable("SCHED", "sched");
  EXPECT_EQ(Text(r), "Cannot generate values array for cf_set().");
  ASSERT_TRUE(r && r->cause());
  EXPECT_EQ(Text(r->cause()), "There are 996 symbols already.  Cannot add 5 more to array with maximum size of 1000.");
  EXPECT_EQ(Stored().size(), 996u);  // the stored value is untouched
}

TEST_F(ScheduleConfig, EvaluationAndOverlapLookUp) {
  setenv("TZ", "UTC", 1);
  // The zone has to be reset after TZ changes so that the dates below are taken as UTC. The same
  // pair of steps at the end puts the default back for later tests.
  ResetTimeZoneForTesting();
  ZEKResultPtr r;
  auto s = Read({"MON", "8:00", "TO", "17:00", "SAT", "22:00", "TO", "2:00"}, &r);
  ASSERT_TRUE(s);
  // 2020-01-06 was a Monday.
  EXPECT_TRUE(s->includesDate(CalendarDate::dateWithYear(2020, 1, 6, 8, 0, 0)));
  EXPECT_FALSE(s->includesDate(CalendarDate::dateWithYear(2020, 1, 6, 17, 0, 0)));
  // Minute 119 of Sunday is the last one of the Saturday component; the check below shows that 120
  // is outside.
  EXPECT_TRUE(s->includesDate(CalendarDate::dateWithYear(2020, 1, 12, 1, 59, 0)));  // Sunday, from Saturday night
  EXPECT_FALSE(s->includesDayOfWeek(0, 120));
  auto probe = ZEKScheduleComponent::componentWithDay(1, 960, 1080, nullptr);
  // The probe runs from 16:00 to 18:00 and shares an hour with Monday 8:00 to 17:00. The answer is
  // the schedule's own component, not a copy.
  EXPECT_EQ(s->componentOverlappingWith(probe), s->components().front());
  EXPECT_EQ(s->componentOverlappingWith(ZEKScheduleComponent::componentWithDay(2, 0, 60, nullptr)), nullptr);
  s->setEnabled(false);
  s->setOverride(true);
  EXPECT_FALSE(s->includesDayOfWeek(1, 600));  // disabled wins over overridden
  s->setEnabled(true);
  // Wednesday 10:00 lies in none of the components, so the yes comes from the override alone.
  EXPECT_TRUE(s->includesDayOfWeek(3, 600));
  unsetenv("TZ");
  ResetTimeZoneForTesting();
}

}  // namespace
