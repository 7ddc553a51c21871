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
      CWrotheDeferral::Defer([&] { log.push_back({"held", nullptr, u"", u"third", eWrotheError}); });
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
