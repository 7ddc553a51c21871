#include <Fenwith/FenwithService.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/text.h>

namespace fs = std::filesystem;
using fenwith::CFenwithService;

namespace {

std::vector<std::string> MessagesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> messages;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("***", 0) == 0 || line.empty() || line == "\r") continue;
    size_t bar = line.rfind(" | ");
    std::string message = line.substr(bar + 3);
    if (!message.empty() && message.back() == '\r') message.pop_back();
    messages.push_back(message);
  }
  return messages;
}

class FenwithServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fenwith-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "registry");
    ::setenv("ZEK_REGISTRY_PATH", (root_ / "registry").c_str(), 1);
    ::setenv("ZEK_LOG_PATH", root_.c_str(), 1);
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    ::unsetenv("ZEK_LOG_PATH");
    zek::RegistryResetForTesting();
    fs::remove_all(root_);
  }

  static FENWITH_CONFIG BigFile(int catMask = 15, int dest = eTraceToFile) {
    FENWITH_CONFIG c{};
    c.m_nTraceMsgTo = dest;
    c.m_nTraceCatMask = catMask;
    c.m_TraceFileConfig.m_nMaxFileSize = 0x7FFFFFFF;
    return c;
  }

  fs::path root_;
};

TEST_F(FenwithServiceTest, TheFirstNameWinsAndIsKept) {
  {
    CFenwithService service;
    ASSERT_TRUE(service.WorkerStarted());
    ASSERT_EQ(service.Initialize(u"First", nullptr), S_OK);
    ASSERT_EQ(service.Initialize(u"Second", nullptr), S_OK);
    std::u16string name;
    FENWITH_CONFIG config{};
    ASSERT_EQ(service.GetConfiguration(name, config), S_OK);
    EXPECT_EQ(name, u"First");
    EXPECT_EQ(config.m_nTraceMsgTo, eTraceToFile);
    EXPECT_EQ(config.m_nTraceCatMask, 15);
    EXPECT_EQ(config.m_nTraceFldMask, 46);
    EXPECT_EQ(config.m_TraceFileConfig.m_nMaxFileSize, 0x200000);
    EXPECT_EQ(config.m_TraceFileConfig.m_nMaxBackupFiles, 100);
    EXPECT_EQ(service.Send(eCatError, u"hello"), S_OK);
  }
  EXPECT_EQ(MessagesOf(root_ / "First.log"), std::vector<std::string>{"hello"});
  EXPECT_FALSE(fs::exists(root_ / "Second.log"));
}

TEST_F(FenwithServiceTest, RefusalsBeforeInitializeAndOfEmptyText) {
  CFenwithService service;
  EXPECT_EQ(service.Send(eCatError, u"early"), FENWITH_E_NOT_INITIALIZED);
  FENWITH_CONFIG config = BigFile();
  EXPECT_EQ(service.SetConfiguration(&config), FENWITH_E_NOT_INITIALIZED);
  std::u16string name = u"x";
  EXPECT_EQ(service.GetConfiguration(name, config), S_OK);
  EXPECT_EQ(name, u"");
  EXPECT_EQ(service.Initialize(u"", nullptr), E_INVALIDARG);
  EXPECT_EQ(service.Initialize(nullptr, nullptr), E_INVALIDARG);
  ASSERT_EQ(service.Initialize(u"Svc", nullptr), S_OK);
  EXPECT_EQ(service.Send(eCatError, u""), E_INVALIDARG);
}

TEST_F(FenwithServiceTest, CategoryMaskFiltersMessages) {
  {
    CFenwithService service;
    FENWITH_CONFIG five = BigFile(5);
    ASSERT_EQ(service.Initialize(u"Mask", &five), S_OK);
    struct Case {
      FENWITH_TRCAT category;
      const char16_t* text;
    } cases[] = {{eCatError, u"error"}, {eCatWarning, u"warning"}, {eCatEvent, u"event"},
                 {eCatService, u"service"}, {eCatVerbose, u"verbose"}};
    for (const Case& c : cases) EXPECT_EQ(service.Send(c.category, c.text), S_OK);

    // Mask 0 stops every message, and is reported as 15.
    FENWITH_CONFIG none = BigFile(0);
    ASSERT_EQ(service.SetConfiguration(&none), S_OK);
    EXPECT_EQ(service.Send(eCatError, u"dropped"), S_OK);
    std::u16string name;
    FENWITH_CONFIG out{};
    service.GetConfiguration(name, out);
    EXPECT_EQ(out.m_nTraceCatMask, 15);
  }
  EXPECT_EQ(MessagesOf(root_ / "Mask.log"), (std::vector<std::string>{"error", "event"}));
}

TEST_F(FenwithServiceTest, NothingQueuedIsLostAtTheEnd) {
  constexpr int kThreads = 8, kPerThread = 12500;
  {
    CFenwithService service;
    FENWITH_CONFIG config = BigFile();
    ASSERT_EQ(service.Initialize(u"Many", &config), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&service, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::u16string text = zek::Utf8ToUtf16(std::to_string(t) + ":" + std::to_string(i));
          ASSERT_EQ(service.Send(eCatService, text), S_OK);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }  // the end waits for the worker to write everything queued
  std::vector<std::string> messages = MessagesOf(root_ / "Many.log");
  ASSERT_EQ(messages.size(), size_t(kThreads) * kPerThread);
  // Each thread's messages keep their order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : messages) {
    int t = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    ASSERT_EQ(i, next[t]) << m;
    ++next[t];
  }
}

// Restores an environment variable (and the time zone read from it) at the end.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    old_ = zek::GetEnvironmentString("TZ");
    Set(zone);
  }
  ~ScopedZone() { old_ ? Set(old_->c_str()) : (void)(::unsetenv("TZ"), ::tzset()); }
  static void Set(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string FileBody(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.substr(text.find('\n') + 1);  // after the open header
}

// The exact bytes of the lines: the time of the caller's clock in the process's
// zone, the caller's thread id, UTF-8 text with U+FFFD for a lone surrogate, and
// lines longer than any buffer along the way come out whole.
TEST_F(FenwithServiceTest, LinesKeepTheirExactBytes) {
  // 2020-01-01 00:00:00.123 UTC.
  zek::ManualClock clock(1000, zek::ManualClock::kDefaultWallNs + 123000000);
  zek::ScopedClock useClock(clock);
  ScopedZone utc("UTC");
  char tid[16];
  std::snprintf(tid, sizeof tid, "%4d", int(GetCurrentThreadId()));
  const std::string columns = std::string(" | ") + tid + " | Service | ";

  std::u16string longText;
  std::string longLine;
  for (int i = 0; i < 1500; ++i) longText += u"\u00e9", longLine += "\xc3\xa9";
  for (int i = 0; i < 1500; ++i) longText += u"x", longLine += "x";
  longText += u"\U0001F600", longLine += "\xf0\x9f\x98\x80";
  for (int i = 0; i < 1400; ++i) longText += u"\u20ac", longLine += "\xe2\x82\xac";

  std::string expected;
  {
    CFenwithService service;
    FENWITH_CONFIG config = BigFile();
    ASSERT_EQ(service.Initialize(u"Exact", &config), S_OK);
    ASSERT_EQ(service.Send(eCatService, u"plain"), S_OK);
    expected += "00:00:00:123" + columns + "plain\r\n";
    // A new zone within the same second.
    ScopedZone::Set("IST-5:30");
    ASSERT_EQ(service.Send(eCatService, u"zoned"), S_OK);
    expected += "05:30:00:123" + columns + "zoned\r\n";
    clock.Advance(1877);
    ASSERT_EQ(service.Send(eCatService, u"Gr\u00fc\u00dfe \U0001F600 a\xD800" u"b \xDC00" u"c \xDBFF"), S_OK);
    expected += "05:30:02:000" + columns +
                "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 a\xef\xbf\xbd" "b \xef\xbf\xbd" "c \xef\xbf\xbd\r\n";
    ASSERT_EQ(service.Send(eCatService, longText), S_OK);
    expected += "05:30:02:000" + columns + longLine + "\r\n";
    const std::u16string huge(40000, u'y');
    ASSERT_EQ(service.Send(eCatService, huge), S_OK);
    expected += "05:30:02:000" + columns + std::string(huge.size(), 'y') + "\r\n";
    ScopedZone::Set("UTC");
    clock.Advance(999);
    ASSERT_EQ(service.Send(eCatService, u"back"), S_OK);
    expected += "00:00:02:999" + columns + "back\r\n";
  }
  EXPECT_EQ(FileBody(root_ / "Exact.log"), expected);
}

// The service owns its redirect target; the records land in the test's vector.
class Collector : public fenwith::CRedirectTarget {
 public:
  explicit Collector(std::vector<fenwith::TraceRecord>& records) : records(records) {}
  void Deliver(const fenwith::TraceRecord& record) override { records.push_back(record); }
  std::vector<fenwith::TraceRecord>& records;
};

struct Sink {
  std::vector<fenwith::TraceRecord> records;
  int made = 0;
  fenwith::RedirectMaker Maker() {
    return [this](std::unique_ptr<fenwith::CRedirectTarget>& target) {
      ++made;
      target = std::make_unique<Collector>(records);
      return S_OK;
    };
  }
};

TEST_F(FenwithServiceTest, DestinationsFileAndRedirect) {
  Sink sink;
  {
    CFenwithService service;
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    redirect.m_nTraceFldMask = 8;  // thread id only
    ASSERT_EQ(service.Initialize(u"Redirected", &redirect, sink.Maker()), S_OK);
    // A later Initialize neither makes nor replaces the target.
    ASSERT_EQ(service.Initialize(u"Later", &redirect, sink.Maker()), S_OK);
    EXPECT_EQ(service.Send(eCatEvent, u"to the sink"), S_OK);
  }
  EXPECT_EQ(sink.made, 1);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].text, u"to the sink");
  EXPECT_EQ(sink.records[0].category, eCatEvent);
  EXPECT_EQ(sink.records[0].timeValid, 0);
  EXPECT_EQ(sink.records[0].processId, 0u);
  EXPECT_NE(sink.records[0].threadId, 0u);
  EXPECT_FALSE(fs::exists(root_ / "Redirected.log"));

  // From file to redirect without a sink: the writer goes, later messages are dropped.
  {
    CFenwithService service;
    ASSERT_EQ(service.Initialize(u"Switched", nullptr), S_OK);
    EXPECT_TRUE(fs::exists(root_ / "Switched.log"));
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    ASSERT_EQ(service.SetConfiguration(&redirect), S_OK);
    EXPECT_EQ(service.Send(eCatEvent, u"dropped"), S_OK);
    std::u16string name;
    FENWITH_CONFIG out{};
    service.GetConfiguration(name, out);
    EXPECT_EQ(out.m_nTraceMsgTo, eTraceRedirect);
    EXPECT_EQ(out.m_TraceFileConfig.m_nMaxFileSize, 0);
  }
  EXPECT_TRUE(MessagesOf(root_ / "Switched.log").empty());

  // A maker that fails leaves the service uninitialised, so a later call may try again.
  {
    CFenwithService service;
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    fenwith::RedirectMaker failing = [](std::unique_ptr<fenwith::CRedirectTarget>&) { return E_FAIL; };
    EXPECT_EQ(service.Initialize(u"Refused", &redirect, failing), FENWITH_E_REDIRECT);
    EXPECT_EQ(service.Send(eCatEvent, u"early"), FENWITH_E_NOT_INITIALIZED);
    EXPECT_EQ(service.Initialize(u"Refused", &redirect, sink.Maker()), S_OK);
  }
}

// Records queued over several blocks, one of them larger than any block, reach
// the target whole and in the order they were sent.
TEST_F(FenwithServiceTest, RecordsSpanningBlocksKeepTheirOrder) {
  Sink sink;
  std::vector<std::u16string> sent;
  {
    CFenwithService service;
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    ASSERT_EQ(service.Initialize(u"Blocks", &redirect, sink.Maker()), S_OK);
    for (int i = 0; i < 30000; ++i) {
      sent.push_back(zek::Utf8ToUtf16(std::to_string(i) + std::string(60, '.')));
      if (i == 15000) sent.push_back(std::u16string(700000, u'z'));  // 1.4 MB of text
      if (i == 15001) sent.push_back(u"after the big one");
    }
    for (const std::u16string& text : sent) ASSERT_EQ(service.Send(eCatService, text), S_OK);
  }
  ASSERT_EQ(sink.records.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sink.records[i].text, sent[i]) << i;
}

// The resident memory of this process, in bytes.
long long ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return -1;
}

// A target whose first delivery holds the worker until the test lets it go:
// a log folder that hangs.
class StalledTarget : public fenwith::CRedirectTarget {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<fenwith::TraceRecord> records;
  };
  explicit StalledTarget(Gate& gate) : gate_(gate) {}
  void Deliver(const fenwith::TraceRecord& record) override {
    std::unique_lock hold(gate_.mutex);
    gate_.opened.wait(hold, [&] { return gate_.open; });
    gate_.records.push_back(record);
  }

 private:
  Gate& gate_;
};

// Senders far ahead of a stalled worker: the queue stays within its bound,
// the senders come back once they have waited their time, and what was
// dropped (a line larger than the bound too) is counted in one line after
// the lines that were queued, which keep their order.
TEST_F(FenwithServiceTest, AFloodBeforeAStalledWorkerStaysWithinTheBoundAndCountsWhatItDropped) {
  constexpr int kThreads = 4, kLines = 10000;  // 80 MB of records in all
  const std::u16string huge(CFenwithService::kMaxQueueBytes / 2 + 1, u'h');
  StalledTarget::Gate gate;
  long long grown = 0;
  {
    CFenwithService service;
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    fenwith::RedirectMaker maker = [&](std::unique_ptr<fenwith::CRedirectTarget>& target) {
      target = std::make_unique<StalledTarget>(gate);
      return S_OK;
    };
    ASSERT_EQ(service.Initialize(u"Flood", &redirect, maker), S_OK);
    const long long before = ResidentBytes();
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        std::u16string text = zek::Utf8ToUtf16("t" + std::to_string(t) + " ") + std::u16string(1000, u'.');
        for (int i = 0; i < kLines; ++i) {
          text.replace(text.size() - 8, 8, zek::Utf8ToUtf16(std::to_string(10000000 + i)));
          if (service.Send(eCatEvent, text) != S_OK) ++failures;
        }
      });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(service.Send(eCatEvent, huge), S_OK);
    grown = ResidentBytes() - before;
    EXPECT_EQ(failures, 0);
    std::lock_guard hold(gate.mutex);
    gate.open = true;
    gate.opened.notify_all();
  }
  // ThreadSanitizer keeps shadow pages for what the blocks touch, several times their size.
#if defined(__SANITIZE_THREAD__)
  constexpr long long kShadow = 6;
#else
  constexpr long long kShadow = 1;
#endif
  EXPECT_LT(grown, kShadow * (long long)(CFenwithService::kMaxQueueBytes + 16 * 1024 * 1024)) << "bytes held by the queue";
  ASSERT_GE(gate.records.size(), 2u);
  const std::string last = zek::Utf16ToUtf8(gate.records.back().text);
  const long long dropped = std::atoll(last.c_str());
  EXPECT_TRUE(last == std::to_string(dropped) + " lines dropped: the trace queue was full") << last.substr(0, 80);
  EXPECT_EQ(gate.records.back().category, eCatWarning);
  std::vector<int> next(kThreads, 0);
  for (size_t r = 0; r + 1 < gate.records.size(); ++r) {
    const std::string text = zek::Utf16ToUtf8(gate.records[r].text);
    const int t = text[1] - '0';
    const int i = std::atoi(text.c_str() + text.size() - 8);
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= next[size_t(t)]) << text.substr(0, 20);
    next[size_t(t)] = i + 1;
  }
  EXPECT_EQ(gate.records.size() - 1 + size_t(dropped), size_t(kThreads * kLines + 1));
}

// A target that writes a line only when the test lets it: a worker slower
// than its senders that still goes on. It keeps the start of each line.
class MeteredTarget : public fenwith::CRedirectTarget {
 public:
  struct Meter {
    std::mutex mutex;
    std::condition_variable changed;
    size_t allowed = 0;  // lines let through so far
    std::vector<std::string> lines;
  };
  explicit MeteredTarget(Meter& meter) : meter_(meter) {}
  void Deliver(const fenwith::TraceRecord& record) override {
    std::unique_lock hold(meter_.mutex);
    meter_.changed.wait(hold, [&] { return meter_.lines.size() < meter_.allowed; });
    meter_.lines.push_back(zek::Utf16ToUtf8(record.text.substr(0, 64)));
    meter_.changed.notify_all();
  }

 private:
  Meter& meter_;
};

// Flooding senders beside a worker that frees room slowly, to whichever
// sender takes it first: each send waits for room 2 seconds in all (on the
// installed clock, moved on by the test), then its line is dropped, and the
// lines written and those counted as dropped are every line sent.
TEST_F(FenwithServiceTest, EachSendWaitsForRoomOnceInAllBesideASlowWorkerAndFloodingSenders) {
  constexpr int kSenders = 17, kLines = 20;
  constexpr uint64_t kStepMs = 100, kMs = 1000000;
  constexpr uint64_t kWaitNs = CFenwithService::kFullQueueWaitMs * kMs;
  // A send may also take a few steps before its wait begins.
  constexpr uint64_t kBoundNs = kWaitNs + 10 * kStepMs * kMs;
  zek::ManualClock clock;
  zek::ScopedClock useClock(clock);
  MeteredTarget::Meter meter;
  std::vector<std::atomic<uint64_t>> started(kSenders);  // of the send under way; 0: none
  std::vector<uint64_t> longest(kSenders, 0);
  {
    CFenwithService service;
    FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
    fenwith::RedirectMaker maker = [&](std::unique_ptr<fenwith::CRedirectTarget>& target) {
      target = std::make_unique<MeteredTarget>(meter);
      return S_OK;
    };
    ASSERT_EQ(service.Initialize(u"Slow", &redirect, maker), S_OK);
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        // Lines of 600 KB: one fills a queue block, so room comes a line at a time.
        std::u16string text = std::u16string(300000, u'.');
        for (int i = 0; i < kLines; ++i) {
          char head[32];
          std::snprintf(head, sizeof head, "t%02d %06d ", t, i);
          text.replace(0, 11, zek::Utf8ToUtf16(head));
          const uint64_t start = clock.NowNs();
          started[size_t(t)] = start;
          EXPECT_EQ(service.Send(eCatEvent, text), S_OK);
          longest[size_t(t)] = std::max(longest[size_t(t)], clock.NowNs() - start);
          started[size_t(t)] = 0;
        }
        ++done;
      });
    }
    auto oldest = [&] {
      const uint64_t now = clock.NowNs();
      uint64_t age = 0;
      for (auto& s : started) {
        const uint64_t at = s.load();
        if (at) age = std::max(age, now - at);
      }
      return age;
    };
    while (done < kSenders) {
      // A send whose wait is over comes back before time moves on (a second
      // at most: less than the 2 s of the machine's clock).
      for (int i = 0; i < 1000 && oldest() > kWaitNs + kStepMs * kMs; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (oldest() > kBoundNs) {
        ADD_FAILURE() << "a send has waited " << oldest() / kMs << " ms for room";
        break;
      }
      clock.Advance(kStepMs);
      std::unique_lock hold(meter.mutex);
      ++meter.allowed;
      meter.changed.notify_all();
      meter.changed.wait_for(hold, std::chrono::seconds(1), [&] { return meter.lines.size() >= meter.allowed; });
    }
    {
      std::lock_guard hold(meter.mutex);
      meter.allowed = SIZE_MAX;
      meter.changed.notify_all();
    }
    for (auto& sender : senders) sender.join();
  }
  for (int t = 0; t < kSenders; ++t) EXPECT_LE(longest[size_t(t)], kBoundNs) << "sender " << t;
  // Every line is written or counted as dropped; each sender's in order.
  std::vector<int> next(kSenders, 0);
  long long written = 0, dropped = 0;
  for (const std::string& line : meter.lines) {
    if (line[0] != 't') {
      const long long n = std::atoll(line.c_str());
      EXPECT_EQ(line, std::to_string(n) + " lines dropped: the trace queue was full");
      dropped += n;
      continue;
    }
    const int t = std::atoi(line.c_str() + 1), i = std::atoi(line.c_str() + 4);
    ASSERT_TRUE(t >= 0 && t < kSenders && i >= next[size_t(t)] && i < kLines) << line.substr(0, 12);
    next[size_t(t)] = i + 1;
    ++written;
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + dropped, kSenders * kLines);
}

}  // namespace

namespace {

// A client's sink that calls `back` from inside its first event.
struct CallingBackSink final : fenwith::CRedirectTarget {
  explicit CallingBackSink(std::function<void()> back) : back(std::move(back)) {}
  void Deliver(const fenwith::TraceRecord&) override {
    if (delivered++ == 0) back();
    ++returned;  // the sink is still alive after the call back
  }
  std::function<void()> back;
  int delivered = 0, returned = 0;
};

// The wait status of a child running `body`, killed if it has not ended
// after a generous limit (it hangs).
int RunInAChild(const std::function<int()>& body, bool& hung) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = -1;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  hung = done == 0;
  if (hung) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return status;
}

}  // namespace

// A redirect sink may call the service back from inside its event: the worker
// calls it without the state lock, and keeps it alive through the call though
// a change of destination lets it go.
TEST_F(FenwithServiceTest, ASinkMayCallTheServiceBackFromItsEvent) {
  FENWITH_CONFIG toFile = BigFile(15, eTraceToFile);
  FENWITH_CONFIG redirect = BigFile(15, eTraceRedirect);
  const struct Case {
    const char* name;
    std::function<bool(CFenwithService&)> call;
  } cases[] = {
      {"changes the destination", [&](CFenwithService& s) { return s.SetConfiguration(&toFile) == S_OK; }},
      {"initialises", [&](CFenwithService& s) { return s.Initialize(u"Again", &redirect) == S_OK; }},
      {"sends", [](CFenwithService& s) { return s.Send(eCatEvent, u"from the sink") == S_OK; }},
      {"reads the configuration",
       [](CFenwithService& s) {
         std::u16string name;
         FENWITH_CONFIG config{};
         return s.GetConfiguration(name, config) == S_OK;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool hung = false;
    const int status = RunInAChild(
        [&] {
          bool ok = true;
          {
            CFenwithService service;
            fenwith::RedirectMaker maker = [&](std::unique_ptr<fenwith::CRedirectTarget>& target) {
              target = std::make_unique<CallingBackSink>([&] { ok = c.call(service) && ok; });
              return S_OK;
            };
            if (service.Initialize(u"CalledBack", &redirect, maker) != S_OK) return 2;
            service.Send(eCatEvent, u"the event");
            service.Send(eCatEvent, u"after");
          }  // the service's end waits for the worker
          return ok ? 0 : 3;
        },
        hung);
    EXPECT_FALSE(hung) << "the worker still hung after 60 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The change of destination took effect at the next line.
  const std::vector<std::string> messages = MessagesOf(root_ / "CalledBack.log");
  EXPECT_EQ(messages, std::vector<std::string>{"after"});
}

// A trace file that cannot be opened at the first Initialize (no descriptor
// left, a full disc, something else at its name) does not end tracing: the
// service answers the failure but is initialised, and once the file can be
// opened the lines reach it.
TEST_F(FenwithServiceTest, ATraceFileThatCannotBeOpenedYetIsTriedAgain) {
  zek::ManualClock clock;
  zek::ScopedClock useClock(clock);
  fs::create_directory(root_ / "Late.log");
  FENWITH_CONFIG append = BigFile();
  append.m_TraceFileConfig.m_bAppendToFile = 1;
  {
    CFenwithService service;
    EXPECT_EQ(service.Initialize(u"Late", &append), FENWITH_E_TRACE_FILE);
    EXPECT_EQ(service.Send(eCatEvent, u"early"), S_OK);
    fs::remove(root_ / "Late.log");
    clock.Advance(CLumsey::kReopenIntervalMs);
    EXPECT_EQ(service.Send(eCatEvent, u"late"), S_OK);
  }
  const std::vector<std::string> messages = MessagesOf(root_ / "Late.log");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "late"), messages.end());
}
