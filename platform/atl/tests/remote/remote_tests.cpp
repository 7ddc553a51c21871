// COM between processes, against the toy local server started on demand in a
// process of its own: parameters of every kind, error objects, events fired
// into the caller's sink during its call, identity, lifetime when either side
// dies, and what the endpoint refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ZekToyRemote.h>
#include <atlbase.h>
#include <atlcom.h>
#include <com/registrar.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <win32/env.h>
#include <win32/text.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A private runtime folder and registry store, with the toy server registered
// by its own /RegServer.
struct ShortTimedServer;

class Remote : public ::testing::Test {
  friend struct ShortTimedServer;

 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "zek-remote-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    fs::create_directories(*dir_ + "/run");
    fs::create_directories(*dir_ + "/registry");
    chmod((*dir_ + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (*dir_ + "/run").c_str(), 1);
    setenv("ZEK_REGISTRY_PATH", (*dir_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    EXPECT_EQ(RunToy({"/RegServer"}), 0);
  }
  static void TearDownTestSuite() {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    fs::remove_all(*dir_);
    delete dir_;
  }
  void TearDown() override { zek::ipc::SetOwnUidForTesting(std::nullopt); }

  static int RunToy(std::vector<std::string> args) {
    zek::ProcessStart start;
    start.program = ZEK_TOY_REMOTE_PATH;
    start.arguments = {ZEK_TOY_REMOTE_PATH};
    start.arguments.insert(start.arguments.end(), args.begin(), args.end());
    zek::StartedProcess p;
    if (!zek::StartProcess(start, &p)) return -1;
    WaitForSingleObject(p.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(p.process, &code);
    CloseHandle(p.process);
    return static_cast<int>(code);
  }

  static CComPtr<IToyEcho> Activate(HRESULT* hr = nullptr) {
    CComPtr<IToyEcho> echo;
    HRESULT h = echo.CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER);
    if (hr) *hr = h;
    return echo;
  }

  static bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
  // Stops a process and waits until every thread of it has stopped: kill
  // returns before that (the other threads stop once the one that takes the
  // signal runs, and meanwhile may still answer a call). False when it could
  // not be stopped; hangs (the test's time-out) if it never stops.
  static bool Stop(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
      size_t threads = 0, stopped = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string stat;
        std::getline(std::ifstream(it->path() / "stat"), stat);
        size_t end = stat.rfind(')');
        ++threads;
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') ++stopped;
      }
      if (threads > 0 && stopped == threads) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Hangs (and the test is killed by its time-out) rather than asserting on time.
  static void WaitGone(pid_t pid) {
    while (!Gone(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The toy program as a client in a process of its own: it activates a
  // server and writes that server's process id into `file`. The server's id
  // (0 when the client could not start).
  static pid_t StartToyClient(const std::string& file, zek::StartedProcess* client) {
    zek::ProcessStart start;
    start.program = ZEK_TOY_REMOTE_PATH;
    start.arguments = {ZEK_TOY_REMOTE_PATH, "--client", file};
    if (!zek::StartProcess(start, client)) return 0;
    while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pid_t server = 0;
    std::ifstream(file) >> server;
    return server;
  }
  // Kills that client and waits until its server has ended.
  static void EndToyClient(zek::StartedProcess& client, pid_t server) {
    TerminateProcess(client.process, 9);
    WaitForSingleObject(client.process, INFINITE);
    CloseHandle(client.process);
    WaitGone(server);
  }

  static std::string* dir_;
};
std::string* Remote::dir_ = nullptr;

// This process's runtime folder is a fresh one while in scope: an activation
// then starts a server of its own rather than finding one of an earlier test.
// (Set under the environment's lock: serving threads of this process read it.)
struct PrivateRuntime {
  explicit PrivateRuntime(const std::string& folder)
      : saved(zek::GetEnvironmentString("XDG_RUNTIME_DIR").value_or("")) {
    fs::create_directories(folder);
    chmod(folder.c_str(), 0700);
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(folder).c_str());
  }
  ~PrivateRuntime() { SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(saved).c_str()); }
  std::string saved;
};

// The sink answers on the thread that waits in Fire, and calls the server back
// from there: calls for a waiting thread's chain are served by that thread.
struct Sink : CComObjectRootEx<CComMultiThreadModel>, IToySink {
  BEGIN_COM_MAP(Sink)
  COM_INTERFACE_ENTRY(IToySink)
  END_COM_MAP()
  STDMETHOD(Notify)(LONG value, LONG* reply) override {
    thread = std::this_thread::get_id();
    LONG pid = 0;
    nested = echo->Pid(&pid);
    *reply = value * 2;
    return S_OK;
  }
  std::thread::id thread;
  HRESULT nested = E_FAIL;
  IToyEcho* echo = nullptr;
};

TEST_F(Remote, ParametersOfEveryKindRoundTrip) {
  HRESULT hr = E_FAIL;
  auto echo = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  LONG pid = 0;
  ASSERT_EQ(echo->Pid(&pid), S_OK);
  EXPECT_NE(pid, getpid());  // served by another process
  DWORD served = 0;
  EXPECT_EQ(zek::remote::ServerProcessId(echo, &served), S_OK);  // what a viewer hands to the watchdog
  EXPECT_EQ(served, static_cast<DWORD>(pid));
  EXPECT_EQ(echo->Nothing(), S_OK);

  LONG oa = 0;
  DOUBLE ob = 0;
  LONGLONG io = 1ll << 40;
  ASSERT_EQ(echo->Numbers(-5, 1.25, 200, -7, &oa, &ob, &io), S_OK);
  EXPECT_EQ(oa, 195);
  EXPECT_EQ(ob, 2.5);
  EXPECT_EQ(io, (1ll << 40) - 7);

  // Texts: null, empty and long, with and without the in/out one.
  struct TextCase {
    std::u16string in;
    bool nullIn;
    const char16_t* s;
    std::u16string expected;
  };
  std::u16string big(100000, u'x');
  const TextCase texts[] = {{u"", true, u"tail", u"tail"},
                            {u"", false, nullptr, u"(null)"},
                            {u"\u00e9t\u00e9 ", false, u"\U0001F600", u"\u00e9t\u00e9 \U0001F600"},
                            {big, false, u"", big}};
  for (auto& c : texts) {
    CComBSTR in;
    if (!c.nullIn) in.Attach(SysAllocStringLen(c.in.data(), static_cast<UINT>(c.in.size())));
    BSTR joined = nullptr;
    BSTR inout = SysAllocString(u"io");
    ASSERT_EQ(echo->Text(in, c.s, &joined, &inout), S_OK);
    EXPECT_EQ(std::u16string(joined, SysStringLen(joined)), c.expected);
    EXPECT_EQ(std::u16string(inout), u"io!");
    SysFreeString(joined);
    SysFreeString(inout);
  }

  // VARIANTs of the subset, an interface in one included.
  CComObject<Sink>* local = nullptr;
  ASSERT_EQ(CComObject<Sink>::CreateInstance(&local), S_OK);
  CComPtr<IUnknown> localUnk(local->GetUnknown());
  EXPECT_EQ(zek::remote::ServerProcessId(localUnk, &served), E_INVALIDARG);  // no proxy
  EXPECT_EQ(served, 0u);
  std::vector<CComVariant> variants;
  variants.emplace_back();
  CComVariant n;
  n.vt = VT_NULL;
  variants.push_back(n);
  variants.emplace_back(LONG{-42});
  variants.emplace_back(3.5);
  variants.emplace_back(u"text");
  CComVariant b;
  b.vt = VT_BOOL;
  b.boolVal = VARIANT_TRUE;
  variants.push_back(b);
  CComVariant i8;
  i8.vt = VT_I8;
  i8.llVal = -(1ll << 50);
  variants.push_back(i8);
  variants.emplace_back(localUnk.p);
  for (auto& v : variants) {
    SCOPED_TRACE(v.vt);
    CComVariant out;
    ASSERT_EQ(echo->Variant(v, &out), S_OK);
    ASSERT_EQ(out.vt, v.vt);
    if (v.vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(out.bstrVal), u"text");
    } else if (v.vt == VT_UNKNOWN) {
      EXPECT_EQ(out.punkVal, localUnk.p);  // our own object comes back as itself
    } else if (v.vt != VT_EMPTY && v.vt != VT_NULL) {
      EXPECT_EQ(out.llVal & 0xFFFF, v.llVal & 0xFFFF);
    }
  }
  CComVariant unsupported;
  unsupported.vt = VT_DECIMAL;
  CComVariant ignored;
  EXPECT_EQ(echo->Variant(unsupported, &ignored), DISP_E_BADVARTYPE);

  // A two-dimensional SAFEARRAY of VARIANTs, and an empty one.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
  SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (LONG i = 1; i <= 2; ++i)
    for (LONG j = -1; j <= 1; ++j) {
      LONG idx[2] = {i, j};
      CComVariant v(i * 10 + j);
      SafeArrayPutElement(sa, idx, &v);
    }
  SAFEARRAY* back = nullptr;
  ASSERT_EQ(echo->Safe(sa, &back), S_OK);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SafeArrayGetDim(back), 2u);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(back, 2, &lb);
  SafeArrayGetUBound(back, 2, &ub);
  EXPECT_EQ(lb, -1);
  EXPECT_EQ(ub, 1);
  LONG idx[2] = {2, 1};
  CComVariant got;
  SafeArrayGetElement(back, idx, &got);
  EXPECT_EQ(got.lVal, 21);
  SafeArrayDestroy(back);
  SafeArrayDestroy(sa);
  back = reinterpret_cast<SAFEARRAY*>(1);
  ASSERT_EQ(echo->Safe(nullptr, &back), S_OK);
  EXPECT_EQ(back, nullptr);

  // Caller arrays: size_is/length_is, empty and full.
  const LONG values[] = {1, 2, 3, 4};
  BYTE buf[6] = {9, 9, 9, 9, 9, 9};
  ULONG used = 3;
  ASSERT_EQ(echo->Fill(4, values, 6, buf, &used), S_OK);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 6), (std::vector<BYTE>{9, 9, 9, 1, 2, 3}));
  ASSERT_EQ(echo->Fill(0, nullptr, 0, nullptr, &(used = 0)), S_OK);
  EXPECT_EQ(used, 0u);

  // Records with fixed arrays, embedded BSTRs, counted arrays and text, in
  // and back as callee-allocated task memory.
  LONG some[] = {7, -8, 9};
  ToyItem items[3] = {};
  items[0] = ToyItem{u"first", 1, SysAllocString(u"note"), 3, some, const_cast<WCHAR*>(u"label"), {5, 0.5, u"f"}};
  items[1] = ToyItem{u"second", 2, nullptr, 0, nullptr, nullptr, {}};
  items[2] = ToyItem{u"seven!!", 3, SysAllocString(u""), 1, some + 2, const_cast<WCHAR*>(u""), {}};
  ULONG count = 0;
  ToyItem* out = nullptr;
  ASSERT_EQ(echo->Items(3, items, &count, &out), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(out[0].name), u"first");
  EXPECT_EQ(std::u16string(out[0].note), u"note");
  ASSERT_EQ(out[0].count, 3u);
  EXPECT_EQ(out[0].values[1], -8);
  EXPECT_EQ(std::u16string(out[0].label), u"label");
  EXPECT_EQ(out[0].flat.id, 5);
  EXPECT_EQ(out[1].note, nullptr);
  EXPECT_EQ(out[1].values, nullptr);
  EXPECT_EQ(out[1].label, nullptr);
  EXPECT_NE(out[2].note, nullptr);
  EXPECT_EQ(SysStringLen(out[2].note), 0u);
  EXPECT_EQ(out[2].values[0], 9);
  for (ULONG i = 0; i < count; ++i) {
    SysFreeString(out[i].note);
    CoTaskMemFree(out[i].values);
    CoTaskMemFree(out[i].label);
  }
  CoTaskMemFree(out);
  SysFreeString(items[0].note);
  SysFreeString(items[2].note);

  ToyFlat* flats = nullptr;
  ASSERT_EQ(echo->Flats(2000, &count, &flats), S_OK);
  ASSERT_EQ(count, 2000u);
  EXPECT_EQ(flats[1999].id, 1999);
  EXPECT_EQ(std::u16string(flats[1999].name), u"flat");
  CoTaskMemFree(flats);
  ASSERT_EQ(echo->Flats(0, &count, &flats), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(flats, nullptr);

  // A null [out] pointer never leaves the caller.
  EXPECT_EQ(echo->Pid(nullptr), RPC_X_NULL_REF_POINTER_HR);
}

// An [in, out, unique] pointer may be null: the callee sees null and nothing
// comes back; a given one travels both ways. A record whose count follows the
// array it sizes arrives whole.
TEST_F(Remote, OptionalPointersAndCountsAfterTheirArrays) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Optional(5, nullptr), S_FALSE);
  LONG io = 2;
  EXPECT_EQ(echo->Optional(5, &io), S_OK);
  EXPECT_EQ(io, 7);

  BYTE bytes[] = {1, 2, 3, 250};
  struct Case {
    BYTE* data;
    ULONG length;
    ULONG sum;
  } cases[] = {{bytes, 4, 256}, {bytes, 1, 1}, {nullptr, 0, 0}};
  for (const Case& c : cases) {
    ToyBlock block{c.data, c.length};
    ULONG sum = 99;
    EXPECT_EQ(echo->Block(&block, &sum), S_OK) << c.length;
    EXPECT_EQ(sum, c.sum);
  }
}

// An [in, out] allocated array: the callee starts from no block and its block
// replaces the caller's, which the proxy frees; [unique] lets either place be
// absent. (A leak or a double free of the caller's block shows under ASan.)
TEST_F(Remote, InOutAllocatedArraysReplaceTheCallersBlock) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  struct Case {
    ULONG n;
    bool giveCount, giveNotes;
    ULONG old;  // notes in the caller's block before the call
    HRESULT hr;
    ULONG count;  // after the call
  } cases[] = {
      {2, false, false, 0, S_FALSE, 0}, {2, true, false, 0, S_FALSE, 7}, {2, false, true, 1, S_FALSE, 0},
      {2, true, true, 0, S_OK, 2},      {3, true, true, 2, S_OK, 3},     {0, true, true, 1, S_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " count " << c.giveCount << " notes " << c.giveNotes << " old " << c.old);
    ULONG count = c.old ? c.old : 7;
    BSTR* notes = nullptr;
    if (c.old) {
      notes = static_cast<BSTR*>(CoTaskMemAlloc(c.old * sizeof(BSTR)));
      for (ULONG i = 0; i < c.old; ++i) notes[i] = SysAllocString(u"old");
    }
    EXPECT_EQ(echo->Notes(c.n, c.giveCount ? &count : nullptr, c.giveNotes ? &notes : nullptr), c.hr);
    if (c.giveCount) {
      EXPECT_EQ(count, c.count);
    }
    if (!c.giveNotes || !c.giveCount) {  // not passed, or no count to replace it by: still the caller's
      ASSERT_EQ(notes != nullptr, c.old > 0);
      for (ULONG i = 0; i < c.old; ++i) SysFreeString(notes[i]);
      CoTaskMemFree(notes);
      continue;
    }
    ASSERT_EQ(notes != nullptr, c.count > 0);
    for (ULONG i = 0; i < c.count; ++i) {
      EXPECT_EQ(std::u16string(notes[i]), u"note " + std::u16string(1, u'0' + i));
      SysFreeString(notes[i]);
    }
    CoTaskMemFree(notes);
  }
}

// A caller's block whose count is negative is refused before the call goes
// out (the server never answers E_INVALIDARG): the block and its count stay
// the caller's. Taken further, the server's block was put back under the
// caller's one and leaked with its strings (shown under ASan), and the caller
// held the server's count over its own smaller block. A null block needs no
// count: that call goes.
TEST_F(Remote, AnInOutBlockWithANegativeCountIsRefusedBeforeItGoesOut) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  struct Case {
    LONG count;
    bool block;  // the caller gives one note of its own
    HRESULT hr;
    LONG after;
  } cases[] = {{-1, true, E_INVALIDARG, -1}, {-5, true, E_INVALIDARG, -5}, {-1, false, S_OK, 3}, {1, true, S_OK, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " block " << c.block);
    LONG count = c.count;
    BSTR* notes = nullptr;
    if (c.block) {
      notes = static_cast<BSTR*>(CoTaskMemAlloc(sizeof(BSTR)));
      notes[0] = SysAllocString(u"old");
    }
    BSTR* const given = notes;
    EXPECT_EQ(echo->SignedNotes(3, &count, &notes), c.hr);
    EXPECT_EQ(count, c.after);
    if (FAILED(c.hr)) {
      ASSERT_EQ(notes, given);
      EXPECT_EQ(std::u16string(notes[0]), u"old");
    }
    LONG held = FAILED(c.hr) ? 1 : count;
    for (LONG i = 0; notes && i < held; ++i) SysFreeString(notes[i]);
    CoTaskMemFree(notes);
  }
}

TEST_F(Remote, ErrorObjectTravelsBackWithTheFailure) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  CComBSTR text(u"Study 7 could not be opened");
  EXPECT_EQ(echo->Fail(text), DISP_E_EXCEPTION);
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  CComBSTR description, source;
  info->GetDescription(&description);
  info->GetSource(&source);
  EXPECT_EQ(std::u16string(description), u"Study 7 could not be opened");
  EXPECT_EQ(std::u16string(source), u"ZekToy.Remote");
  GUID guid;
  info->GetGUID(&guid);
  EXPECT_TRUE(IsEqualGUID(guid, IID_IToyEcho));
  // A call that succeeds leaves no error object behind.
  EXPECT_EQ(echo->Nothing(), S_OK);
  CComPtr<IErrorInfo> none;
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
}

TEST_F(Remote, EventFiredIntoTheSinkDuringTheCallIsServedByTheCaller) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  CComObject<Sink>* sink = nullptr;
  ASSERT_EQ(CComObject<Sink>::CreateInstance(&sink), S_OK);
  CComPtr<IToySink> keep(sink);
  sink->echo = echo;
  ASSERT_EQ(echo->Advise(sink), S_OK);
  LONG reply = 0;
  ASSERT_EQ(echo->Fire(21, &reply), S_OK);
  EXPECT_EQ(reply, 42);
  EXPECT_EQ(sink->thread, std::this_thread::get_id());
  EXPECT_EQ(sink->nested, S_OK);
  EXPECT_EQ(echo->Advise(nullptr), S_OK);
}

// Threads calling at once over one connection: whichever waits reads for the
// others and hands the reading on, large replies among small ones.
TEST_F(Remote, CallsFromManyThreadsAtOnceEachGetTheirOwnReply) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  constexpr int kThreads = 6, kRounds = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        ULONG n = (k % 5 == 0) ? 40000 + t : static_cast<ULONG>(t * 7 + k);  // some beyond 1 MiB
        ULONG count = 0;
        ToyFlat* flats = nullptr;
        if (echo->Flats(n, &count, &flats) != S_OK || count != n || (n && flats[n - 1].id != LONG(n - 1)))
          ++wrong;
        CoTaskMemFree(flats);
        LONG oa = 0;
        DOUBLE ob = 0;
        LONGLONG io = t;
        if (echo->Numbers(k, t, 1, 1000, &oa, &ob, &io) != S_OK || oa != k + 1 || ob != 2.0 * t || io != t + 1000)
          ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Remote, InterfacePointersKeepTheirIdentity) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  CComPtr<IToyEcho> self1, self2;
  ASSERT_EQ(echo->Self(IID_IToyEcho, reinterpret_cast<void**>(&self1)), S_OK);
  ASSERT_EQ(echo->Self(IID_IToyEcho, reinterpret_cast<void**>(&self2)), S_OK);
  EXPECT_EQ(self1.p, echo.p);
  EXPECT_EQ(self2.p, echo.p);
  CComPtr<IUnknown> unk1, unk2;
  echo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk1));
  ASSERT_EQ(echo->Self(IID_IUnknown, reinterpret_cast<void**>(&unk2)), S_OK);
  EXPECT_EQ(unk1.p, unk2.p);
  // The server's own object passed back through it, and ours through it.
  CComPtr<IUnknown> back;
  ASSERT_EQ(echo->Echo(unk1, &back), S_OK);
  EXPECT_EQ(back.p, unk1.p);
  CComObject<Sink>* sink = nullptr;
  ASSERT_EQ(CComObject<Sink>::CreateInstance(&sink), S_OK);
  CComPtr<IUnknown> mine(sink->GetUnknown());
  back.Release();
  ASSERT_EQ(echo->Echo(mine, &back), S_OK);
  EXPECT_EQ(back.p, mine.p);
  CComPtr<IToySink> none;
  EXPECT_EQ(echo.QueryInterface(&none), E_NOINTERFACE);
  back.Release();
  // Once the server let go, only our own references are left.
  mine.Release();
  while (zek::remote::ExportedObjectCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Remote, TwoClientsStartingAtOnceGetOneServer) {
  {
    // No server runs when they start (one in its idle time would serve whoever
    // reaches it first, and rightly so).
    LONG old = 0;
    auto echo = Activate();
    ASSERT_TRUE(echo);
    ASSERT_EQ(echo->Pid(&old), S_OK);
    echo.Release();
    WaitGone(old);
  }
  LONG pids[2] = {};
  HRESULT hrs[2] = {E_FAIL, E_FAIL};
  std::thread t[2];
  for (int i = 0; i < 2; ++i)
    t[i] = std::thread([&, i] {
      auto echo = Activate(&hrs[i]);
      if (echo) hrs[i] = echo->Pid(&pids[i]);
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(hrs[0], S_OK);
  EXPECT_EQ(hrs[1], S_OK);
  EXPECT_EQ(pids[0], pids[1]);
}

// A client stopped (ctrl-Z, a debugger) while it holds the lock under which
// one client at a time starts a program holds no other client: the other one
// uses the server that comes up meanwhile, and with none fails once the start
// time has passed. (The holder here is a process that takes the lock and stops.)
TEST_F(Remote, AClientStoppedWhileStartingTheServerHoldsNoOtherClient) {
  PrivateRuntime runtime(*dir_ + "/run-start-lock");
  {
    // A first start leaves the lock's file; its server is then ended.
    auto echo = Activate();
    LONG pid = 0;
    ASSERT_TRUE(echo && echo->Pid(&pid) == S_OK);
    echo.Release();
    kill(pid, SIGKILL);
    WaitGone(pid);
  }
  std::vector<std::string> locks;
  for (auto& e : fs::directory_iterator(*dir_ + "/run-start-lock/zek"))
    if (e.path().filename().string().rfind("start-", 0) == 0) locks.push_back(e.path().string());
  ASSERT_EQ(locks.size(), 1u);

  struct Row {
    const char* what;
    DWORD startMs;
    bool serverComes;
  };
  const Row rows[] = {{"no server comes up", 500, false}, {"a server comes up meanwhile", 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      int fd = open(locks[0].c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
      raise(SIGSTOP);
      _exit(0);
    }
    char c = 0;
    int status = 0;
    bool stopped = read(ready[0], &c, 1) == 1 && waitpid(holder, &status, WUNTRACED) == holder && WIFSTOPPED(status);
    close(ready[0]);
    close(ready[1]);
    zek::remote::SetServerStartTimeoutForTesting(row.startMs);
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    LONG pid = 0;
    std::thread client([&] {
      auto echo = Activate(&hr);
      if (echo) hr = echo->Pid(&pid);
      done = true;
    });
    zek::StartedProcess server{};
    bool started = false;
    if (row.serverComes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client waits by then
      zek::ProcessStart start;
      start.program = ZEK_TOY_REMOTE_PATH;
      start.arguments = {ZEK_TOY_REMOTE_PATH, "-Embedding"};
      start.nullStandardStreams = true;
      started = zek::StartProcess(start, &server);
    }
    // Generous, and not a measure: before the bound, the client waited for ever.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "the client still waits 20 s after a stopped one took the lock";
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    client.join();
    zek::remote::SetServerStartTimeoutForTesting(0);
    EXPECT_TRUE(stopped);
    if (row.serverComes) {
      EXPECT_TRUE(started);
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(pid, static_cast<LONG>(server.processId));
    } else {
      EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    }
    if (started) {
      TerminateProcess(server.process, 9);
      WaitForSingleObject(server.process, INFINITE);
      CloseHandle(server.process);
    }
  }
}

TEST_F(Remote, ServerEndsByItselfWhenItsOnlyClientIsKilled) {
  zek::StartedProcess client;
  pid_t server = StartToyClient(*dir_ + "/client-pid", &client);
  ASSERT_GT(server, 0);
  EXPECT_FALSE(Gone(server));
  EndToyClient(client, server);  // released by the closed connection, then the idle time-out
}

// A client piped into another program: the pipe ends with the client, not
// with the server COM started for it (which ends only at its idle time, here
// ten seconds): when the pipe ends, the server still serves.
TEST_F(Remote, AStartedServerHoldsNoneOfItsClientsStreams) {
  // A runtime folder of its own, so that a server is started, not found.
  PrivateRuntime runtime(*dir_ + "/run-streams");
  SetEnvironmentVariableW(u"ZEK_TOY_IDLE_END_MS", u"10000");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  char* argv[] = {const_cast<char*>(ZEK_TOY_REMOTE_PATH), const_cast<char*>("--client-once"), nullptr};
  pid_t client = 0;
  int rc = posix_spawn(&client, ZEK_TOY_REMOTE_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  SetEnvironmentVariableW(u"ZEK_TOY_IDLE_END_MS", nullptr);
  close(out[1]);
  ASSERT_EQ(rc, 0);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;)
    if (n > 0) text.append(buf, size_t(n));
    else if (errno != EINTR) break;
  close(out[0]);  // the end of the pipe: every writer has closed it
  int status = 0;
  ASSERT_EQ(waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t server = std::atoi(text.c_str());
  ASSERT_GT(server, 0) << text;
  auto echo = Activate();
  LONG pid = 0;
  ASSERT_TRUE(echo && echo->Pid(&pid) == S_OK);
  EXPECT_EQ(pid, server) << "the pipe stayed open until the server had ended";
  echo.Release();
  kill(server, SIGTERM);
  WaitGone(server);
}

TEST_F(Remote, CallsToAKilledServerFailAtOnce) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  LONG pid = 0;
  ASSERT_EQ(echo->Pid(&pid), S_OK);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  WaitGone(pid);
  EXPECT_EQ(echo->Nothing(), RPC_E_DISCONNECTED);
  EXPECT_EQ(echo->Pid(&pid), RPC_E_DISCONNECTED);
  // A new activation starts a new server.
  auto again = Activate();
  ASSERT_TRUE(again);
  LONG newPid = 0;
  EXPECT_EQ(again->Pid(&newPid), S_OK);
  EXPECT_NE(newPid, pid);
}

TEST_F(Remote, EndpointFolderOfWrongModeOrOwnerIsRefused) {
  std::string folder = *dir_ + "/run/zek";
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  HRESULT hr = S_OK;
  EXPECT_FALSE(Activate(&hr));
  EXPECT_EQ(hr, E_ACCESSDENIED);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  zek::ipc::SetOwnUidForTesting(geteuid() + 1);
  EXPECT_FALSE(Activate(&hr));
  EXPECT_EQ(hr, E_ACCESSDENIED);
}

// Frames made by hand: a peer that does not speak the protocol, one that
// announces too much, and a call whose arguments end early.
TEST_F(Remote, MalformedAndOversizedFramesAreRefused) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  char target[256] = {};
  std::string folder = *dir_ + "/run/zek/";
  ASSERT_GT(readlink((folder + zek::Utf16ToUtf8(zek::GuidToString(CLSID_ZekToyRemote))).c_str(), target, 255), 0);
  auto connect = [&] {
    zek::ipc::Socket s;
    EXPECT_EQ(zek::ipc::Connect(folder + target, &s), 0);
    return std::make_unique<zek::ipc::FrameChannel>(std::move(s));
  };
  std::vector<std::byte> reply;
  {
    auto c = connect();
    const std::byte junk[] = {std::byte{0x7F}, std::byte{1}, std::byte{2}};
    ASSERT_EQ(c->Send(junk), zek::ipc::FrameStatus::Ok);
    EXPECT_EQ(c->Receive(&reply), zek::ipc::FrameStatus::Closed);
  }
  {
    auto c = connect();
    const unsigned char huge[] = {0x01, 0x00, 0x00, 0x10};  // 256 MiB + 1
    ASSERT_EQ(write(c->fd(), huge, 4), 4);
    EXPECT_EQ(c->Receive(&reply), zek::ipc::FrameStatus::Closed);
  }
  {
    auto c = connect();
    auto header = [](zek::ipc::WireWriter& w, uint8_t kind, uint32_t id) {
      w.Put(kind);
      w.Put(id);
      w.Put(uint64_t{77});
    };
    zek::ipc::WireWriter get;
    header(get, 5, 1);
    get.Put(CLSID_ZekToyRemote);
    get.Put(IID_IClassFactory);
    ASSERT_EQ(c->Send(get.bytes()), zek::ipc::FrameStatus::Ok);
    ASSERT_EQ(c->Receive(&reply), zek::ipc::FrameStatus::Ok);
    zek::ipc::WireReader r(reply);
    uint8_t kind, tag;
    uint32_t id;
    uint64_t cause, object;
    HRESULT hr;
    ASSERT_TRUE(r.Get(&kind) && r.Get(&id) && r.Get(&cause) && r.Get(&hr) && r.Get(&tag) && r.Get(&object));
    ASSERT_EQ(hr, S_OK);
    // CreateInstance(null outer, riid, ...) with the IID cut short.
    zek::ipc::WireWriter call;
    header(call, 1, 2);
    call.Put(object);
    call.Put(IID_IClassFactory);
    call.Put(uint16_t{3});
    call.Put(uint8_t{0});
    call.Put(uint32_t{0x1234});
    ASSERT_EQ(c->Send(call.bytes()), zek::ipc::FrameStatus::Ok);
    ASSERT_EQ(c->Receive(&reply), zek::ipc::FrameStatus::Ok);
    zek::ipc::WireReader r2(reply);
    ASSERT_TRUE(r2.Get(&kind) && r2.Get(&id) && r2.Get(&cause) && r2.Get(&hr));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(hr, RPC_X_BAD_STUB_DATA_HR);
  }
  // The server serves on.
  EXPECT_EQ(echo->Nothing(), S_OK);
}

// ---- Hostile peers, driven by the test over sockets of its own ------------------

using zek::ipc::FrameStatus;
using zek::ipc::WireReader;
using zek::ipc::WireWriter;

void PutHeader(WireWriter& w, uint8_t kind, uint32_t id, uint64_t causality = 77) {
  w.Put(kind);
  w.Put(id);
  w.Put(causality);
}

// A VARIANT of `levels` arrays of one VARIANT each around VT_EMPTY, as the
// codec writes it.
void PutNested(WireWriter& w, int levels) {
  for (int i = 0; i < levels; ++i) {
    w.Put(VARTYPE(VT_ARRAY | VT_VARIANT));
    w.Put(uint8_t{1});
    w.Put(VARTYPE(VT_VARIANT));
    w.Put(USHORT{1});
    w.Put(ULONG{1});
    w.Put(LONG{0});
  }
  w.Put(VARTYPE(VT_EMPTY));
}

// The same in memory.
VARIANT MakeNested(int levels) {
  VARIANT v;
  VariantInit(&v);
  for (int i = 0; i < levels; ++i) {
    SAFEARRAYBOUND bound{1, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    static_cast<VARIANT*>(psa->pvData)[0] = v;
    V_VT(&v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&v) = psa;
  }
  return v;
}

int Depth(const VARIANT& v) {
  int n = 0;
  const VARIANT* at = &v;
  while (V_VT(at) == (VT_ARRAY | VT_VARIANT)) {
    ++n;
    at = &static_cast<VARIANT*>(V_ARRAY(at)->pvData)[0];
  }
  return n;
}

// A connection made by hand to the running toy server, holding one IToyEcho.
struct RawPeer {
  // `waitMs`: how long each reply may take (-1: for ever).
  explicit RawPeer(const std::string& path, int waitMs = -1) : waitMs(waitMs) {
    zek::ipc::Socket s;
    EXPECT_EQ(zek::ipc::Connect(path, &s), 0);
    channel = std::make_unique<zek::ipc::FrameChannel>(std::move(s));
    WireWriter get;
    PutHeader(get, 5, 1);
    get.Put(CLSID_ZekToyRemote);
    get.Put(IID_IClassFactory);
    uint64_t factory = 0;
    WireReader r = Ask(get, &factory);
    // CreateInstance(null, IID_IToyEcho, &object)
    WireWriter create;
    PutHeader(create, 1, 2);
    create.Put(factory);
    create.Put(IID_IClassFactory);
    create.Put(uint16_t{3});
    create.Put(uint8_t{0});
    create.Put(IID_IToyEcho);
    uint8_t noError = 1;
    r = Ask(create, nullptr);
    uint8_t tag = 0;
    EXPECT_TRUE(r.Get(&noError) && r.Get(&tag) && r.Get(&echo));
  }
  // Sends a frame and reads the reply up to its HRESULT (checked S_OK when
  // `object` asks for the interface that follows).
  WireReader Ask(const WireWriter& w, uint64_t* object, HRESULT* hr = nullptr) {
    EXPECT_EQ(channel->Send(w.bytes()), FrameStatus::Ok);
    EXPECT_EQ(channel->Receive(&reply, waitMs), FrameStatus::Ok);
    WireReader r(reply);
    uint8_t kind = 0, tag = 0;
    uint32_t id = 0;
    uint64_t cause = 0;
    HRESULT got = E_FAIL;
    EXPECT_TRUE(r.Get(&kind) && r.Get(&id) && r.Get(&cause) && r.Get(&got));
    if (hr) *hr = got;
    if (object) {
      EXPECT_TRUE(got == S_OK && r.Get(&tag) && r.Get(object));
    }
    return r;
  }
  // Calls IToyEcho's method at `slot` with the arguments `args` writes.
  HRESULT Call(uint16_t slot, const std::function<void(WireWriter&)>& args) {
    WireWriter call;
    PutHeader(call, 1, ++calls);
    call.Put(echo);
    call.Put(IID_IToyEcho);
    call.Put(slot);
    args(call);
    HRESULT hr = E_FAIL;
    Ask(call, nullptr, &hr);
    return hr;
  }
  int waitMs;
  std::unique_ptr<zek::ipc::FrameChannel> channel;
  std::vector<std::byte> reply;
  uint64_t echo = 0;
  uint32_t calls = 10;
};

std::string ToySocket(const std::string& runtime) {
  char target[256] = {};
  std::string folder = runtime + "/zek/";
  if (readlink((folder + zek::Utf16ToUtf8(zek::GuidToString(CLSID_ZekToyRemote))).c_str(), target, 255) <= 0)
    return {};
  return folder + target;
}

size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

constexpr uint16_t kVariantSlot = 6, kSafeSlot = 7;

// Starts the toy server with one of its times shortened (`variable` in its
// environment): its object, its pid and its thread count once it serves.
struct ShortTimedServer {
  ShortTimedServer(const char* variable, const char* ms) {
    setenv(variable, ms, 1);
    echo = Remote::Activate();
    unsetenv(variable);
    if (echo && echo->Pid(&pid) == S_OK) threads = ThreadsOf(pid);
  }
  CComPtr<IToyEcho> echo;
  LONG pid = 0;
  size_t threads = 0;
};

// Values nested inside values are taken up to the limit, both ways; deeper
// ones are refused, by the caller's side before they go out and by the
// server when a peer sends them anyway, which then serves on.
TEST_F(Remote, NestingPastTheLimitIsRefusedAndTheServerServesOn) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  const int limit = static_cast<int>(zek::ipc::kMaxWireNesting);
  struct Case {
    int levels;
    HRESULT expected;
  };
  for (const Case& c : {Case{limit, S_OK}, Case{limit + 1, RPC_X_BAD_STUB_DATA_HR}}) {
    SCOPED_TRACE(c.levels);
    VARIANT in = MakeNested(c.levels), out;
    VariantInit(&out);
    EXPECT_EQ(echo->Variant(in, &out), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(Depth(out), c.levels);
    }
    VariantClear(&in);
    VariantClear(&out);
  }
  RawPeer peer(ToySocket(*dir_ + "/run"));
  for (int levels : {limit + 1, 15000}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(peer.Call(kVariantSlot, [&](WireWriter& w) { PutNested(w, levels); }), RPC_X_BAD_STUB_DATA_HR);
  }
  EXPECT_EQ(echo->Nothing(), S_OK);
}

// Decoding one frame may allocate a bounded multiple of its size: an array of
// a million empty VARIANTs (2 bytes each on the wire, 24 in memory) is refused,
// a smaller one taken.
TEST_F(Remote, WhatAFrameMayAllocateIsBoundedByItsSize) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  RawPeer peer(ToySocket(*dir_ + "/run"));
  auto empties = [](ULONG n) {
    return [n](WireWriter& w) {
      w.Put(uint8_t{1});
      w.Put(VARTYPE(VT_VARIANT));
      w.Put(USHORT{1});
      w.Put(n);
      w.Put(LONG{0});
      for (ULONG i = 0; i < n; ++i) w.Put(VARTYPE(VT_EMPTY));
    };
  };
  EXPECT_EQ(peer.Call(kSafeSlot, empties(1000)), S_OK);
  EXPECT_EQ(peer.Call(kSafeSlot, empties(1u << 20)), RPC_X_BAD_STUB_DATA_HR);
  EXPECT_EQ(echo->Nothing(), S_OK);
}

// A server that answers with values nested deeper than the limit: the client
// refuses the reply instead of recursing into it.
TEST_F(Remote, NestedResultsPastTheLimitAreRefusedByTheClient) {
  std::string folder;
  ASSERT_EQ(zek::ipc::EndpointFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(folder + "/hostile.sock", &listener), 0);
  std::string link = folder + "/" + zek::Utf16ToUtf8(zek::GuidToString(CLSID_ZekToyRemote));
  unlink(link.c_str());
  ASSERT_EQ(symlink("hostile.sock", link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Accept(listener, &s), 0);
    zek::ipc::FrameChannel c(std::move(s));
    std::vector<std::byte> in;
    for (FrameStatus st; (st = c.Receive(&in, 20)) == FrameStatus::Ok || (st == FrameStatus::TimedOut && !stop);) {
      if (st == FrameStatus::TimedOut) continue;
      WireReader r(in);
      uint8_t kind = 0;
      uint32_t id = 0;
      uint64_t cause = 0, object = 0;
      GUID iid{};
      uint16_t slot = 0;
      r.Get(&kind), r.Get(&id), r.Get(&cause);
      if (kind == 3) continue;  // references given back
      WireWriter out;
      PutHeader(out, 2, id, cause);
      out.Put(S_OK);
      if (kind == 5) {  // the class object
        out.Put(uint8_t{1}), out.Put(uint64_t{1}), out.Put(IID_IClassFactory);
      } else if (kind == 1 && r.Get(&object) && r.Get(&iid) && r.Get(&slot)) {
        out.Put(uint8_t{0});  // no error object
        if (IsEqualIID(iid, IID_IClassFactory)) out.Put(uint8_t{1}), out.Put(uint64_t{2}), out.Put(IID_IToyEcho);
        else if (slot == kVariantSlot) PutNested(out, 15000);
      }
      c.Send(out.bytes());
    }
  });
  HRESULT hr = E_FAIL;
  auto echo = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  EXPECT_EQ(echo->Variant(in, &out), RPC_X_BAD_STUB_DATA_HR);
  EXPECT_EQ(V_VT(&out), VT_EMPTY);
  echo.Release();
  stop = true;
  server.join();
  unlink(link.c_str());
}

// Peers that send part of a frame and stop hold no serving thread: calls of
// others go on at once, and each such peer is dropped at its frame's deadline.
TEST_F(Remote, HalfSentFramesHoldNoThreadAndTheirPeersAreDropped) {
  ShortTimedServer server("ZEK_TOY_FRAME_DEADLINE_MS", "300");
  ASSERT_GT(server.pid, 0);
  auto& [echo, pid, before] = server;
  std::vector<zek::ipc::Socket> peers(100);
  const unsigned char half[] = {100, 0, 0, 0, 1};
  for (auto& p : peers) {
    ASSERT_EQ(zek::ipc::Connect(ToySocket(*dir_ + "/run"), &p), 0);
    ASSERT_EQ(write(p.fd(), half, sizeof half), ssize_t(sizeof half));
  }
  EXPECT_EQ(echo->Nothing(), S_OK);
  // Not one per peer: a thread held for each would take the reactor to its
  // cap (64 more). A few more than at the start are no fault: on a loaded
  // machine a reader may start while the others have not yet gone back to
  // waiting, and the pool grows for the work queued meanwhile.
  EXPECT_LT(ThreadsOf(pid), before + zek::remote::kMaxReactorThreads / 2);
  for (auto& p : peers) {
    char b;
    EXPECT_EQ(read(p.fd(), &b, 1), 0);  // dropped by the server
  }
  EXPECT_EQ(echo->Nothing(), S_OK);
}

// A peer that sends calls and never reads what the server sends it holds the
// serving threads of no one else, whatever the frames are: replies, the
// releases of the objects its calls carried (each call hands the server an
// object of the peer's, and the server lets the one before go), and the
// server's own requests (each call hands the server an object that the server
// hands back, asking the peer for a reference to pass on first). The server
// stops taking its calls once a frame to it cannot go out or enough of its
// calls wait, another client is answered meanwhile (well before the peer's
// frames are late), and the peer is dropped at the deadline.
TEST_F(Remote, APeerThatDoesNotReadWhatItIsSentStopsNoOne) {
  constexpr uint16_t kEchoSlot = 13, kAdviseSlot = 14;
  enum class Flood { QueryInterface, Advise, Echo };
  struct Case {
    const char* name;
    Flood calls;
  };
  for (const Case& c : {Case{"replies", Flood::QueryInterface}, Case{"releases", Flood::Advise},
                        Case{"requests", Flood::Echo}}) {
    SCOPED_TRACE(c.name);
    PrivateRuntime runtime(*dir_ + "/run-deaf");
    setenv("ZEK_TOY_CALL_DEADLINE_MS", "8000", 1);
    ShortTimedServer server("ZEK_TOY_FRAME_DEADLINE_MS", "8000");
    unsetenv("ZEK_TOY_CALL_DEADLINE_MS");
    ASSERT_GT(server.pid, 0);
    auto& [echo, pid, before] = server;
    RawPeer deaf(ToySocket(*dir_ + "/run-deaf"));  // holds an echo object of its own
    ASSERT_NE(deaf.echo, 0u);
    std::vector<std::byte> flood;
    for (uint32_t i = 0; i < 20000; ++i) {
      WireWriter w;
      if (c.calls != Flood::QueryInterface) {  // Advise or Echo (an object of the peer's)
        const bool advise = c.calls == Flood::Advise;
        PutHeader(w, 1, 100 + i, 1000 + i);
        w.Put(deaf.echo);
        w.Put(IID_IToyEcho);
        w.Put(advise ? kAdviseSlot : kEchoSlot);
        w.Put(uint8_t{1});
        w.Put(uint64_t{5000 + i});
        w.Put(advise ? IID_IToySink : IID_IUnknown);
      } else {  // QueryInterface of an object the peer does not hold
        PutHeader(w, 4, 100 + i);
        w.Put(uint64_t{999});
        w.Put(IID_IToyEcho);
      }
      for (int b = 0; b < 4; ++b) flood.push_back(std::byte(w.size() >> (8 * b)));
      flood.insert(flood.end(), w.bytes().begin(), w.bytes().end());
    }
    const int fd = deaf.channel->fd();
    std::atomic<size_t> sent{0};
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      for (size_t at = 0; at < flood.size();) {
        ssize_t n = send(fd, flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
        sent = at;
      }
      ended = true;
    });
    // Until the server takes no more of it (or it has sent everything).
    for (size_t last = ~size_t{0}; !ended && sent != last;) {
      last = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Its calls in service, each waiting on the peer it calls back: the
    // threads that wait on one peer process are held to their share, and a
    // thread that begins such a wait may have one more started to read.
    EXPECT_LT(ThreadsOf(pid), before + zek::remote::kMaxWaitsOnOnePeerProcess + 8)
        << "the deaf peer holds serving threads";
    RawPeer other(ToySocket(*dir_ + "/run-deaf"), 4000);
    EXPECT_NE(other.echo, 0u) << "another client got no answer";
    // Dropped: its writes fail once what it was sent has missed the deadline.
    for (int i = 0; i < 400 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended.load()) << "the deaf peer was not dropped";
    shutdown(fd, SHUT_RDWR);
    writer.join();
    EXPECT_EQ(echo->Nothing(), S_OK);
    kill(pid, SIGTERM);
    WaitGone(pid);
  }
}

// A call the server makes into a client's object waits for its answer no
// longer than the call deadline: a client that does not answer (stopped, or
// deaf) is dropped then, and the serving thread that called it goes back.
TEST_F(Remote, AClientThatDoesNotAnswerTheServersCallIsDroppedAtTheDeadline) {
  constexpr uint16_t kAdviseSlot = 14, kFireSlot = 15;
  PrivateRuntime runtime(*dir_ + "/run-mute");
  setenv("ZEK_TOY_CALL_DEADLINE_MS", "500", 1);
  ShortTimedServer server("ZEK_TOY_FRAME_DEADLINE_MS", "10000");
  unsetenv("ZEK_TOY_CALL_DEADLINE_MS");
  ASSERT_GT(server.pid, 0);
  auto& [echo, pid, before] = server;
  RawPeer mute(ToySocket(*dir_ + "/run-mute"), 10000);
  ASSERT_NE(mute.echo, 0u);
  EXPECT_EQ(mute.Call(kAdviseSlot, [](WireWriter& w) {
    w.Put(uint8_t{1});
    w.Put(uint64_t{42});
    w.Put(IID_IToySink);
  }), S_OK);
  // Fire: the server calls the peer's sink, which never answers.
  WireWriter fire;
  PutHeader(fire, 1, 900);
  fire.Put(mute.echo);
  fire.Put(IID_IToyEcho);
  fire.Put(kFireSlot);
  fire.Put(LONG{7});
  ASSERT_EQ(mute.channel->Send(fire.bytes()), FrameStatus::Ok);
  // The server's call arrives; then, unanswered, the connection ends (a
  // generous wait, far beyond the deadline, only keeps a failure from hanging).
  std::vector<std::byte> frame;
  ASSERT_EQ(mute.channel->Receive(&frame, 10000), FrameStatus::Ok);
  EXPECT_EQ(frame.at(0), std::byte{1}) << "not a call";
  FrameStatus end = FrameStatus::Ok;
  while (end == FrameStatus::Ok) end = mute.channel->Receive(&frame, 10000);
  EXPECT_EQ(end, FrameStatus::Closed) << "the client that does not answer was not dropped";
  EXPECT_EQ(echo->Nothing(), S_OK);
  kill(pid, SIGTERM);
  WaitGone(pid);
}

// A peer that answers each call the server makes into it with another call of
// the same chain makes the serving thread nest one call inside the next; past
// the nesting limit such a call is refused, so the thread's stack holds and
// the server serves on.
TEST_F(Remote, CallsNestedWithoutEndAreRefusedPastTheLimit) {
  constexpr uint16_t kEchoSlot = 13;
  PrivateRuntime runtime(*dir_ + "/run-nest");
  ShortTimedServer server("ZEK_TOY_FRAME_DEADLINE_MS", "10000");
  ASSERT_GT(server.pid, 0);
  auto& [echo, pid, before] = server;
  RawPeer peer(ToySocket(*dir_ + "/run-nest"), 10000);
  ASSERT_NE(peer.echo, 0u);
  constexpr uint64_t kChain = 4242;
  // Echo of an object of the peer's: the server asks the peer for more
  // references to it, and the peer's answer is the next Echo of the chain.
  int nested = 0;
  bool refused = false;
  for (uint32_t i = 0; i < 20000 && !refused; ++i) {
    WireWriter w;
    PutHeader(w, 1, 100 + i, kChain);
    w.Put(peer.echo);
    w.Put(IID_IToyEcho);
    w.Put(kEchoSlot);
    w.Put(uint8_t{1});
    w.Put(uint64_t{5000 + i});
    w.Put(IID_IUnknown);
    if (peer.channel->Send(w.bytes()) != FrameStatus::Ok) break;
    std::vector<std::byte> frame;
    if (peer.channel->Receive(&frame, 10000) != FrameStatus::Ok) break;
    if (frame.at(0) == std::byte{2}) refused = true;  // a reply, not the server's request
    else ++nested;
  }
  EXPECT_TRUE(refused) << "not refused after " << nested << " levels";
  EXPECT_LE(nested, int(zek::remote::kMaxNestedCalls));
  EXPECT_EQ(kill(pid, 0), 0) << "the server died after " << nested << " levels";
  EXPECT_EQ(echo->Nothing(), S_OK);
  kill(pid, SIGTERM);
  WaitGone(pid);
}

// A burst of connections that takes all of the server's descriptors does not
// end its accepting: once they are back, a new client is served.
TEST_F(Remote, AServerOutOfDescriptorsServesAgainOnceTheyAreBack) {
  PrivateRuntime runtime(*dir_ + "/run-flood");
  constexpr int kFiles = 48;
  ShortTimedServer server("ZEK_TOY_MAX_FILES", "48");
  ASSERT_GT(server.pid, 0);
  auto& [echo, pid, before] = server;
  const std::string path = ToySocket(*dir_ + "/run-flood");
  auto descriptors = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  {
    std::vector<zek::ipc::Socket> burst(kFiles + 16);  // the rest wait in the backlog
    for (auto& s : burst) ASSERT_EQ(zek::ipc::Connect(path, &s), 0);
    for (int i = 0; i < 200 && descriptors() < size_t(kFiles); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(descriptors(), size_t(kFiles)) << "the burst did not exhaust the server";
  }  // all closed
  RawPeer fresh(path, 10000);
  EXPECT_NE(fresh.echo, 0u) << "no answer after the burst";
  EXPECT_EQ(echo->Nothing(), S_OK);
  kill(pid, SIGTERM);
  WaitGone(pid);
}

// The sink holds every call until all are in the server at once.
struct BarrierSink : CComObjectRootEx<CComMultiThreadModel>, IToySink {
  BEGIN_COM_MAP(BarrierSink)
  COM_INTERFACE_ENTRY(IToySink)
  END_COM_MAP()
  STDMETHOD(Notify)(LONG value, LONG* reply) override {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    *reply = value;
    return S_OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
};

// Calls at once take serving threads; once they are done, the threads beyond
// the floor end after their idle time.
TEST_F(Remote, ServingThreadsBeyondTheFloorEndWhenIdle) {
  ShortTimedServer server("ZEK_TOY_IDLE_THREAD_MS", "50");
  ASSERT_GT(server.pid, 0);
  auto& [echo, pid, before] = server;
  CComObject<BarrierSink>* sink = nullptr;
  ASSERT_EQ(CComObject<BarrierSink>::CreateInstance(&sink), S_OK);
  CComPtr<IToySink> keep(sink);
  ASSERT_EQ(echo->Advise(sink), S_OK);
  constexpr int kCalls = 12;
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] {
      LONG reply = 0;
      if (echo->Fire(i, &reply) != S_OK || reply != i) ++failed;
    });
  {
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->arrived == kCalls; });
  }
  EXPECT_GE(ThreadsOf(pid), before + kCalls / 2);  // a serving thread per call in progress
  {
    std::lock_guard lock(sink->mu);
    sink->open = true;
  }
  sink->cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(echo->Advise(nullptr), S_OK);
  // Hangs (and the test is killed by its time-out) if they never end.
  while (ThreadsOf(pid) > before + zek::remote::kPoolThreadFloor)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A thread the transport cannot start fails the call that needed it; the
// process goes on, and calls succeed once threads start again.
TEST_F(Remote, AThreadThatCannotStartFailsTheCallNotTheProcess) {
  zek::remote::FailThreadStartsForTesting(true);
  HRESULT hr = S_OK;
  EXPECT_FALSE(Activate(&hr));
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  zek::remote::FailThreadStartsForTesting(false);
  auto echo = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(echo->Nothing(), S_OK);
}

// A server removes its own socket when it ends; one that starts listening
// removes the sockets of this user's processes that ended without doing so,
// and leaves everything else.
TEST_F(Remote, SocketsOfEndedServersAreRemoved) {
  std::string folder;
  ASSERT_EQ(zek::ipc::EndpointFolder(&folder), 0);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  std::string stale = folder + "/" + std::to_string(dead) + ".sock";
  {
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Listen(stale, &s), 0);
  }  // closed: the file stays, as a crashed server leaves it
  std::string file = folder + "/4194305.sock";  // above any pid: never a live one
  close(creat(file.c_str(), 0600));
  std::string live = folder + "/" + std::to_string(getppid()) + ".sock";
  zek::ipc::Socket liveListener;
  ASSERT_EQ(zek::ipc::Listen(live, &liveListener), 0);

  auto echo = Activate();
  ASSERT_TRUE(echo);
  LONG pid = 0;
  ASSERT_EQ(echo->Pid(&pid), S_OK);
  std::string own = folder + "/" + std::to_string(pid) + ".sock";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(own));
  echo.Release();
  WaitGone(pid);  // it ends by itself after its last client
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace

// A frame whose bytes come in parts stays the frame that was sent, however the
// memory of frames served meanwhile is kept for reuse.
TEST_F(Remote, AFrameInPartsIsTakenWholeWhileAnotherIsServed) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    RawPeer peer(ToySocket(*dir_ + "/run"));
    auto frame = [](uint32_t id, size_t size) {
      WireWriter w;
      PutHeader(w, 5, id);
      w.Put(CLSID_ZekToyRemote);
      w.Put(IID_IClassFactory);
      std::vector<std::byte> bytes(w.bytes().begin(), w.bytes().end());
      bytes.resize(size);
      std::vector<std::byte> out(4);
      for (int i = 0; i < 4; ++i) out[i] = std::byte(size >> (8 * i));
      out.insert(out.end(), bytes.begin(), bytes.end());
      return out;
    };
    // A large frame, served while the first part of a small one arrives.
    std::vector<std::byte> big = frame(100, 64 << 10), small = frame(200, 100);
    std::vector<std::byte> first = big;
    first.insert(first.end(), small.begin(), small.begin() + 24);
    ASSERT_EQ(write(peer.channel->fd(), first.data(), first.size()), ssize_t(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(peer.channel->fd(), small.data() + 24, small.size() - 24), ssize_t(small.size() - 24));
    std::vector<uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(peer.channel->Receive(&peer.reply), FrameStatus::Ok);
      WireReader r(peer.reply);
      uint8_t kind = 0;
      uint32_t id = 0;
      ASSERT_TRUE(r.Get(&kind) && r.Get(&id));
      ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, (std::vector<uint32_t>{100, 200}));
  }
}

// Waits, generously and not as a measure, for `done`: a failure only keeps a
// wait that has no end from hanging the test.
bool EndsWithin20s(const std::atomic<bool>& done) {
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done;
}

// A server stopped (ctrl-Z, a debugger) with its class still published: an
// activation from another process fails by the start time-out, whether its
// connect waits for room in the server's full backlog or its request for the
// class object waits for an answer, and no second server is started beside it.
TEST_F(Remote, AnActivationOfAStoppedServerEndsByTheStartTimeOut) {
  struct Row {
    const char* what;
    bool fillBacklog;
  };
  const Row rows[] = {{"the class object is never answered", false}, {"the backlog is full", true}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string runtime = *dir_ + "/run-stopped-" + std::to_string(n++);
    PrivateRuntime scope(runtime);
    // Its client is another process: this one has no connection to it yet.
    zek::StartedProcess client;
    pid_t server = StartToyClient(runtime + "/client-pid", &client);
    ASSERT_GT(server, 0);
    const std::string socketPath = ToySocket(runtime);
    ASSERT_FALSE(socketPath.empty());
    ASSERT_TRUE(Stop(server));
    std::vector<int> fillers;
    if (row.fillBacklog) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
      for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(fd);
          break;
        }
        fillers.push_back(fd);
      }
      EXPECT_LT(fillers.size(), 1000u) << "the backlog never filled";
    }
    zek::remote::SetServerStartTimeoutForTesting(1000);
    std::atomic<bool> done{false};
    HRESULT hr = S_OK;
    std::thread activation([&] {
      auto echo = Activate(&hr);
      done = true;
    });
    EXPECT_TRUE(EndsWithin20s(done)) << "the activation still waits for the stopped server";
    EXPECT_EQ(ToySocket(runtime), socketPath) << "another server was started";
    for (int fd : fillers) close(fd);
    kill(server, SIGKILL);  // what ends a wait that has no bound
    activation.join();
    zek::remote::SetServerStartTimeoutForTesting(0);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    EndToyClient(client, server);
  }
}

// A client that cannot make a socket for a moment (out of descriptors, buffers
// or memory) while the class's server runs fails that activation and starts
// nothing: a second server beside the running one would take over the class
// and split the clients between the two. Once sockets can be had again, the
// running server is found.
TEST_F(Remote, AClientShortOfSocketsStartsNoSecondServer) {
  const int errors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};
  std::string runtime = *dir_ + "/run-short-of-sockets";
  PrivateRuntime scope(runtime);
  zek::StartedProcess client;
  pid_t server = StartToyClient(runtime + "/client-pid", &client);
  ASSERT_GT(server, 0);
  const std::string socketPath = ToySocket(runtime);
  ASSERT_FALSE(socketPath.empty());
  for (int e : errors) {
    SCOPED_TRACE(strerror(e));
    zek::ipc::FailConnectsForTesting(4, e);  // every look the activation takes
    HRESULT hr = S_OK;
    auto echo = Activate(&hr);
    zek::ipc::FailConnectsForTesting(0, 0);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_FALSE(echo);
    EXPECT_EQ(ToySocket(runtime), socketPath) << "another server was started";
  }
  HRESULT hr = S_OK;
  auto echo = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  LONG pid = 0;
  EXPECT_EQ(echo->Pid(&pid), S_OK);
  EXPECT_EQ(pid, server);
  // Whatever was started meanwhile ends with its idle time; the one that ran
  // is ended with its client.
  echo.Release();
  EndToyClient(client, server);
}

// A running server that takes the activation's connection and then drops it
// (here: it has no room for any frame of a peer, as when its frame budget is
// held by others) has not shown that no server runs: the activation asks it
// again until its time is up, and starts no second server beside it.
TEST_F(Remote, AServerThatDropsTheActivationIsNotTakenForNone) {
  std::string runtime = *dir_ + "/run-dropping";
  PrivateRuntime scope(runtime);
  SetEnvironmentVariableW(u"ZEK_TOY_FRAME_BUDGET", u"1");
  zek::ProcessStart start;
  start.program = ZEK_TOY_REMOTE_PATH;
  start.arguments = {ZEK_TOY_REMOTE_PATH, "-Embedding"};
  start.nullStandardStreams = true;
  zek::StartedProcess server{};
  const bool started = zek::StartProcess(start, &server);
  SetEnvironmentVariableW(u"ZEK_TOY_FRAME_BUDGET", nullptr);  // a second server would have room
  ASSERT_TRUE(started);
  while (ToySocket(runtime).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string socketPath = ToySocket(runtime);
  zek::remote::SetServerStartTimeoutForTesting(1500);
  HRESULT hr = S_OK;
  auto echo = Activate(&hr);
  zek::remote::SetServerStartTimeoutForTesting(0);
  LONG pid = 0;
  if (echo) echo->Pid(&pid);
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(ToySocket(runtime), socketPath) << "another server was started (pid " << pid << ")";
  echo.Release();
  if (pid > 0 && pid != static_cast<LONG>(server.processId)) kill(pid, SIGKILL);
  TerminateProcess(server.process, 9);
  WaitForSingleObject(server.process, INFINITE);
  CloseHandle(server.process);
}

// An activation that fails by the start time-out because the running server
// does not answer it (stopped, or busy with as many of this process's calls
// as it serves at once) fails alone: the objects this process holds on that
// server, and the calls in flight, go on once the server does, and so does a
// later activation, from the same server. (Before, the activation's deadline
// closed the connection they share: every one of them failed with
// RPC_E_DISCONNECTED.)
TEST_F(Remote, ObjectsHeldAcrossAnActivationThatTimesOutStillWork) {
  struct Row {
    const char* what;
    bool stop;
  };
  const Row rows[] = {{"the server is stopped", true}, {"the server is busy with our calls", false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrivateRuntime scope(*dir_ + "/run-held-" + std::to_string(n++));
    auto echo = Activate();
    LONG pid = 0;
    ASSERT_TRUE(echo && echo->Pid(&pid) == S_OK);
    CComObject<BarrierSink>* sink = nullptr;
    ASSERT_EQ(CComObject<BarrierSink>::CreateInstance(&sink), S_OK);
    CComPtr<IToySink> keep(sink);
    ASSERT_EQ(echo->Advise(sink), S_OK);
    // Calls in flight: each holds one of the server's threads for this
    // process until the sink opens.
    const int inFlight = row.stop ? 2 : static_cast<int>(zek::remote::kMaxPeerCallsInService);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < inFlight; ++i)
      callers.emplace_back([&, i] {
        LONG reply = 0;
        if (echo->Fire(i, &reply) != S_OK || reply != i) ++failed;
      });
    {
      std::unique_lock lock(sink->mu);
      sink->cv.wait(lock, [&] { return sink->arrived == inFlight; });
    }
    if (row.stop) {
      ASSERT_TRUE(Stop(pid));
    }
    zek::remote::SetServerStartTimeoutForTesting(1000);
    std::atomic<bool> done{false};
    HRESULT hr = S_OK;
    std::thread activation([&] {
      auto other = Activate(&hr);
      done = true;
    });
    EXPECT_TRUE(EndsWithin20s(done)) << "the activation still waits";
    if (!done) kill(pid, SIGKILL);  // what ends a wait that has no bound
    activation.join();
    zek::remote::SetServerStartTimeoutForTesting(0);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    if (row.stop) kill(pid, SIGCONT);
    {
      std::lock_guard lock(sink->mu);
      sink->open = true;
    }
    sink->cv.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0) << "calls in flight failed with the activation";
    LONG again = 0;
    EXPECT_EQ(echo->Pid(&again), S_OK) << "the object held across the activation";
    EXPECT_EQ(again, pid);
    auto later = Activate(&hr);
    EXPECT_EQ(hr, S_OK);
    LONG laterPid = 0;
    if (later) {
      EXPECT_EQ(later->Pid(&laterPid), S_OK);
    }
    EXPECT_EQ(laterPid, pid) << "a second server was started";
    echo->Advise(nullptr);
    later.Release();
    echo.Release();
    WaitGone(pid);  // the server ends once its objects are let go
  }
}

// A request larger than the socket holds, made by a client's own thread while
// the server is busy with this process's calls (it reads no more of them) or
// stopped, waits for the server to take it, as its reply would: neither it nor
// the calls and objects held meanwhile fail by the send deadline. (Before, the
// send deadline closed the connection they all share: every one of them failed
// with RPC_E_DISCONNECTED.)
TEST_F(Remote, ALargeRequestToABusyOrStoppedServerWaitsAndCutsNoOtherCall) {
  struct Row {
    const char* what;
    bool stop;
  };
  const Row rows[] = {{"the server is stopped", true}, {"the server is busy with our calls", false}};
  // A short send deadline, so the wait below outlasts it.
  zek::remote::TransportLimits limits;
  limits.frameDeadlineMs = 500;
  zek::remote::SetTransportLimitsForTesting(limits);
  std::vector<LONG> values(2u << 20, 7);  // 8 MiB: far more than a socket holds
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrivateRuntime scope(*dir_ + "/run-large-" + std::to_string(n++));
    auto echo = Activate();
    LONG pid = 0;
    ASSERT_TRUE(echo && echo->Pid(&pid) == S_OK);
    CComObject<BarrierSink>* sink = nullptr;
    ASSERT_EQ(CComObject<BarrierSink>::CreateInstance(&sink), S_OK);
    CComPtr<IToySink> keep(sink);
    ASSERT_EQ(echo->Advise(sink), S_OK);
    const int inFlight = row.stop ? 2 : static_cast<int>(zek::remote::kMaxPeerCallsInService);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < inFlight; ++i)
      callers.emplace_back([&, i] {
        LONG reply = 0;
        if (echo->Fire(i, &reply) != S_OK || reply != i) ++failed;
      });
    {
      std::unique_lock lock(sink->mu);
      sink->cv.wait(lock, [&] { return sink->arrived == inFlight; });
    }
    if (row.stop) {
      ASSERT_TRUE(Stop(pid));
    }
    HRESULT large = E_FAIL;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      BYTE buf[1];
      ULONG used = 0;
      large = echo->Fill(static_cast<ULONG>(values.size()), values.data(), 0, buf, &used);
      done = true;
    });
    // Past the send deadline several times over (a wait, not a measure).
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * limits.frameDeadlineMs));
    if (row.stop) kill(pid, SIGCONT);
    {
      std::lock_guard lock(sink->mu);
      sink->open = true;
    }
    sink->cv.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_TRUE(EndsWithin20s(done)) << "the large request still waits";
    if (!done) kill(pid, SIGKILL);
    sender.join();
    EXPECT_EQ(large, S_OK) << "the large request";
    EXPECT_EQ(failed.load(), 0) << "calls in flight failed with the large request";
    LONG again = 0;
    EXPECT_EQ(echo->Pid(&again), S_OK) << "the object held across the large request";
    EXPECT_EQ(again, pid);
    echo->Advise(nullptr);
    echo.Release();
    WaitGone(pid);
  }
  zek::remote::SetTransportLimitsForTesting(zek::remote::TransportLimits{});
}

// A fake server, published under the toy class, that answers the class
// object only after the activation has given up: the late answer's reference
// is given back (a Release of that object), and the same connection carries
// the next activation. (Before, the deadline closed the connection: the late
// answer found it gone.)
TEST_F(Remote, ALateClassObjectIsGivenBackAndItsConnectionServesOn) {
  PrivateRuntime scope(*dir_ + "/run-late");
  std::string folder;
  ASSERT_EQ(zek::ipc::EndpointFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(folder + "/fake.sock", &listener), 0);
  ASSERT_EQ(symlink("fake.sock", (folder + "/" + zek::Utf16ToUtf8(zek::GuidToString(CLSID_ZekToyRemote))).c_str()), 0);

  std::atomic<bool> givenUp{false};
  std::vector<std::string> seen;  // what the fake server read
  std::thread fake([&] {
    zek::ipc::Socket s;
    if (zek::ipc::Accept(listener, &s) != 0) return;
    zek::ipc::FrameChannel channel(std::move(s));
    std::vector<std::byte> frame;
    // Reads one frame (5 s at most: the old code closed the connection).
    auto next = [&](uint8_t* kind, uint32_t* id, uint64_t* cause, WireReader* body) {
      if (channel.Receive(&frame, 5000) != FrameStatus::Ok) return false;
      *body = WireReader(frame);
      return body->Get(kind) && body->Get(id) && body->Get(cause);
    };
    auto answer = [&](uint32_t id, uint64_t cause, uint64_t object) {
      WireWriter w;
      PutHeader(w, 2, id, cause);
      w.Put(S_OK);
      w.Put(uint8_t{1});
      w.Put(object);
      w.Put(IID_IClassFactory);
      return channel.Send(w.bytes()) == FrameStatus::Ok;
    };
    uint8_t kind = 0;
    uint32_t id = 0, count = 0;
    uint64_t cause = 0, object = 0;
    WireReader body;
    // Two class objects handed out (the first once the activation has given
    // up) and two given back, in whatever order they cross.
    int gets = 0, releases = 0;
    while (releases < 2) {
      if (!next(&kind, &id, &cause, &body)) return;
      if (kind == 5 && gets < 2) {
        seen.push_back("get");
        if (++gets == 1) {
          while (!givenUp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!answer(id, cause, 40 + gets)) return;
      } else if (kind == 3 && body.Get(&object) && body.Get(&count)) {
        ++releases;
        seen.push_back("release " + std::to_string(object) + " x" + std::to_string(count));
      } else {
        return;
      }
    }
  });

  zek::remote::SetServerStartTimeoutForTesting(500);
  IClassFactory* factory = nullptr;
  EXPECT_EQ(CoGetClassObject(CLSID_ZekToyRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            CO_E_SERVER_EXEC_FAILURE);
  givenUp = true;
  zek::remote::SetServerStartTimeoutForTesting(5000);  // ample for an answer given at once
  HRESULT hr = CoGetClassObject(CLSID_ZekToyRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  zek::remote::SetServerStartTimeoutForTesting(0);
  EXPECT_EQ(hr, S_OK);
  if (factory) factory->Release();
  fake.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"get", "get", "release 41 x1", "release 42 x1"}));
}

// A server that, while serving its client's call, calls another server
// (its peer, started from another runtime folder) that is stopped: that call
// fails by the call deadline, the peer is dropped, and the server serves this
// client and others on.
TEST_F(Remote, AServerServingACallFailsItsCallIntoAStoppedServerByTheDeadline) {
  std::string peerRuntime = *dir_ + "/run-peer";
  fs::create_directories(peerRuntime);
  chmod(peerRuntime.c_str(), 0700);
  PrivateRuntime scope(*dir_ + "/run-middle");
  setenv("ZEK_TOY_PEER_RUNTIME", peerRuntime.c_str(), 1);
  ShortTimedServer middle("ZEK_TOY_CALL_DEADLINE_MS", "1000");
  unsetenv("ZEK_TOY_PEER_RUNTIME");
  ASSERT_GT(middle.pid, 0);
  LONG peer = 0;
  ASSERT_EQ(middle.echo->PeerPid(&peer), S_OK);
  ASSERT_GT(peer, 0);
  ASSERT_NE(peer, middle.pid);
  ASSERT_TRUE(Stop(peer));

  std::atomic<bool> done{false};
  HRESULT hr = S_OK;
  std::thread caller([&] {
    LONG pid = 0;
    hr = middle.echo->PeerPid(&pid);
    done = true;
  });
  EXPECT_TRUE(EndsWithin20s(done)) << "the server's call into the stopped one still waits";
  kill(peer, SIGKILL);  // what ends a wait that has no bound
  caller.join();
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  // The server serves on: this client, and another process.
  LONG pid = 0;
  EXPECT_EQ(middle.echo->Pid(&pid), S_OK);
  EXPECT_EQ(pid, middle.pid);
  EXPECT_EQ(RunToy({"--client-once"}), 0);
  WaitGone(peer);
}

// Calls queued for a process that answers them at its own pace (a viewer's
// sink taking its time over each event): past the queue's bound the oldest
// waiting ones are shed, counted, and the connection stays; the newest is made.
// A process that answered none within the call deadline is dropped.
TEST_F(Remote, ABurstOfQueuedCallsToASlowReaderShedsTheOldestAndKeepsThePeer) {
  auto echo = Activate();
  ASSERT_TRUE(echo);
  constexpr int kCalls = 3000;
  std::atomic<int> made{0}, failed{0}, last{-1};
  const uint64_t shedBefore = zek::remote::ShedQueuedCallCount();
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    HRESULT hr = zek::remote::CallInOrder(echo, [&, i, echo = echo]() -> HRESULT {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the peer reads slowly
      HRESULT answer = echo->Nothing();
      ++(SUCCEEDED(answer) ? made : failed);
      last = i;
      return answer;
    });
    if (hr != S_OK) ++refused;
  }
  EXPECT_EQ(refused, 0) << "the reading peer's calls were refused";
  // Every call is made or shed (a hang here is the test's time-out).
  while (made + failed + int(zek::remote::ShedQueuedCallCount() - shedBefore) < kCalls)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(zek::remote::ShedQueuedCallCount() - shedBefore, 0u) << "the burst never filled the queue";
  EXPECT_EQ(last.load(), kCalls - 1) << "the newest call was not the last made";
  EXPECT_FALSE(zek::remote::IsDisconnected(echo));
  EXPECT_EQ(echo->Nothing(), S_OK);

  // A peer that answers nothing: once its queue is full and none of it was
  // answered within the call deadline, it goes.
  PrivateRuntime runtime(*dir_ + "/run-burst");
  ShortTimedServer server("ZEK_TOY_CALL_DEADLINE_MS", "30000");
  ASSERT_GT(server.pid, 0);
  zek::remote::TransportLimits limits;
  limits.callDeadlineMs = 300;
  zek::remote::SetTransportLimitsForTesting(limits);
  ASSERT_TRUE(Stop(server.pid));
  IToyEcho* stopped = server.echo;
  HRESULT hr = S_OK;
  for (int i = 0; hr == S_OK; ++i) {
    hr = zek::remote::CallInOrder(stopped, [stopped]() { return stopped->Nothing(); });
    if (i > int(zek::remote::kMaxQueuedCalls)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  zek::remote::SetTransportLimitsForTesting(zek::remote::TransportLimits{});
  kill(server.pid, SIGKILL);
  WaitGone(server.pid);
}

// A client killed while it starts the server (the server still coming up)
// leaves that start to the client that waited for it: the waiting client is
// served by the server the killed one started, and no second one is started.
TEST_F(Remote, AClientKilledWhileStartingTheServerLeavesItsStartToTheOthers) {
  PrivateRuntime runtime(*dir_ + "/run-killed-start");
  // The program, slow to come up: it notes its start, then becomes the toy server.
  const std::string program = *dir_ + "/slow-toy.sh", starts = *dir_ + "/slow-toy-starts";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho $$ >> '" << starts << "'\nsleep 1\nexec '" << ZEK_TOY_REMOTE_PATH << "' \"$@\"\n";
  }
  chmod(program.c_str(), 0700);
  zek::Registrar registrar;
  registrar.AddReplacement(u"SERVER", zek::Utf8ToUtf16(program).c_str());
  ASSERT_EQ(registrar.StringRegister(
                u"HKCR { NoRemove CLSID { {6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0611} { LocalServer32 = s '%SERVER%' } } }"),
            S_OK);
  auto lines = [&] {
    std::ifstream in(starts);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  };
  zek::StartedProcess client{};
  zek::ProcessStart start;
  start.program = ZEK_TOY_REMOTE_PATH;
  start.arguments = {ZEK_TOY_REMOTE_PATH, "--client", *dir_ + "/killed-client-pid"};
  ASSERT_TRUE(zek::StartProcess(start, &client));
  for (int i = 0; i < 4000 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (lines().empty()) {
    TerminateProcess(client.process, 9);
    WaitForSingleObject(client.process, INFINITE);
    CloseHandle(client.process);
    RunToy({"/RegServer"});
    FAIL() << "the killed client never started the program";
  }
  zek::remote::SetServerStartTimeoutForTesting(20000);
  HRESULT hr = E_FAIL;
  LONG pid = 0;
  std::thread waiter([&] {
    auto echo = Activate(&hr);
    if (echo) hr = echo->Pid(&pid);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for the start by then
  TerminateProcess(client.process, 9);
  WaitForSingleObject(client.process, INFINITE);
  CloseHandle(client.process);
  waiter.join();
  zek::remote::SetServerStartTimeoutForTesting(0);
  const std::vector<pid_t> started = lines();
  EXPECT_EQ(hr, S_OK);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.size(), 1u) << "a second server was started beside the one under way";
  EXPECT_EQ(pid, started.front()) << "the waiting client was not served by the server under way";
  for (pid_t p : started) {
    kill(p, SIGKILL);
    WaitGone(p);
  }
  EXPECT_EQ(RunToy({"/RegServer"}), 0);
}
