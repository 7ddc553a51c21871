// Report distribution client: one connection to a report distributor for the
// process, made on a connect thread per attempt and handed to every calling
// thread through the Global Interface Table.
#include <Haskett/Haskett.h>

#include <Pennock/Pennock.h>
#include <RptDistributor.h>
#include <druvelle/druvelle.h>
#include <objbase.h>
#include <oleauto.h>
#include <rptdistributor/client.h>
#include <windows.h>
#include <win32/message.h>
#include <win32/text.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Seven texts of 256 bytes make 1792, and four 32-bit numbers add 16. Callers fill this struct
// directly, so a new or resized field breaks the ones already built.
static_assert(sizeof(RptDistributorMetadata) == 1808, "the record's layout is fixed");

namespace {

// Marks "nothing registered" wherever a cookie is kept, so that a revoke is tried only for a real
// registration.
constexpr DWORD kNoCookie = static_cast<DWORD>(-1);
constexpr DWORD kClassContext = 21;  // in-process, local or remote server

std::mutex g_stateLock;  // held by the calls for their whole run
// Taken while g_stateLock may be held, so nothing that runs under it may ask for g_stateLock.
std::mutex g_traceLock;  // held around every trace line
// Atomic because connect threads count themselves down without holding a lock.
std::atomic<int> g_liveThreads{0};

// What the calls share. A non-empty connected goes together with a registered cookie; Connect sets
// both and DropConnection clears both. init may be true while configured is false: the settings
// were read and name no server.
struct State {
  bool init = false;
  bool configured = false;
  // In the order of the settings, which is the order in which Connect tries them.
  std::vector<std::u16string> hosts;
  std::u16string connected;
  IGlobalInterfaceTable* git = nullptr;
  DWORD cookie = kNoCookie;
  std::u16string client;
  // INFINITE means that Connect waits for each attempt as long as it takes.
  DWORD timeout = INFINITE;
  // This flag and the next record which settings modules were started here, so that term leaves
  // alone those the process had already started.
  bool cfByUs = false;
  bool pcfByUs = false;
  // True when our CoInitializeEx was counted and needs a matching CoUninitialize.
  bool comHeld = false;
} g;

std::string U8(const std::u16string& s) { return zek::Utf16ToUtf8(s); }

// The system's text for a code, without its line end; "" when it has none.
std::string SysText(DWORD code) {
  WCHAR buf[256];
  // The system's %1 marks are left as they are, since there are no values to put in. A failure, a
  // text too long for the buffer included, returns 0 and so ends as "".
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 256,
                             nullptr);
  std::u16string text(buf, n);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
  return zek::Utf16ToUtf8(text);
}

// Every line under the trace lock, in a pool of its own.
struct TraceScope {
  // The lock is declared first and the destructor's body runs before members are destroyed, so the
  // pool is created and destroyed with the lock held.
  std::lock_guard<std::mutex> lock{g_traceLock};
  void* pool = zekstd_create_autorel_pool();
  ~TraceScope() { zekstd_destroy_autorel_pool(pool); }
};

// The arguments are evaluated inside the scope, with the trace lock held. The lock is not
// recursive, so an argument must not call anything that traces, or the thread would block itself.
// The do/while makes each macro one statement, so it can follow an if without braces.
#define HTRACE(level, ...)                          \
  do {                                              \
    TraceScope scope_;                              \
    tr_trace(__FILE__, __LINE__, level, __VA_ARGS__); \
  } while (0)
#define HWARN(...)                                    \
  do {                                                \
    TraceScope scope_;                                \
    tr_warning(__FILE__, __LINE__, 102, __VA_ARGS__); \
  } while (0)
#define HERRM(tag, module, ...)                                   \
  do {                                                            \
    TraceScope scope_;                                            \
    tr_error(__FILE__, __LINE__, 200, tag, module, __VA_ARGS__);  \
  } while (0)
#define HERR(tag, ...) HERRM(tag, "Haskett", __VA_ARGS__)

// ---------------------------------------------------------------------------
// Connecting.

// One connection attempt, shared by the caller and its connect thread; the last
// one to let go closes the events.
struct ConnectArg {
  // A copy, since an abandoned thread may outlive the host list it was taken from.
  std::u16string host;
  DWORD timeout = INFINITE;
  // Set by the thread when its attempt is over, whether it worked or not; the caller waits on it.
  HANDLE finish = nullptr;
  // The opposite direction: set by the caller when the thread may give up its registration and its
  // interface.
  HANDLE release = nullptr;
  // The thread's own registration, not the one kept in the shared state. The caller reads this and
  // result only after finish was set, so they need no lock.
  DWORD cookie = kNoCookie;
  int result = -1;
  ~ConnectArg() {
    if (finish) ::CloseHandle(finish);
    if (release) ::CloseHandle(release);
  }
};

DWORD WINAPI ConnectThread(void* param) {
  // Takes over the reference the caller put on the heap, then frees the holder. From here the
  // thread keeps the events alive by itself, even if the caller has moved on.
  std::shared_ptr<ConnectArg> arg = std::move(*static_cast<std::shared_ptr<ConnectArg>*>(param));
  delete static_cast<std::shared_ptr<ConnectArg>*>(param);
  std::string host = U8(arg->host);
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, for a thread that had already entered COM, counts as success too and also needs the
  // closing CoUninitialize.
  bool com = SUCCEEDED(hr);
  IRptDistributorServer* itf = nullptr;
  IGlobalInterfaceTable* git = nullptr;
  if (!com) {
    HERR("INIT COM ERR", "(connect_rptdistributor_server) Failed (0x%x, %s) to Initialize the COM Library.",
         static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str());
  } else {
    // INFINITE is passed as 0, which leaves the limit of the connect itself to the configured
    // setting.
    zek::rptdistributor::SetConnectTimeoutForThisThread(arg->timeout == INFINITE ? 0 : arg->timeout);
    COSERVERINFO info{0, arg->host.data(), nullptr, 0};
    MULTI_QI qi{&__uuidof(IRptDistributorServer), nullptr, S_OK};
    hr = ::CoCreateInstanceEx(__uuidof(RptDistributorServer), nullptr, kClassContext, &info, 1, &qi);
    // The call as a whole and the single interface each have a result, so the second is looked at
    // once the first is good.
    if (SUCCEEDED(hr)) hr = qi.hr;
    if (FAILED(hr)) {
      if (qi.pItf) qi.pItf->Release();
      HERR("CONNECT ERR",
           "(connect_rptdistributor_server) Failed (0x%x, %s) to Create (Connect) an Instance of the Report "
           "Distributor Server on '%s'.",
           static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str(), host.c_str());
    } else {
      itf = static_cast<IRptDistributorServer*>(qi.pItf);
      DWORD cookie = kNoCookie;
      hr = ::CoCreateInstance(__uuidof(StdGlobalInterfaceTable), nullptr, CLSCTX_INPROC_SERVER,
                              __uuidof(IGlobalInterfaceTable), reinterpret_cast<void**>(&git));
      // An interface pointer belongs to the apartment that obtained it. The table is what lets
      // another thread get a usable pointer from the cookie.
      if (SUCCEEDED(hr)) hr = git->RegisterInterfaceInGlobal(itf, __uuidof(IRptDistributorServer), &cookie);
      if (FAILED(hr)) {
        HERR("REGISTER INTERFACE ERR",
             "(connect_rptdistributor_server) Failed (0x%x, %s) to Register the Interface of the Report Distributor "
             "Server (connected on '%s') to the Global Interface Table",
             static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str(), host.c_str());
      } else {
        // Cookie and result are set together and before finish is signalled, so a caller that sees
        // result 0 also has a valid cookie.
        arg->cookie = cookie;
        arg->result = 0;
      }
    }
  }
  ::SetEvent(arg->finish);
  // The caller lets go once it has its own cookie, or when it gave up on us.
  ::WaitForSingleObject(arg->release, INFINITE);
  // Undone in reverse: the registration goes first, then the table and the server, and COM last,
  // because interfaces have to be released before the apartment is left.
  if (arg->cookie != kNoCookie && git) git->RevokeInterfaceFromGlobal(arg->cookie);
  if (git) git->Release();
  if (itf) itf->Release();
  if (com) ::CoUninitialize();
  // Dropped before the count goes down, so once the count is back at 0 no connect thread still
  // holds an attempt or its events.
  arg.reset();
  --g_liveThreads;
  return 0;
}

// Forgets the current server but keeps the host list and the table, so the next Connect starts
// again from the first host.
void DropConnection() {
  if (g.cookie != kNoCookie && g.git) g.git->RevokeInterfaceFromGlobal(g.cookie);
  g.cookie = kNoCookie;
  g.connected.clear();
}

int Connect() {
  HTRACE(101, "connect() is called to try to connect to the report distributor server.");
  // Only the note of an earlier success is tested; the server is not called. A link that has died
  // is noticed later, when InterfaceFor or the AreYouAlive call fails and drops the connection.
  if (!g.connected.empty()) {
    HTRACE(101,
           "(connect) This Report Distributor Server Library module is currently connected to the Report Distributor "
           "Server on '%s'.",
           U8(g.connected).c_str());
    return 0;
  }
  // One attempt after the other, each with a new thread and new events; the first host that works
  // ends the loop. Callers hold g_stateLock and have made sure that g.git exists.
  for (const auto& host16 : g.hosts) {
    std::string host = U8(host16);
    auto arg = std::make_shared<ConnectArg>();
    arg->host = host16;
    arg->timeout = g.timeout;
    // Auto-reset and initially unset. A signal stays until one wait takes it, so it does not
    // matter whether the signal or the wait comes first.
    arg->finish = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    arg->release = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // If just one of the two was created, the destructor of arg closes it.
    if (arg->finish == nullptr || arg->release == nullptr) {
      HERR("CREATE THREAD ERR",
           "(connect) ERROR: Failed to create the finish/release event handle to Connect to the Report Distributor "
           "Server on '%s'. ",
           host.c_str());
      continue;
    }
    // The thread needs a reference of its own: arg goes out of scope with this round of the loop,
    // which after a timeout is before the thread ends.
    auto* param = new (std::nothrow) std::shared_ptr<ConnectArg>(arg);
    if (param == nullptr) {
      HERR("CREATE THREAD ERR",
           "(connect) ERROR: Failed to Allocate memory for the thread argument to Connect to the Report Distributor "
           "Server on '%s'. ",
           host.c_str());
      continue;
    }
    DWORD tid = 0;
    // Counted before the thread exists. Counting afterwards would let a quick thread subtract
    // first and show -1.
    ++g_liveThreads;
    HANDLE thread = ::CreateThread(nullptr, 0, ConnectThread, param, 0, &tid);
    if (thread == nullptr) {
      --g_liveThreads;
      delete param;
      DWORD e = ::GetLastError();
      HERR("CREATE THREAD ERR",
           "(connect) ERROR: Failed (%d, %s) to Create a Thread to Connect to the Report Distributor Server on '%s'.  "
           "Will try connecting to the next host (if any) on the list.",
           static_cast<int>(e), SysText(e).c_str(), host.c_str());
      continue;
    }
    ::CloseHandle(thread);  // the thread winds itself down
    HTRACE(100,
           "(connect) A Thread (ID = %d) is Created to Connect to the Report Distributor Server on '%s'.  Waiting for "
           "the thread to Signal ...",
           static_cast<int>(tid), host.c_str());
    // Anything but a signal gives up on this host. The thread cannot be stopped, so it is released
    // in advance: when its attempt ends at last, its wait returns at once and it cleans up. Its
    // result is not looked at, even if it did connect.
    if (::WaitForSingleObject(arg->finish, g.timeout) != WAIT_OBJECT_0) {
      HERR("CONNECT ERR",
           "(connect) Timed out after %u ms waiting for the thread (ID: %d) to Connect to the Report Distributor "
           "Server on '%s'.  Will try connecting to the next host (if any) on the list.",
           static_cast<unsigned>(g.timeout), static_cast<int>(tid), host.c_str());
      ::SetEvent(arg->release);  // abandoned: it revokes and frees its own part when it ends
      continue;
    }
    if (arg->result != 0) {
      HERR("CONNECT ERR",
           "(connect) Failed to Connect to the Report Distributor Server on '%s' in the created thread (ID: %d).  "
           "Will try connecting to the next host (if any) on the list.",
           host.c_str(), static_cast<int>(tid));
      ::SetEvent(arg->release);
      continue;
    }
    HTRACE(100, "(connect) The created thread (ID: %d) has Connected to the Report Distributor Server on '%s'.",
           static_cast<int>(tid), host.c_str());
    // The thread's registration ends with the thread. So the caller fetches the interface while
    // the thread is still waiting, and registers it again under a cookie that lasts.
    IRptDistributorServer* itf = nullptr;
    HRESULT hr = g.git->GetInterfaceFromGlobal(arg->cookie, __uuidof(IRptDistributorServer),
                                               reinterpret_cast<void**>(&itf));
    if (FAILED(hr)) {
      HERR("GET INTERFACE ERR",
           "(connect) Failed (0x%x, %s) to Get the Interface pointer of the Report Distributor Server (connected on "
           "'%s') from the Global Interface Table.  Will try connecting to the next host (if any) on the list.",
           static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str(), host.c_str());
      ::SetEvent(arg->release);
      continue;
    }
    hr = g.git->RegisterInterfaceInGlobal(itf, __uuidof(IRptDistributorServer), &g.cookie);
    if (FAILED(hr)) {
      HERR("REGISTER INTERFACE ERR",
           "(connect) Failed (0x%x, %s) to Register the Retrieved interface pointer of the Report Distributor Server "
           "(connected on '%s') to the Global Interface Table.  Will try connecting to the next host (if any) on the "
           "list.",
           static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str(), host.c_str());
      // Reset in case the failed call wrote to it, so that nothing tries to revoke it later.
      g.cookie = kNoCookie;
      itf->Release();
      ::SetEvent(arg->release);
      continue;
    }
    // The table holds its own reference, so this one is not needed to keep the connection.
    itf->Release();
    HTRACE(102, "(connect) Successfully connected to the Report Distributor Server on '%s'.", host.c_str());
    // Set last, since a non-empty name is what tells later calls to skip connecting.
    g.connected = host16;
    ::SetEvent(arg->release);
    return 0;
  }
  HERR("CONNECT ERR",
       "(connect) Failed to Connect to the Report Distributor Server on any one of the Configured hosts (count: %d).",
       static_cast<int>(g.hosts.size()));
  return -1;
}

// Two rounds, 300 ms apart.
bool ConnectTwice(const char* warnWho) {
  // The pause follows each failed round, the second one too. With three silent hosts and a limit
  // of 2000 ms, a round takes 6 s and the whole call about 12.6 s, with g_stateLock held and other
  // callers waiting.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Connect() == 0) return true;
    // Only init passes a name here; the other callers pass null and log one error of their own.
    if (warnWho) HWARN("(%s) Failed to connect to the Report Distributor Server.  Will retry again later.", warnWho);
    ::Sleep(300);
  }
  return false;
}

// Fills the host list. Returns 0 when there are servers, RPTDIST_NOT_CONFIGURED when the settings
// list none, and -1 when they cannot be read.
int ReadConfig() {
  HTRACE(101, "read_config() is called to read configurations.");
  // A module that is already running belongs to someone else in the process and is not marked as
  // ours.
  if (!cf_is_init()) {
    if (cf_init() != 0) {
      HERR("INIT CF ERR", "Failed to Initialize CF Module.");
      return -1;
    }
    g.cfByUs = true;
  }
  if (!pcf_is_init()) {
    if (pcf_init() != 0) {
      HERR("INIT PCF ERR", "Failed to Initialize PCF Module.");
      return -1;
    }
    g.pcfByUs = true;
  }
  pcf_server_list list;
  if (pcf_get_list_of_rptdistributor_servers(&list) != 0) {
    HERR("GET CONFIG ERR", "Failed to Get List of Report Distributor Server Names.");
    // Stopped in the reverse order of starting, and only if started here.
    if (g.pcfByUs) pcf_term();
    if (g.cfByUs) cf_term();
    g.pcfByUs = g.cfByUs = false;
    return -1;
  }
  g.hosts.clear();
  int n = pcf_get_number_of_servers_from_list(&list);
  if (n == 0) {
    HTRACE(102, "(read_config) Report Distributor Server is NOT configured to Run.");
    // An empty list still counts as initialized, so later calls answer "not configured" rather
    // than "not initialized".
    g.configured = false;
    g.init = true;
    HTRACE(101, "(read_config) The Report Distributor Server Library module is Initialized.");
    pcf_free_server_list(&list);
    return RPTDIST_NOT_CONFIGURED;
  }
  g.configured = true;
  for (int i = 0; i < n; ++i) {
    char name[256], host[256];
    // An entry that cannot be resolved is left out, so there may be fewer hosts than n. If none is
    // left, the module stays configured and each Connect fails with a count of 0.
    if (pcf_get_server_name_from_list(&list, i, name, sizeof name) != 0) {
      HWARN("(read_config) Failed to get report distributor server name at index: %d from the returned list.  This "
            "index will be ignored.",
            i);
      continue;
    }
    if (pcf_get_host_name_from_server_name(name, host, sizeof host) != 0) {
      HWARN("(read_config) Failed to get host name from the retrieved server name: %s.  This server name will be "
            "ignored.",
            name);
      continue;
    }
    g.hosts.push_back(zek::Utf8ToUtf16(host));
  }
  pcf_free_server_list(&list);
  for (size_t i = 0; i < g.hosts.size(); ++i)
    HTRACE(102, "(read_config) Server Host Name #%d: %s", static_cast<int>(i + 1), U8(g.hosts[i]).c_str());
  return 0;
}

// Does nothing when COM was not entered by init. Clearing the flag keeps a second call from
// leaving COM twice.
void UndoCom() {
  if (g.comHeld) ::CoUninitialize();
  g.comHeld = false;
}

// The interface for this thread; null (and the connection dropped) on failure.
IRptDistributorServer* InterfaceFor(const char* who, const char* trailer) {
  IRptDistributorServer* itf = nullptr;
  // The cookie is turned into a pointer valid on the calling thread, which need not be the thread
  // that connected. The caller has to release it. Without a table the call is treated as a failure
  // like any other.
  HRESULT hr = g.git ? g.git->GetInterfaceFromGlobal(g.cookie, __uuidof(IRptDistributorServer),
                                                     reinterpret_cast<void**>(&itf))
                     : E_UNEXPECTED;
  if (FAILED(hr)) {
    HERR("GET INTERFACE ERR",
         "(%s) Failed (0x%x, %s) to Get the Interface pointer of the Report Distributor Server (connected on '%s') "
         "from the Global Interface Table.%s",
         who, static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str(), U8(g.connected).c_str(), trailer);
    // Dropped only after the message, which still prints the name of the connected host.
    DropConnection();
    return nullptr;
  }
  return itf;
}

// ---------------------------------------------------------------------------
// Report calls.

struct Kind {
  // What differs between the three report calls: the texts and the method. Submit does the rest,
  // so a change to the checks or to the order of steps applies to all three.
  const char* fn;
  const char* tag;
  // May be null, in which case the line is not traced.
  const char* extraTrace;
  // The texts from here on are used as printf formats. This one gets the client's name and the
  // size.
  const char* aboutToCall;
  // Gets eight values in this order: process, user, user id, study id, patient id, report id,
  // client, destination.
  const char* metadata;
  const char* success;
  // This text and the two after it each get the result as a number and its system text.
  const char* invalid;
  const char* outOfMemory;
  const char* other;
  // The three methods share this signature, so one call through the member pointer serves them
  // all.
  HRESULT (STDMETHODCALLTYPE IRptDistributorServer::*method)(BSTR, BSTR, BSTR, LONG, LONG, LONG, LONG, BSTR, BSTR,
                                                            BSTR, BSTR, BSTR, ULONG, BYTE*);
};

// Log texts are kept letter by letter, odd spellings included. When one is edited, its % marks
// must stay in step with the arguments in Submit.
const Kind kExport = {
    "rptdistributorserver_export_report",
    "Sumbit Export Report ERR",
    nullptr,
    "rptdistributorserver_export_report() about to call ExportReport withClientName %s, datasize %u",
    "Export Metadata contains: \nProcessName %s, UserName %s, UserID %d, StudyID %d, PatientID %d, ReportID %u, "
    "ClientName %s, Export Destination %s.",
    "(rptdistributorserver_export_report) An Export Report Job has been successfully submittedto the Report "
    "Distributor Server.",
    "(rptdistributorserver_export_report) recived invalid parameters. Failed (0x%x, %s) to call ExportReport() "
    "method of the Report Distributor Server.",
    "(rptdistributorserver_export_report) returns out of memory error. Failed (0x%x, %s) to call ExportReport() "
    "method of the Report Distributor Server. ",
    "(rptdistributorserver_export_report) Failed (0x%x, %s) to call ExportReport() method of the Report Distributor "
    "Server.",
    &IRptDistributorServer::ExportReport,
};

const Kind kPrint = {
    "rptdistributorserver_print_report",
    "Sumbit Print Report ERR",
    "rptdistributorserver_print_report() starting to convert structs",
    "rptdistributorserver_print_report() about to call Print Report withClientName %s, datasize %u",
    "Print Metadata contains: \nProcessName %s, UserName %s, UserID %d, StudyID %d, PatientID %d, ReportID %u, "
    "ClientName %s, Print Destination %s.",
    "(rptdistributorserver_print_report) A Print Report Job has been successfully submittedto the Report Distributor "
    "Server.",
    "(rptdistributorserver_print_report) recived invalid parameters from PrintReport() of the Report Distributor "
    "Server (0x%x, %s)",
    "(rptdistributorserver_print_report) returns out of memory error. Failed (0x%x, %s) to call PrintReport() method "
    "of the Report Distributor Server. ",
    "(rptdistributorserver_print_report) Failed (0x%x, %s) to call PrintReport() method of the Report Distributor "
    "Server.",
    &IRptDistributorServer::PrintReport,
};

const Kind kEmail = {
    "rptdistributorserver_email_report",
    "Sumbit Email Report ERR",
    "rptdistributorserver_email_report() after accessing input strings",
    "rptdistributorserver_email_report() about to call EmailReport withClientName %s, datasize %u ",
    "Email Metadata contains: \nProcessName %s, UserName %s, UserID %d, StudyID %d, PatientID %d, ReportID %u, "
    "ClientName %s, Destination Email %s.",
    "(rptdistributorserver_email_report) An Email Report Job has been successfully submittedto the Report "
    "Distributor Server.",
    "(rptdistributorserver_email_report) recived invalid parameters from EmailReport() of the Report Distributor "
    "Server (0x%x, %s)",
    "(rptdistributorserver_email_report) returns out of memory error. Failed (0x%x, %s) to call EmailReport() method "
    "of the Report Distributor Server. ",
    "(rptdistributorserver_email_report) Failed (0x%x, %s) to call EmailReport() method of the Report Distributor "
    "Server.",
    &IRptDistributorServer::EmailReport,
};

// A record's text: up to its terminator or the end of its field.
std::string Field(const char (&text)[256]) { return std::string(text, strnlen(text, sizeof text)); }

// Owns one BSTR for the length of a call. Copying is ruled out because two owners would free the
// same string. An empty text gives an empty string, not null; null means that the allocation
// failed.
struct Bstr {
  BSTR b = nullptr;
  explicit Bstr(const std::string& utf8) {
    std::u16string w = zek::Utf8ToUtf16(utf8);
    b = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  explicit Bstr(const std::u16string& w) { b = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size())); }
  ~Bstr() { ::SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// Formats are the table's; each is checked against its arguments by the tests' texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
int Submit(const Kind& k, RptDistributorMetadata* record, unsigned size, const void* data) {
  // Held until the call returns, the connecting and the server's answer included, so reports go
  // out one at a time.
  std::lock_guard<std::mutex> lock(g_stateLock);
  // The state is checked before the arguments: a bad record on a module that was never initialized
  // gives RPTDIST_NOT_INITIALIZED.
  if (!g.init) {
    HERR("NOT INIT ERR", "(%s) This Report Distributor Server Library module is NOT initialized.", k.fn);
    return RPTDIST_NOT_INITIALIZED;
  }
  if (!g.configured) {
    HWARN("(%s) The Report Distributor Server is NOT configured to Run.", k.fn);
    return RPTDIST_NOT_CONFIGURED;
  }
  // Ids of 0 and empty texts count as missing. The three options are not tested and may be empty.
  if (size == 0 || data == nullptr || record == nullptr || record->UserID == 0 || record->StudyID == 0 ||
      record->PatientID == 0 || record->ReportID == 0 || record->ProcessName[0] == 0 || record->UserName[0] == 0 ||
      record->ClientName[0] == 0 || record->Destination[0] == 0) {
    HERR(k.tag, "(%s) Invalid NULL parameter passed in.", k.fn);
    return RPTDIST_INVALID_ARGUMENT;
  }
  // Returns at once when a connection is already noted, so the usual call pays nothing for it.
  if (!ConnectTwice(nullptr)) {
    HERR("CONNECT ERR", "(%s) Failed to connect to the Report Distributor Server.", k.fn);
    return RPTDIST_CONNECT_FAILED;
  }
  IRptDistributorServer* itf = InterfaceFor(k.fn, "");
  if (itf == nullptr) return RPTDIST_CONNECT_FAILED;
  // The name given to init, sent as the first argument. The ClientName in the record is a separate
  // value and follows later in the list.
  Bstr client(g.client);
  // The method takes a pointer to writable bytes while the caller's data is const, so it gets a
  // copy from the COM allocator.
  BYTE* copy = static_cast<BYTE*>(::CoTaskMemAlloc(size));
  if (copy == nullptr || client.b == nullptr) {
    ::CoTaskMemFree(copy);
    itf->Release();
    HERRM("MEMORY ALLOC ERR", (std::string(k.fn) + "()").c_str(), "Failed to allocate memory for the context data. ");
    return RPTDIST_INTERNAL_ERROR;
  }
  std::memcpy(copy, data, size);
  if (k.extraTrace) HTRACE(102, k.extraTrace);
  HTRACE(102, k.aboutToCall, U8(g.client).c_str(), size);
  HTRACE(100, k.metadata, Field(record->ProcessName).c_str(), Field(record->UserName).c_str(), record->UserID,
         record->StudyID, record->PatientID, record->ReportID, Field(record->ClientName).c_str(),
         Field(record->Destination).c_str());
  Bstr process(Field(record->ProcessName)), user(Field(record->UserName)), clientName(Field(record->ClientName)),
      destination(Field(record->Destination)), o1(Field(record->Option1)), o2(Field(record->Option2)),
      o3(Field(record->Option3));
  // ReportID is unsigned in the record but travels as a signed LONG: up to 2147483647 it is
  // unchanged, above that it arrives negative, 4294967295 as -1.
  HRESULT hr = (itf->*k.method)(client.b, process.b, user.b, record->UserID, record->StudyID, record->PatientID,
                                static_cast<LONG>(record->ReportID), clientName.b, destination.b, o1.b, o2.b, o3.b,
                                size, copy);
  ::CoTaskMemFree(copy);
  itf->Release();
  std::string text = SysText(static_cast<DWORD>(hr));
  if (SUCCEEDED(hr)) {
    HTRACE(102, k.success);
    return RPTDIST_OK;
  }
  // Only this code has a result of its own. Running out of memory and all other failures return
  // the same internal error and differ just in the logged text.
  if (hr == E_INVALIDARG) {
    HERR(k.tag, k.invalid, static_cast<unsigned>(hr), text.c_str());
    return RPTDIST_INVALID_ARGUMENT;
  }
  HERR(k.tag, hr == E_OUTOFMEMORY ? k.outOfMemory : k.other, static_cast<unsigned>(hr), text.c_str());
  return RPTDIST_INTERNAL_ERROR;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" {

int rptdistributorserver_init(int timeout_ms, const char* client_name) {
  // A second call succeeds but changes nothing: the first client name and timeout stay in force
  // until term.
  if (g.init) {
    HWARN("(rptdistributorserver_init) The Report Distributor Server Library module is already Initialized for %s.",
          U8(g.client).c_str());
    return 0;
  }
  zek::rptdistributor::RegisterClientProvider();
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The thread already runs COM in the multithreaded mode. COM can be used, but this call was not
  // counted, so comHeld stays false and nothing is undone later.
  if (hr == RPC_E_CHANGED_MODE) {
    HTRACE(102, "The Client has Already initialized COM with Multithreaded Threaded mode.");
  } else if (FAILED(hr)) {
    HERR("INIT COM ERR", "Failed (0x%x, %s) to Initialize COM.", static_cast<unsigned>(hr),
         SysText(static_cast<DWORD>(hr)).c_str());
    return RPTDIST_INTERNAL_ERROR;
  } else {
    g.comHeld = true;
  }
  // "Not configured" leaves by this way too: COM is given back and that code is returned, while
  // the module counts as initialized.
  if (int r = ReadConfig(); r != 0) {
    HERR("READ CONFIG ERR", "Failed to Read configurations.");
    UndoCom();
    return r;
  }
  // Has to exist before the first Connect, which uses it without a check.
  hr = ::CoCreateInstance(__uuidof(StdGlobalInterfaceTable), nullptr, CLSCTX_INPROC_SERVER,
                          __uuidof(IGlobalInterfaceTable), reinterpret_cast<void**>(&g.git));
  if (FAILED(hr)) {
    HERR("CREATE GIT ERR", "Failed (0x%x, %s) to create the Global Interface Table.", static_cast<unsigned>(hr),
         SysText(static_cast<DWORD>(hr)).c_str());
    g.git = nullptr;
    UndoCom();
    return RPTDIST_INTERNAL_ERROR;
  }
  HTRACE(100, "(rptdistributorserver_init) The Global Interface Table is Created.");
  // 5000 gives a limit of 5000 ms; 0 and negative values give no limit.
  g.timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : INFINITE;
  // For failures after the table was created: the table is released first, while COM is still up.
  auto undo = [] {
    g.git->Release();
    g.git = nullptr;
    UndoCom();
  };
  if (client_name == nullptr) {
    HERRM("INVALID PARAMETER", "rptdistributorserver_init()", "NULL Client Name cannot be used. ");
    undo();
    return RPTDIST_INVALID_ARGUMENT;
  }
  if (!zek::IsValidUtf8(client_name)) {
    HERR("CONVERT ERR", "Failed (code = %d) to Convert the Input Client Name (%s) to a Wide Character string.", 1113,
         client_name);
    undo();
    return RPTDIST_INTERNAL_ERROR;
  }
  g.client = zek::Utf8ToUtf16(client_name);
  // Set before connecting, because being initialized does not depend on a server being reachable.
  g.init = true;
  HTRACE(101, "(rptdistributorserver_init) The Report Distributor Server Library module is Initialized.");
  g.connected.clear();
  std::lock_guard<std::mutex> lock(g_stateLock);
  // The result is dropped on purpose of the contract: init returns OK without a server, and each
  // later call that needs one tries to connect again.
  ConnectTwice("rptdistributorserver_init");
  return RPTDIST_OK;
}

void rptdistributorserver_term(void) {
  HTRACE(101, "rptdistributorserver_term() is called.");
  if (!g.init) {
    HWARN("(rptdistributorserver_term) The Report Distributor Server Library module is Not Initialized.");
    return;
  }
  // First, since revoking the cookie needs the table that is released next. COM is left only after
  // both, further down.
  DropConnection();
  if (g.git) g.git->Release();
  g.git = nullptr;
  g.hosts.clear();
  // The second module started is the first one stopped.
  if (g.pcfByUs) pcf_term();
  if (g.cfByUs) cf_term();
  g.pcfByUs = g.cfByUs = false;
  UndoCom();
  HTRACE(101, "(rptdistributorserver_term) The Report Distributor Server Library module is Uninitialized successfully.");
  g.init = false;
  g.configured = false;
  g.client.clear();
}

// Also 1 when no server is configured, so it does not say that reports can be sent.
char rptdistributorserver_is_initialized(void) { return g.init ? 1 : 0; }

// Any reason for not reaching the server gives 0; which one it was can only be read in the log.
char rptdistributorserver_is_server_alive(void) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  if (!g.init) {
    HERR("NOT INIT ERR",
         "(rptdistributorserver_is_server_alive) This Report Distributor Server Library module is NOT initialized.  "
         "Assume the server is NOT alive.");
    return 0;
  }
  if (!g.configured) {
    HWARN("(rptdistributorserver_is_server_alive) The Report Distributor Server is NOT configured to Run.  Assume "
          "the server is NOT alive.");
    return 0;
  }
  if (!ConnectTwice(nullptr)) {
    HERR("CONNECT ERR",
         "(rptdistributorserver_is_server_alive) Failed to connect to the Report Distributor Server.  Assume the "
         "server is NOT alive.");
    return 0;
  }
  IRptDistributorServer* itf = InterfaceFor("rptdistributorserver_is_server_alive", "  Assume the server is NOT alive.");
  if (itf == nullptr) return 0;
  // A real call to the server, and so the one check here that can tell a dead link from a noted
  // connection.
  HRESULT hr = itf->AreYouAlive();
  itf->Release();
  if (FAILED(hr)) {
    HERR("AreYouAlive ERR",
         "(rptdistributorserver_is_server_alive) Failed (0x%x, %s) to call AreYouAlive() method of the Report "
         "Distributor Server.  Assume the server is NOT alive.",
         static_cast<unsigned>(hr), SysText(static_cast<DWORD>(hr)).c_str());
    // Forgets the silent server, so the next call goes through the host list from the top and may
    // end up on another host.
    DropConnection();
    return 0;
  }
  HTRACE(102, "(rptdistributorserver_is_server_alive) The Report Distributor Server is Alive.");
  return 1;
}

// Returns constant texts that must not be freed. A code outside the list gives "Unknown Error",
// never null.
const char* rptdistributorserver_get_error_string(int code) {
  switch (code) {
    case RPTDIST_OK:
      return "OK";
    case RPTDIST_NOT_INITIALIZED:
      return "The Report Distributor Server is not initialized.";
    case RPTDIST_NOT_CONFIGURED:
      return "The Report Distributor Server is not configured to run.";
    case RPTDIST_CONNECT_FAILED:
      return "Failed to Connect to or Communicate with the Report Distributor Server.";
    case RPTDIST_INVALID_ARGUMENT:
      return "Invalid arugment(s) being passed. Failed to submit request to Report Distributor Server.";
    case RPTDIST_INTERNAL_ERROR:
      return "Internal Error";
    default:
      return "Unknown Error";
  }
}

int rptdistributorserver_export_report(RptDistributorMetadata* record, unsigned size, const void* data) {
  return Submit(kExport, record, size, data);
}
int rptdistributorserver_print_report(RptDistributorMetadata* record, unsigned size, const void* data) {
  return Submit(kPrint, record, size, data);
}
int rptdistributorserver_email_report(RptDistributorMetadata* record, unsigned size, const void* data) {
  return Submit(kEmail, record, size, data);
}

int rptdistributorserver_get_enterprise_printers(int* count, void** buffer) {
  static const char* const kFn = "rptdistributorserver_get_enterprise_printers";
  std::lock_guard<std::mutex> lock(g_stateLock);
  if (!g.init) {
    HERR("NOT INIT ERR", "(%s) This Report Distributor Server Library module is NOT initialized.", kFn);
    return RPTDIST_NOT_INITIALIZED;
  }
  if (!g.configured) {
    HWARN("(%s) The Report Distributor Server is NOT configured to Run.", kFn);
    return RPTDIST_NOT_CONFIGURED;
  }
  // The outputs are cleared right after this check. The returns above and inside it leave them
  // untouched, while every later failure leaves 0 and null.
  if (count == nullptr || buffer == nullptr) {
    HERR("INVALID PARAMETER", "(%s) Invalid parameters.", kFn);
    return RPTDIST_INVALID_ARGUMENT;
  }
  *count = 0;
  *buffer = nullptr;
  if (!ConnectTwice(nullptr)) {
    HERR("CONNECT ERR", "(%s) Failed to connect to the Report Distributor Server.", kFn);
    return RPTDIST_CONNECT_FAILED;
  }
  IRptDistributorServer* itf = InterfaceFor(kFn, "");
  if (itf == nullptr) return RPTDIST_CONNECT_FAILED;
  HTRACE(102, "rptdistributorserver_get_enterprise_printers() after accessing input strings");
  LONG n = 0;
  RptDistributorPrinter* printers = nullptr;
  // The array and the two strings in each entry now belong to this function, which has to free
  // them on each way out.
  HRESULT hr = itf->GetEnterprisePrinters(&n, &printers);
  itf->Release();
  // The count sizes the block: a count the server cannot have sent is bad data.
  if (SUCCEEDED(hr) && (n < 0 || n > 100000 || (n > 0 && printers == nullptr))) {
    // Turned into a failure so that the error branch below handles it. Setting n to 0 keeps the
    // cleanup from walking entries by a count that cannot be relied on; the array itself is still
    // freed.
    hr = zek::rptdistributor::kBadStubData;
    n = 0;
  }
  // Captures by reference, so it uses the corrected n and also copes with a null array.
  auto freeServers = [&] {
    for (LONG i = 0; printers && i < n; ++i) {
      ::SysFreeString(printers[i].Text1);
      ::SysFreeString(printers[i].Text2);
    }
    ::CoTaskMemFree(printers);
  };
  if (FAILED(hr)) {
    std::string text = SysText(static_cast<DWORD>(hr));
    if (hr == E_INVALIDARG) {
      HERR("GET PRINTERS ERR",
           "(%s) recived invalid parameters from GetEnterprisePrinters() of the Report Distributor Server (0x%x, %s)",
           kFn, static_cast<unsigned>(hr), text.c_str());
    } else if (hr == E_OUTOFMEMORY) {
      HERR("GET PRINTERS ERR",
           "(%s) returns out of memory error. Failed (0x%x, %s) to call GetEnterprisePrinters() method of the Report "
           "Distributor Server. ",
           kFn, static_cast<unsigned>(hr), text.c_str());
    } else {
      HERR("GET PRINTERS ERR",
           "(%s) Failed (0x%x, %s) to call GetEnterprisePrinters() method of the Report Distributor Server.", kFn,
           static_cast<unsigned>(hr), text.c_str());
    }
    freeServers();
    return hr == E_INVALIDARG ? RPTDIST_INVALID_ARGUMENT : RPTDIST_INTERNAL_ERROR;
  }
  HTRACE(102,
         "(%s) An GetEnterprisePrinter Request has been successfully submittedto the Report Distributor Server.", kFn);
  if (n == 0) {  // no block: nothing the caller would have to free
    freeServers();
    return RPTDIST_OK;
  }
  // Widened before multiplying. With the limit of 100000 entries this is at most 51200000 bytes.
  size_t bytes = static_cast<size_t>(n) * 512;
  // Zeroed, so the bytes behind a short text hold nothing left over from other memory.
  char* block = static_cast<char*>(std::calloc(bytes, 1));
  if (block == nullptr) {
    HERRM("MEMORY ALLOC ERR", "rptdistributorserver_get_enterprise_printers()",
          "Failed to allocate memory for the Enterprise Printer Name");
    freeServers();
    return RPTDIST_INTERNAL_ERROR;
  }
  for (LONG i = 0; i < n; ++i) {
    // Entry 2 starts at 2 * 512 = 1024, and its second text at 1024 + 256 = 1280.
    char* entry = block + static_cast<size_t>(i) * 512;
    // Each half has 256 bytes and the limit is 255, so there is room for the terminator; longer
    // texts are cut.
    zekstr_cpy(entry, zek::Utf16ToUtf8(zek::WideView(printers[i].Text1)).c_str(), 255);
    zekstr_cpy(entry + 256, zek::Utf16ToUtf8(zek::WideView(printers[i].Text2)).c_str(), 255);
  }
  // The texts have been copied by now, and the outputs are set only after this, when the block is
  // complete.
  freeServers();
  *count = static_cast<int>(n);
  *buffer = block;
  return RPTDIST_OK;
}

// Needs an initialized module, so buffers have to be given back before term. The count is only
// tested for 0 and does not affect what is freed. An empty printer list therefore gives an invalid
// argument here: it came without a block.
int rptdistributorserver_free_enterprise_printers_buffer(int count, void** buffer) {
  static const char* const kFn = "rptdistributorserver_free_enterprise_printers_buffer";
  std::lock_guard<std::mutex> lock(g_stateLock);
  if (!g.init) {
    HERR("NOT INIT ERR", "(%s) This Report Distributor Server Library module is NOT initialized.", kFn);
    return RPTDIST_NOT_INITIALIZED;
  }
  HTRACE(102, "(%s) ", kFn);
  if (buffer == nullptr || count == 0) {
    HERR("INVALID PARAMETER", "(%s) Invalid parameters.", kFn);
    return RPTDIST_INVALID_ARGUMENT;
  }
  // A null block gives the internal error, not the invalid argument returned by the check above.
  if (*buffer == nullptr) {
    HERR("INVALID PARAMETER", "(%s) Invalid parameters. Invalid input buffer.", kFn);
    return RPTDIST_INTERNAL_ERROR;
  }
  // Matches the calloc that made the block. The caller's pointer keeps its old value and must not
  // be used again.
  std::free(*buffer);
  return RPTDIST_OK;
}

// Takes no lock, so it can be read while another thread is inside a long call.
int rptdistributorserver_live_connect_threads_for_testing(void) { return g_liveThreads.load(); }

}  // extern "C"
