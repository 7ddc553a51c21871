#include <Wrothe/Wrothe.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Report {
  std::string who;
  CWrotheSubscriber* sender;
  std::u16string location, message;
  int level;
};

class Recorder : public CWrotheSubscriber {
 public:
  Recorder(std::string name, std::vector<Report>& log) : name_(std::move(name)), log_(log) {}
  void ErrorMessage(CWrotheSubscriber* sender, const WCHAR* location, const WCHAR* message, int level) override {
    log_.push_back({name_, sender, location, message, level});
  }

 private:
  std::string name_;
  std::vector<Report>& log_;
};

// A road of its own for CWrotheDeferral::Defer: appends to the log it is given.
void RecordOn(void* log, const WCHAR* location, const WCHAR* message, int level) {
  static_cast<std::vector<Report>*>(log)->push_back({"held", nullptr, location, message, level});
}

// Reaches the version parser with a text of the test's choosing.
class TestSink : public CWrothe {
 public:
  using CWrothe::InitializeVersionInfoFrom;
};

TEST(WrotheTest, TraceLevelFiltersReports) {
  struct Case {
    int traceLevel;  // -99: the default
    int level;
    bool delivered;
  } cases[] = {
      {-99, eWrotheError, true}, {-99, eWrotheWarning, true}, {-99, eWrotheInfo, false},
      {2, eWrotheInfo, true},    {0, eWrotheWarning, false},  {-1, eWrotheError, false},
  };
  for (const Case& c : cases) {
    std::vector<Report> log;
    CWrothe sink;
    Recorder r("r", log);
    sink.Subscribe(&r);
    if (c.traceLevel != -99) sink.SetTraceLevel(c.traceLevel);
    sink.SetError(u"Loc", u"Msg", c.level);
    EXPECT_EQ(log.size(), c.delivered ? 1u : 0u) << c.traceLevel << " " << c.level;
  }
}

// Reports made on a thread while a deferral lives there are made in order when
// the outermost one ends (a nested one hands its reports on); other threads
// report at once.
TEST(WrotheTest, DeferredReportsAreMadeWhenTheOutermostDeferralEnds) {
  std::vector<Report> log;
  CWrothe sink;
  Recorder r("r", log);
  sink.Subscribe(&r);
  {
    CWrotheDeferral outer;
    sink.SetError(u"Loc", u"first", eWrotheError);
    {
      CWrotheDeferral inner;
      std::u16string text = u"second";
      sink.SetError(u"Loc", text.c_str(), eWrotheError);
      text = u"changed";  // the held report has its own copy
      CWrotheDeferral::Defer(&RecordOn, &log, u"", u"third", eWrotheError);
      sink.SetError(u"Loc", u"filtered", eWrotheInfo);
    }
    EXPECT_TRUE(log.empty());
    std::thread([&] { sink.SetError(u"Other", u"at once", eWrotheWarning); }).join();
    ASSERT_EQ(log.size(), 1u);
  }
  std::vector<std::u16string> messages;
  for (const Report& report : log) messages.push_back(report.message);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"at once", u"first", u"second", u"third"}));
  sink.SetError(u"Loc", u"after", eWrotheError);
  EXPECT_EQ(log.size(), 5u);
}

// What one thread's deferrals hold is bounded in reports and in bytes of text;
// past the bound reports are counted, and each road that lost some hears one
// note after the held ones, at the most severe level it lost.
TEST(WrotheTest, DeferralsHoldABoundedNumberOfReports) {
  constexpr size_t kCap = CWrotheDeferral::kMaxHeldReports;
  // A text a quarter of the byte bound: three fit with their locations, the
  // fourth does not.
  const std::u16string big(CWrotheDeferral::kMaxHeldTextBytes / sizeof(WCHAR) / 4, u'x');
  struct Case {
    const char* name;
    size_t outer;         // reports before the inner deferral (and all of them without one)
    size_t inner;         // reports in a nested deferral; 0: none
    size_t after;         // reports in the outer one after the inner ended
    bool bigTexts;        // every message is `big`
    size_t held;          // reports made from the sink's own road
    size_t leftOut;       // 0: no note
    size_t otherLeftOut;  // the note on the second road; 0: none
  } cases[] = {
      {"under the bound", 10, 0, 0, false, 10, 0, 0},
      {"at the bound", kCap, 0, 0, false, kCap, 0, 0},
      {"past the bound", kCap + 5, 0, 0, false, kCap, 5, 0},
      {"past the byte bound", 5, 0, 0, true, 3, 2, 0},
      {"nested, passed outward", kCap - 24, 30, 2, false, kCap, 6 + 2, 1},
      {"at the bound again", kCap, 0, 0, false, kCap, 0, 0},  // the previous operation's count is gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Report> log, other;
    CWrothe sink;
    Recorder r("r", log);
    sink.Subscribe(&r);
    sink.SetTraceLevel(eWrotheInfo);
    size_t made = 0;
    // Numbered messages show the order; the levels of those past the bound are
    // mixed so the note must take the most severe one (an error).
    auto report = [&] {
      std::u16string text = c.bigTexts ? big : zek::Utf8ToUtf16(std::to_string(made));
      int level = made % 7 == 3 ? eWrotheError : eWrotheInfo;
      sink.SetError(u"Loc", text.c_str(), level);
      ++made;
    };
    {
      CWrotheDeferral outer;
      for (size_t i = 0; i < c.outer; ++i) report();
      if (c.inner) {
        CWrotheDeferral inner;
        for (size_t i = 0; i < c.inner; ++i) report();
        // A second road, past the bound too: its note is its own.
        CWrotheDeferral::Defer(&RecordOn, &other, u"Other", u"lost", eWrotheWarning);
      }
      for (size_t i = 0; i < c.after; ++i) report();
      EXPECT_TRUE(log.empty());
    }
    ASSERT_EQ(log.size(), c.held + (c.leftOut ? 1 : 0));
    for (size_t i = 0; i < c.held; ++i) {
      if (!c.bigTexts) {
        ASSERT_EQ(log[i].message, zek::Utf8ToUtf16(std::to_string(i)));
      }
      ASSERT_EQ(log[i].level, i % 7 == 3 ? eWrotheError : eWrotheInfo);
    }
    if (c.leftOut) {
      EXPECT_EQ(log.back().sender, &sink);
      EXPECT_EQ(log.back().message,
                zek::Utf8ToUtf16(std::to_string(c.leftOut) + " more reports were left out: too many in one operation"));
      EXPECT_EQ(log.back().level, eWrotheError);
    }
    if (c.otherLeftOut) {
      ASSERT_EQ(other.size(), 1u);
      EXPECT_EQ(other[0].message, u"1 more reports were left out: too many in one operation");
      EXPECT_EQ(other[0].level, eWrotheWarning);
    } else if (c.inner) {
      EXPECT_EQ(other.size(), 1u);
    }
  }
  // A call's own result is kept past the bound, made last; past the bound only
  // the latest result is kept (nested calls' results too), the others counted.
  std::vector<Report> log, result;
  CWrothe sink;
  Recorder r("r", log);
  sink.Subscribe(&r);
  {
    CWrotheDeferral deferral;
    for (size_t i = 0; i < kCap + 3; ++i) sink.SetError(u"Loc", u"flood", eWrotheError);
    for (int call = 0; call < 1000; ++call) {
      CWrotheDeferral nested;
      CWrotheDeferral::DeferResult(&RecordOn, &result, u"Call", u"a nested call failed", eWrotheError);
    }
    CWrotheDeferral::DeferResult(&RecordOn, &result, u"Call", u"the call failed", eWrotheError);
  }
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].message, u"1000 more reports were left out: too many in one operation");
  EXPECT_EQ(result[1].message, u"the call failed");
  EXPECT_EQ(log.size(), kCap + 1);
}

// Once a report has not fitted, the bound stays reached for the operation: a
// smaller report after it is not held ahead of it, so a call's result that came
// past the byte bound is not followed by an earlier one made after it.
TEST(WrotheTest, PastTheByteBoundLaterReportsAreNotHeldAheadOfEarlierOnes) {
  const std::u16string big(CWrotheDeferral::kMaxHeldTextBytes / sizeof(WCHAR) / 2 + 1, u'x');
  struct Case {
    const char* name;
    bool firstIsResult;
  } cases[] = {{"a result past the bound", true}, {"a report past the bound", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Report> result;
    {
      CWrotheDeferral deferral;
      CWrotheDeferral::Defer(&RecordOn, &result, u"Loc", big.c_str(), eWrotheInfo);  // fits, half the bytes
      if (c.firstIsResult)
        CWrotheDeferral::DeferResult(&RecordOn, &result, u"Call", big.c_str(), eWrotheError);  // does not fit
      else
        CWrotheDeferral::Defer(&RecordOn, &result, u"Loc", big.c_str(), eWrotheInfo);  // does not fit
      CWrotheDeferral::DeferResult(&RecordOn, &result, u"Call", u"the later call failed", eWrotheError);
    }
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.back().message, u"the later call failed");
    EXPECT_EQ(result.front().message, big);
    for (size_t i = 1; i + 1 < result.size(); ++i) EXPECT_NE(result[i].message, u"the later call failed");
  }
}

TEST(WrotheTest, SubscribersHearInOrderWithTheSinkAsSender) {
  std::vector<Report> log;
  CWrothe sink;
  Recorder a("a", log), b("b", log);
  EXPECT_FALSE(sink.Subscribe(nullptr));
  EXPECT_TRUE(sink.Subscribe(&a));
  EXPECT_TRUE(sink.Subscribe(&b));
  EXPECT_TRUE(sink.Subscribe(&a));  // twice
  sink.SetError(u"CZek3DVolume::Load", u"bad slice", eWrotheError);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].who + log[1].who + log[2].who, "aba");
  for (const Report& r : log) {
    EXPECT_EQ(r.sender, &sink);
    EXPECT_EQ(r.location, u"CZek3DVolume::Load");
    EXPECT_EQ(r.message, u"bad slice");
    EXPECT_EQ(r.level, eWrotheError);
  }

  // Only the first entry of a twice-added subscriber goes.
  log.clear();
  EXPECT_TRUE(sink.Unsubscribe(&a));
  sink.SetError(u"L", u"M", eWrotheWarning);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].who + log[1].who, "ba");
  EXPECT_FALSE(sink.Unsubscribe(nullptr));
  EXPECT_TRUE(sink.Unsubscribe(&a));
  EXPECT_FALSE(sink.Unsubscribe(&a));
}

TEST(WrotheTest, VersionTextAndNumbers) {
  struct Case {
    const char16_t* resource;
    bool ok;
    const char* text;  // null: GetVersionInfo fails
    int major, minor, build, branch;
  } cases[] = {
      {u"6.0.28.0", true, "6.0.28.0", 6, 0, 28, 0},
      {u"6.0.28", false, "6.0.28", 0, 0, 0, 0},
      {u"1.2.3.4.5", false, "1.2.3.4.5", 0, 0, 0, 0},
      {u"10,20,30,40 beta", true, "10,20,30,40 beta", 10, 20, 30, 40},
      {u"", false, nullptr, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.resource));
    TestSink sink;
    EXPECT_EQ(sink.InitializeVersionInfoFrom(c.resource), c.ok);
    char buffer[128];
    int major = -1, minor = -1, build = -1, branch = -1;
    bool got = sink.GetVersionInfo(buffer, sizeof buffer, major, minor, build, branch);
    ASSERT_EQ(got, c.text != nullptr);
    if (!got) continue;
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(build, c.build);
    EXPECT_EQ(branch, c.branch);
  }
}

TEST(WrotheTest, GetVersionInfoStaysInsideTheCallersBuffer) {
  TestSink sink;
  ASSERT_TRUE(sink.InitializeVersionInfoFrom(u"6.0.28.0"));
  int a, b, c, d;
  char small[8];
  std::memset(small, 'x', sizeof small);
  ASSERT_TRUE(sink.GetVersionInfo(small, 4, a, b, c, d));
  EXPECT_STREQ(small, "6.0");
  EXPECT_EQ(small[4], 'x');
  EXPECT_FALSE(sink.GetVersionInfo(small, 0, a, b, c, d));
  EXPECT_FALSE(sink.GetVersionInfo(nullptr, 128, a, b, c, d));

  // A fresh sink has no text until it reads its own.
  CWrothe local;
  EXPECT_FALSE(local.GetVersionInfo(small, sizeof small, a, b, c, d));
  EXPECT_TRUE(local.InitializeVersionInfo());
}

TEST(WrotheTest, TheProcessSinkKnowsItsVersion) {
  char text[CWrothe::STR_VERSION];
  int major = -1, minor = -1, build = -1, branch = -1;
  ASSERT_TRUE(g_ZekIPError.GetVersionInfo(text, CWrothe::STR_VERSION, major, minor, build, branch));
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                std::to_string(branch),
            std::string(text));
}

TEST(WrotheTest, PrivateHeapAllocates) {
  CZekIPLFHMemPool pool(4096);
  void* kept = pool.Allocate(100);  // freed with the pool
  void* freed = pool.Allocate(0);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(freed, nullptr);
  std::memset(kept, 1, 100);
  pool.Deallocate(freed);
  pool.Deallocate(nullptr);
}

}  // namespace
