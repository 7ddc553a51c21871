// ZekViewerClient: an example viewer client. It reaches the SAL server as a
// viewer does, in another process and only through the server's interfaces:
// activates VyKSal.VyKSalServer as a local server (COM starts Kalvorn when none
// runs), takes a ticket, authenticates, waits for the authentication event in
// its own sink, gets a session, lists the studies of a disc with their
// patients, then opens one study and prints its series, images, presentations
// and bookmarks. Exit codes: 0 read, 1 bad command line, 2 no disc or no study
// on it, 3 the server could not be reached, gave no session or serves another
// disc, 4 a study could not be read.
#include <CLI/CLI.hpp>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <VyKSalUsers.h>
#include <atlbase.h>
#include <atlcom.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <oleauto.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/registry.h>
#include <win32/field.h>
#include <win32/text.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum Exit { kRead = 0, kUsage = 1, kNoDisc = 2, kNoServer = 3, kStudyFailed = 4 };

// ---- What the client read --------------------------------------------------

struct PatientRow {
  LONG id = 0;
  std::string lastName, firstName, publicId, gender, birthDate;
};
struct StudyRow {
  LONG id = 0;
  std::string uid, accession, modality, examDate;
  LONG series = 0, images = 0;
  PatientRow patient;
  std::string error;  // set when the server could not give the study
};
struct ImageRow {
  std::string folder, sopUid, file;
};
struct NamedFile {
  std::string id, name, file;
  std::string body;  // a bookmark's body as read: "<bytes> bytes, sum <hex>", or why it could not be read
};
struct OpenedStudy {
  LONG id = 0;
  std::string openStatus;
  std::vector<ImageRow> images;
  std::vector<NamedFile> presentations, bookmarks;
};
struct Report {
  std::string dataFolder, serverProgram, sessionUser;
  DWORD serverProcess = 0;
  std::vector<StudyRow> studies;
  std::vector<OpenedStudy> opened;  // the one study asked for, or every study (--all)
};

// A failure with what the server said about it.
struct Failure {
  int exitCode;
  std::string text;
};

std::string Narrow(const BSTR b) { return b ? zek::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string(); }
// A text field of a record: up to its terminator, never past its end.
template <size_t N>
std::string Field(const WCHAR (&text)[N]) {
  return zek::Utf16ToUtf8(zek::FieldView(text));
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The HRESULT and the text of the error object the failed call left, if any.
std::string Explain(HRESULT hr) {
  std::string text = Hex(hr);
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    CComBSTR description;
    info->GetDescription(&description);
    std::string d = Narrow(description);
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    if (!d.empty()) text += ": " + d;
  } else if (hr == REGDB_E_CLASSNOTREG) {
    text += ": the class is not registered (run Kalvorn /RegServer with this ZEK_REGISTRY_PATH)";
  } else if (hr == CO_E_SERVER_EXEC_FAILURE || hr == CO_E_APPNOTFOUND) {
    text += ": the registered server program could not be started";
  } else if (hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR) {
    text += ": the server has gone";
  }
  return text;
}

void Check(HRESULT hr, int exitCode, const std::string& what) {
  if (FAILED(hr)) throw Failure{exitCode, what + " failed with " + Explain(hr)};
}

// For reads whose S_FALSE means "nothing was read" (a study no longer valid).
void CheckWhole(HRESULT hr, const std::string& what) {
  if (hr == S_FALSE) throw Failure{kStudyFailed, what + " answered S_FALSE: the study is no longer valid"};
  Check(hr, kStudyFailed, what);
}

// The process that runs `clsid` now, as an activation finds it: the class's
// link in this user's endpoint folder names that process's socket,
// "<pid>.sock". 0 when no live process does.
DWORD RunningServerOf(REFCLSID clsid) {
  std::string folder;
  if (zek::ipc::EndpointFolder(&folder) != 0) return 0;
  char target[64];
  const ssize_t n = ::readlink((folder + "/" + zek::GuidToNarrowString(clsid)).c_str(), target, sizeof target - 1);
  if (n <= 5) return 0;
  const std::string name(target, size_t(n));
  const std::string digits = name.substr(0, name.size() - 5);
  if (name.compare(name.size() - 5, 5, ".sock") != 0 || digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const long pid = std::stol(digits);
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return 0;
  return static_cast<DWORD>(pid);
}

// An activation that failed: a server that runs but did not answer in time
// (stopped, or too busy) is told apart from one that could not be started.
std::string ExplainActivation(HRESULT hr, REFCLSID clsid) {
  if (hr == CO_E_SERVER_EXEC_FAILURE)
    if (const DWORD pid = RunningServerOf(clsid))
      return Hex(hr) + ": the running server (process " + std::to_string(pid) + ") did not answer in time";
  return Explain(hr);
}

void CheckActivation(HRESULT hr, REFCLSID clsid, const std::string& what) {
  if (FAILED(hr)) throw Failure{kNoServer, what + " failed with " + ExplainActivation(hr, clsid)};
}

std::string FormatDate(DATE d) {
  if (d == 0) return std::string();
  SYSTEMTIME t{};
  if (!VariantTimeToSystemTime(d, &t)) return std::string();
  char text[16];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(t.wYear) % 10000u, unsigned(t.wMonth) % 100u,
                unsigned(t.wDay) % 100u);
  return text;
}

std::string GuidText(const GUID& g) {
  OLECHAR text[40] = {};
  StringFromGUID2(g, text, 40);
  return zek::Utf16ToUtf8(text);
}

// Paths from the server may be written with either separator.
std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// ---- The disc ---------------------------------------------------------------

// The data folder: <disc>/data/ when it exists, else the folder itself.
std::string DataFolder(const std::string& disc) {
  fs::path p(disc);
  std::error_code ec;
  if (fs::is_directory(p / "data", ec)) p /= "data";
  std::string s = fs::absolute(p, ec).lexically_normal().string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Whether a folder holds StudyInf.sif, by the study store's own rule (a name in
// any letter case, whatever stands there: whether it reads is the server's to
// say); `ec` says why the folder could not be listed.
bool HasStudyFile(const fs::path& folder, std::error_code& ec) {
  int lookUp = 0;
  if (zek::ResolvePathNoCase(folder.string(), "StudyInf.sif", &lookUp)) return true;
  if (lookUp != ENOENT && lookUp != ENOTDIR) {
    ec = std::error_code(lookUp, std::generic_category());  // the folder's listing was cut
    return false;
  }
  fs::directory_iterator listed(folder, ec);
  return false;
}

// The studies of a disc, as the disc's study store finds them: folders named by
// a study id above 0 that hold StudyInf.sif. Ascending, without repeats. A data
// folder that cannot be listed is a failure that says why; a study folder that
// cannot be listed is skipped with one line on stderr.
std::vector<LONG> StudyIds(const std::string& dataFolder) {
  std::vector<LONG> ids;
  std::error_code ec;
  fs::directory_iterator it(dataFolder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    long long id = std::stoll(name);
    if (id <= 0 || id > 0x7FFFFFFF) continue;
    // The store reads no study folder that is a link or leads out of the data folder.
    if (!zek::MediumEntryInside(dataFolder, it->path().string())) continue;
    std::error_code studyError;
    if (!HasStudyFile(it->path(), studyError)) {
      if (studyError)
        std::cerr << "ZekViewerClient: skipped the study folder " << it->path().string() << ": "
                  << studyError.message() << "\n";
      continue;
    }
    ids.push_back(static_cast<LONG>(id));
  }
  if (ec) throw Failure{kNoDisc, "cannot read the disc's data folder " + dataFolder + ": " + ec.message()};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Whether a file the server named lies in the data folder the client was given
// (also when the two are spelt through different links).
bool IsOnDisc(const std::string& file, const std::string& dataFolder) {
  if (file.compare(0, dataFolder.size(), dataFolder) == 0) return true;
  std::error_code ec1, ec2;
  const std::string real = fs::weakly_canonical(file, ec1).string();
  std::string root = fs::weakly_canonical(dataFolder, ec2).string();
  if (ec1 || ec2 || root.empty()) return false;
  if (root.back() != '/') root += '/';
  return real.compare(0, root.size(), root) == 0;
}

// The data folder a server serves, from a file it named in study `id`.
std::string ServedDataFolder(const std::string& file, LONG id) {
  const std::string part = "/" + std::to_string(id) + "/";
  size_t at = file.rfind(part);
  if (at != std::string::npos) return file.substr(0, at + 1);
  return fs::path(file).parent_path().string();
}

// "IMG2" before "IMG10": runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // equal by value ("1" and "01"): a fixed order still
}

// One progress line on stderr while the studies are read, only when stderr is
// a terminal; refreshed a few times a second and cleared at the end.
class Progress {
 public:
  explicit Progress(bool on) : on_(on) {}
  ~Progress() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
  }
  void Reading(size_t done, size_t total) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(200) && done != total) return;
    last_ = now;
    shown_ = true;
    std::cerr << "\rReading study " << done << " of " << total << "..." << std::flush;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// ---- The server ----------------------------------------------------------------

// The sink for the server's authentication events; it runs on a thread of the
// transport while the server's worker fires into this process.
class CAuthenticationSink : public CComObjectRootEx<CComMultiThreadModel>, public IVyKSalServerEvents {
 public:
  BEGIN_COM_MAP(CAuthenticationSink)
  COM_INTERFACE_ENTRY(IVyKSalServerEvents)
  END_COM_MAP()

  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG status, GUID requestId) override {
    // A slow viewer (--sink-delay): each event is answered late, as by a busy
    // window thread.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    std::lock_guard lock(mu_);
    if (!IsEqualGUID(requestId, request_)) return S_OK;  // another client's request
    if (data != nullptr && length > 0) handle_.assign(data, data + length);
    authenticated_ = authenticated;
    status_ = status;
    done_ = true;
    cv_.notify_all();
    return S_OK;
  }
  void Expect(const GUID& request, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    request_ = request;
    delay_ = delay;
  }
  // The connection to the server has closed: no answer will come.
  void ServerGone() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  enum class Answer { Given, Late, ServerGone };
  Answer Wait(std::chrono::seconds limit, std::vector<BYTE>* handle, LONG* authenticated, LONG* status) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_ || gone_; })) return Answer::Late;
    if (!done_) return Answer::ServerGone;
    *handle = handle_;
    *authenticated = authenticated_;
    *status = status_;
    return Answer::Given;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  GUID request_{};
  std::chrono::milliseconds delay_{0};
  std::vector<BYTE> handle_;
  LONG authenticated_ = 0, status_ = 0;
  bool done_ = false;
  bool gone_ = false;
};

struct TaskMemory {
  void* p = nullptr;
  ~TaskMemory() { CoTaskMemFree(p); }
};

void FreePresentation(tagStudyPresentationInfo* p) {
  if (!p) return;
  SysFreeString(p->identifyingAttributes_.studyPresentationName_);
  SysFreeString(p->identifyingAttributes_.description_);
  SysFreeString(p->identifyingAttributes_.authorName_);
  SysFreeString(p->fileInfo_.StudyPresentationFileName_);
  SysFreeString(p->fileInfo_.annotationFileName_);
  SysFreeString(p->fileInfo_.styleFileName_);
  CoTaskMemFree(p);
}

void FreeBookmark(tagBookmarkAttributes* b) {
  if (!b) return;
  SysFreeString(b->basicAttrib_.name_);
  SysFreeString(b->basicAttrib_.authorId_);
  SysFreeString(b->basicAttrib_.authorName_);
  CoTaskMemFree(b->basicAttrib_.pMonitors_);
  SysFreeString(b->exAttrib_.bkFileName_);
  CoTaskMemFree(b);
}

// A body as the answer shows it: its size and a sum of its bytes (FNV-1a),
// enough to tell one body from another.
std::string BodySummary(const BYTE* data, ULONG size) {
  uint64_t sum = 14695981039346656037ull;
  for (ULONG i = 0; i < size; ++i) sum = (sum ^ data[i]) * 1099511628211ull;
  char text[64];
  std::snprintf(text, sizeof text, "%lu bytes, sum %016llx", static_cast<unsigned long>(size),
                static_cast<unsigned long long>(sum));
  return text;
}

const char* OpenStatusName(StudyOpenStatusEnum s) {
  switch (s) {
    case eForReporting: return "for reporting";
    case eAlreadyOpenForReporting: return "already open for reporting";
    case eForReading: return "for reading";
    case eNotOpened: return "not opened";
    case eLocalCopyStale: return "local copy stale";
    case eSourceCopyStale: return "source copy stale";
    default: return "refused";
  }
}

// What one call of the study or its patient answered: a failure, or S_FALSE
// (the study no longer valid, nothing read), fails the study's row, never
// passes for an empty field or a zero count.
void Answered(HRESULT hr, const char* call) {
  if (hr == S_FALSE) throw Failure{kStudyFailed, std::string(call) + " answered S_FALSE: the study is no longer valid"};
  if (FAILED(hr)) throw Failure{kStudyFailed, std::string(call) + " failed with " + Explain(hr)};
}

// One text the study or patient gives ("" for a field it holds no text in).
template <class Get>
std::string Text(const char* call, Get get) {
  CComBSTR b;
  Answered(get(&b), call);
  return Narrow(b);
}

StudyRow ReadStudy(IVyKSalServer* server, IVyKSalSession* session, LONG id, CComPtr<IVyKSalStudy>* keep) {
  StudyRow row;
  row.id = id;
  CComPtr<IVyKSalStudy> study;
  HRESULT hr = server->GetStudyWithId(session, id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study));
  if (FAILED(hr) || !study) {
    row.error = Explain(FAILED(hr) ? hr : E_POINTER);
    return row;
  }
  try {
    row.accession = Text("GetAccessionNumber", [&](BSTR* b) { return study->GetAccessionNumber(session, b); });
    row.modality = Text("GetModality", [&](BSTR* b) { return study->GetModality(session, b); });
    DATE exam = 0;
    Answered(study->GetExamDate(session, &exam), "GetExamDate");
    row.examDate = FormatDate(exam);
    Answered(study->GetSeriesCount(session, &row.series), "GetSeriesCount");
    Answered(study->GetNumberOfImages(session, &row.images), "GetNumberOfImages");
    // A server without the second info interface has no study UID to give.
    CComQIPtr<IVyKSalStudyInfo2> info2(study);
    if (info2) row.uid = Text("GetStudyUid", [&](BSTR* b) { return info2->GetStudyUid(session, b); });

    CComPtr<IVyKSalPatient> patient;
    Answered(study->GetPatient(session, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&patient)), "GetPatient");
    if (!patient) throw Failure{kStudyFailed, "GetPatient gave no patient"};
    PatientRow& p = row.patient;
    Answered(patient->GetPatientId(session, &p.id), "GetPatientId");
    p.lastName = Text("GetPatientLastName", [&](BSTR* b) { return patient->GetPatientLastName(session, b); });
    p.firstName = Text("GetPatientFirstName", [&](BSTR* b) { return patient->GetPatientFirstName(session, b); });
    p.publicId = Text("GetPatientPublicId", [&](BSTR* b) { return patient->GetPatientPublicId(session, b); });
    p.gender = Text("GetPatientGender", [&](BSTR* b) { return patient->GetPatientGender(session, b); });
    DATE born = 0;
    Answered(patient->GetPatientBirthDate(session, &born), "GetPatientBirthDate");
    p.birthDate = FormatDate(born);
  } catch (const Failure& f) {
    // The row says why; the study is not opened.
    StudyRow failed;
    failed.id = id;
    failed.error = f.text;
    return failed;
  }
  if (keep) *keep = study;
  return row;
}

OpenedStudy OpenAndRead(IVyKSalStudy* study, IVyKSalSession* session, LONG id) {
  OpenedStudy o;
  o.id = id;
  StudyOpenStatusEnum status = eNotOpened;
  LONG user = 0;
  Check(study->OpenStudy(session, 0, 1, &status, &user), kStudyFailed, "Opening study " + std::to_string(id));
  o.openStatus = OpenStatusName(status);

  ULONG n = 0;
  tagVyKBSImageInfo* images = nullptr;
  HRESULT hr = study->GetImageInfoForStudy(session, &n, &images);
  TaskMemory freeImages{images};
  Check(hr, kStudyFailed, "Reading the images of study " + std::to_string(id));
  for (ULONG i = 0; i < n; ++i) {
    ImageRow r;
    r.sopUid = Field(images[i].sImageSOPUid_);
    r.file = Slashed(Field(images[i].sImageFilePath_));
    fs::path file(r.file);
    r.folder = file.parent_path().filename().string();  // a disc keeps each series in a folder of its own
    o.images.push_back(std::move(r));
  }
  // The records carry no series or instance numbers: one order by name, series
  // folder first, for the table and the JSON alike.
  std::stable_sort(o.images.begin(), o.images.end(), [](const ImageRow& a, const ImageRow& b) {
    if (a.folder != b.folder) return NaturalLess(a.folder, b.folder);
    return NaturalLess(fs::path(a.file).filename().string(), fs::path(b.file).filename().string());
  });

  // A count, list or record that cannot be read is a failure of the run, never
  // an empty answer: a server gone or a study no longer valid (S_FALSE) must not
  // pass for a study without presentations or bookmarks.
  const std::string ofStudy = " of study " + std::to_string(id);
  LONG count = 0;
  CheckWhole(study->GetStudyPresentationCount(session, &count), "Counting the presentations" + ofStudy);
  if (count > 0) {
    GUID* ids = nullptr;
    CheckWhole(study->GetStudyPresentationIds(session, 0, &count, &ids), "Reading the presentations" + ofStudy);
    TaskMemory freeIds{ids};
    for (LONG i = 0; i < count; ++i) {
      tagStudyPresentationInfo* p = nullptr;
      NamedFile f{GuidText(ids[i]), "", "", ""};
      HRESULT got = study->GetStudyPresentation(session, ids[i], &p);
      if (got != S_OK) FreePresentation(std::exchange(p, nullptr));
      CheckWhole(got, "Reading presentation " + f.id + ofStudy);
      if (p) {
        f.name = Narrow(p->identifyingAttributes_.studyPresentationName_);
        f.file = Slashed(Narrow(p->fileInfo_.StudyPresentationFileName_));
      }
      FreePresentation(p);
      o.presentations.push_back(std::move(f));
    }
  }
  count = 0;
  CheckWhole(study->GetBookmarkCount(session, &count), "Counting the bookmarks" + ofStudy);
  if (count > 0) {
    GUID* ids = nullptr;
    CheckWhole(study->GetBookmarkIds(session, 0, &count, &ids), "Reading the bookmarks" + ofStudy);
    TaskMemory freeIds{ids};
    for (LONG i = 0; i < count; ++i) {
      tagBookmarkAttributes* b = nullptr;
      NamedFile f{GuidText(ids[i]), "", "", ""};
      HRESULT got = study->GetBookmark(session, ids[i], &b);
      if (got != S_OK) FreeBookmark(std::exchange(b, nullptr));
      CheckWhole(got, "Reading bookmark " + f.id + ofStudy);
      if (b) {
        f.name = Narrow(b->basicAttrib_.name_);
        f.file = Slashed(Narrow(b->exAttrib_.bkFileName_));
        // The body, as a viewer reads it to show the bookmark.
        BYTE* data = nullptr;
        ULONG size = 0;
        HRESULT read = study->GetBookmarkData(session, *b, &data, &size);
        f.body = SUCCEEDED(read) ? BodySummary(data, data ? size : 0) : "not read: " + Explain(read);
        CoTaskMemFree(data);
      }
      FreeBookmark(b);
      o.bookmarks.push_back(std::move(f));
    }
  }
  study->CloseStudy(session);
  return o;
}

std::string OwnLogin() {
  passwd* p = getpwuid(getuid());
  return p ? p->pw_name : "viewer";
}

struct Options {
  std::string disc, login;
  LONG study = 0;  // 0: the first on the disc
  bool json = false;
  bool progress = false;  // a progress line on stderr while the studies are read
  int waitSeconds = 60;
  bool all = false;    // open every study, not only one
  int sinkDelayMs = 0;  // how late the event sink answers each event
  int holdSeconds = 0;  // keep what was read this long, activate again, read again through what was kept
  ULONG bookmarkBytes = 0;  // add a bookmark with a body this large to the first study opened, read it back
  int ownSessionSeconds = 0;  // store a body under a session object of this client that stalls this long
  std::string readBookmark;  // the id of a bookmark whose body to read from the first study opened
};

// A session object of the client's own, as a careless viewer might pass: every
// interface but its own is asked for in vain, and its events only after
// `stall` seconds: a client stopped in a debugger, or busy, while the server
// calls it.
class StallingSession final : public IVyKSalSession {
 public:
  explicit StallingSession(std::chrono::seconds stall) : stall_(stall) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IVyKSalSession))) {
      *out = static_cast<IVyKSalSession*>(this);
      AddRef();
      return S_OK;
    }
    // Asked for its events (to follow the session), it stalls; the
    // transport's own questions of this process are answered at once.
    if (!IsEqualGUID(iid, __uuidof(IConnectionPointContainer))) return E_NOINTERFACE;
    std::cerr << "ZekViewerClient: the server asks the own session for " << GuidText(iid) << "; stalling "
              << stall_.count() << " s" << std::endl;
    std::this_thread::sleep_for(stall_);
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(GetSessionUser)(IVyKSalUser** user) override {
    if (user) *user = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetSessionType)(LONG* type) override {
    if (type) *type = 0;
    return E_NOTIMPL;
  }

 private:
  std::chrono::seconds stall_;
  std::atomic<ULONG> refs_{0};
};

// Adds a bookmark whose body is `size` bytes made from its id to `study`, and
// reads it back: "" when the same body came back, else what went wrong.
std::string AddAndReadBookmark(IVyKSalStudy* study, IVyKSalSession* session, LONG id, ULONG size) {
  tagBookmarkAttributes b{};
  CoCreateGuid(&b.basicAttrib_.id_);
  const std::string name = GuidText(b.basicAttrib_.id_);
  CComBSTR title(static_cast<int>(zek::Utf8ToUtf16("ZekViewerClient " + name).size()),
                 zek::Utf8ToUtf16("ZekViewerClient " + name).c_str());
  b.basicAttrib_.name_ = title;
  std::vector<BYTE> body(size);
  for (ULONG i = 0; i < size; ++i) body[i] = static_cast<BYTE>(name[i % name.size()]);
  const std::string summary = BodySummary(body.data(), size);
  std::cerr << "ZekViewerClient: adding bookmark " << name << " to study " << id << ", " << summary << std::endl;
  HRESULT hr = study->AddBookmarkWithData(session, b, body.data(), size);
  if (FAILED(hr)) return "Adding a bookmark of " + std::to_string(size) + " bytes to study " + std::to_string(id) +
                         " failed with " + Explain(hr);
  BYTE* data = nullptr;
  ULONG got = 0;
  hr = study->GetBookmarkData(session, b, &data, &got);
  TaskMemory freeData{data};
  if (FAILED(hr)) return "Reading back bookmark " + name + " failed with " + Explain(hr);
  const std::string back = BodySummary(data, data ? got : 0);
  std::cerr << "ZekViewerClient: read back bookmark " << name << ": " << back << std::endl;
  return back == summary ? std::string() : "Bookmark " + name + " read back " + back + " instead of " + summary;
}

// Stores a sequence order's body in `study` under a session object of this
// client's own that stalls (StallingSession); what the server answered.
std::string SaveUnderOwnSession(IVyKSalStudy* study, LONG id, int seconds) {
  CComPtr<IVyKSalSession> own(new StallingSession(std::chrono::seconds(seconds)));
  tagSeqOrderDescriptor d{};
  CoCreateGuid(&d.cacheId_);
  std::u16string file = u"ZekViewerClient-" + zek::Utf8ToUtf16(GuidText(d.cacheId_)) + u".seq";
  d.pwsFileName_ = file.data();
  BYTE body[64] = {1};
  std::cerr << "ZekViewerClient: storing a body in study " << id << " under the own session" << std::endl;
  const auto started = std::chrono::steady_clock::now();
  HRESULT hr = study->SaveSeqOrderWithData(own, d, body, sizeof body);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return (SUCCEEDED(hr) ? std::string("done") : Explain(hr)) + " after " + std::to_string(ms.count()) + " ms";
}

Report ReadThroughServer(const Options& o, const std::vector<LONG>& ids) {
  Report report;
  report.dataFolder = DataFolder(o.disc);
  CLSID clsid{};
  HRESULT lookup = CLSIDFromProgID(u"VyKSal.VyKSalServer", &clsid);
  if (lookup == CO_E_CLASSSTRING || lookup == REGDB_E_CLASSNOTREG || lookup == REGDB_E_READREGDB)
    throw Failure{kNoServer, "Looking up VyKSal.VyKSalServer failed with " + Hex(lookup) +
                                 ": the SAL server is not registered in the registry store " + zek::RegistryFolder() +
                                 "; register it (Kalvorn /RegServer) or set ZEK_REGISTRY_PATH to the store it is "
                                 "registered in"};
  Check(lookup, kNoServer, "Looking up VyKSal.VyKSalServer");
  CComPtr<IVyKSalServer> server;
  CheckActivation(server.CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), clsid,
                  "Activating VyKSal.VyKSalServer as a local server");
  if (SUCCEEDED(zek::remote::ServerProcessId(server, &report.serverProcess))) {
    auto name = zek::ProcessProgramName(report.serverProcess);
    report.serverProgram = name ? zek::Utf16ToUtf8(*name) : std::string();
  }

  // Ticket, authentication (answered by an event), session.
  CComQIPtr<IVyKSalAuthentication> auth(server);
  CComQIPtr<IConnectionPointContainer> container(server);
  if (!auth || !container) throw Failure{kNoServer, "The server offers no authentication"};
  CComPtr<IConnectionPoint> point;
  Check(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point), kNoServer,
        "Finding the server's events");
  CComObject<CAuthenticationSink>* sinkObject = nullptr;
  Check(CComObject<CAuthenticationSink>::CreateInstance(&sinkObject), kNoServer, "Making the event sink");
  CComPtr<IVyKSalServerEvents> sink(sinkObject);
  GUID request{};
  CoCreateGuid(&request);
  sinkObject->Expect(request, std::chrono::milliseconds(o.sinkDelayMs));
  DWORD cookie = 0;
  Check(point->Advise(sink, &cookie), kNoServer, "Subscribing to the server's events");
  struct Unadvise {
    IConnectionPoint* point;
    DWORD cookie;
    ~Unadvise() { point->Unadvise(cookie); }
  } unadvise{point, cookie};

  LONG ticketLength = 0;
  BYTE* ticketBytes = nullptr;
  Check(auth->GetSecureTicket(&ticketLength, &ticketBytes), kNoServer, "Taking a ticket");
  std::vector<BYTE> ticket(ticketBytes, ticketBytes + std::max<LONG>(ticketLength, 0));
  CoTaskMemFree(ticketBytes);
  struct ReleaseTicket {
    IVyKSalAuthentication* auth;
    std::vector<BYTE>& ticket;
    ~ReleaseTicket() { auth->ReleaseSecureTicket(static_cast<LONG>(ticket.size()), ticket.data()); }
  } releaseTicket{auth, ticket};

  CComBSTR login(static_cast<int>(zek::Utf8ToUtf16(o.login).size()), zek::Utf8ToUtf16(o.login).c_str());
  Check(auth->Authenticate(static_cast<LONG>(ticket.size()), ticket.data(), login, 0, request, nullptr, 0),
        kNoServer, "Authenticating " + o.login);
  std::vector<BYTE> handle;
  LONG authenticated = 0, status = 0;
  // A server that dies meanwhile ends the wait at once.
  if (zek::remote::WatchDisconnect(server, sinkObject, [sink] { static_cast<CAuthenticationSink*>(sink.p)->ServerGone(); }) ==
      RPC_E_DISCONNECTED)
    sinkObject->ServerGone();
  struct Unwatch {
    IUnknown* server;
    const void* key;
    ~Unwatch() { zek::remote::UnwatchDisconnect(server, key); }
  } unwatch{server, sinkObject};
  switch (sinkObject->Wait(std::chrono::seconds(o.waitSeconds), &handle, &authenticated, &status)) {
    case CAuthenticationSink::Answer::Given: break;
    case CAuthenticationSink::Answer::Late:
      throw Failure{kNoServer, "The server did not answer the authentication of " + o.login + " in time"};
    case CAuthenticationSink::Answer::ServerGone:
      SetErrorInfo(0, nullptr);
      Check(RPC_E_DISCONNECTED, kNoServer, "Waiting for the authentication of " + o.login);
  }
  if (!authenticated || handle.empty())
    throw Failure{kNoServer, "The server refused " + o.login + " (status " + std::to_string(status) + ")"};
  CComPtr<IVyKSalSession> session;
  Check(auth->GetSalSession(static_cast<LONG>(ticket.size()), ticket.data(), static_cast<LONG>(handle.size()),
                            handle.data(), __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)),
        kNoServer, "Opening a session");
  CComPtr<IVyKSalUser> user;
  if (SUCCEEDED(session->GetSessionUser(&user)) && user) {
    CComBSTR name;
    user->GetUserLoginName(&name);
    report.sessionUser = Narrow(name);
  }

  // The studies, then the one asked for (or the first the server reads), or
  // every study with --all, opened.
  auto readStudies = [&] {
    LONG chosen = o.study ? o.study : ids.front();
    CComPtr<IVyKSalStudy> chosenStudy;
    std::vector<std::pair<LONG, CComPtr<IVyKSalStudy>>> every;
    {
      Progress progress(o.progress);
      for (LONG id : ids) {
        progress.Reading(report.studies.size() + 1, ids.size());
        const bool candidate = o.study ? id == o.study : !chosenStudy;
        CComPtr<IVyKSalStudy> study;
        report.studies.push_back(ReadStudy(server, session, id, std::addressof(study)));
        if (o.all && study) every.emplace_back(id, study);
        if (candidate && study) {
          chosenStudy = study;
          chosen = id;
        }
      }
    }
    if (!chosenStudy) {
      auto it = std::find_if(report.studies.begin(), report.studies.end(), [&](auto& s) { return s.id == chosen; });
      throw Failure{kStudyFailed, "Study " + std::to_string(chosen) + " could not be read" +
                                      (it != report.studies.end() ? ": " + it->error : std::string(" (not on the disc)"))};
    }
    if (!o.all) every = {{chosen, chosenStudy}};
    for (auto& [id, study] : every) {
      report.opened.push_back(OpenAndRead(study, session, id));
      // A server that already ran for another disc keeps serving that one: its
      // files are not under the disc this client was given.
      const OpenedStudy& opened = report.opened.back();
      std::vector<const std::string*> files;
      for (const ImageRow& i : opened.images) files.push_back(&i.file);
      for (const NamedFile& f : opened.presentations) files.push_back(&f.file);
      for (const NamedFile& f : opened.bookmarks) files.push_back(&f.file);
      for (const std::string* file : files) {
        if (file->empty() || IsOnDisc(*file, report.dataFolder)) continue;
        throw Failure{kNoServer, "a SAL server started for " + ServedDataFolder(*file, id) +
                                     " is still running; it ends by itself shortly after its last client \u2014 try "
                                     "again then"};
      }
    }
  };
  readStudies();
  std::string bodyFailure;
  if (o.ownSessionSeconds > 0 || o.bookmarkBytes > 0 || !o.readBookmark.empty()) {
    LONG id = report.opened.empty() ? 0 : report.opened.front().id;
    CComPtr<IVyKSalStudy> study;
    Check(server->GetStudyWithId(session, id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)),
          kStudyFailed, "Reading study " + std::to_string(id));
    if (o.ownSessionSeconds > 0) {
      const std::string result = SaveUnderOwnSession(study, id, o.ownSessionSeconds);
      std::cerr << "ZekViewerClient: stored under the own session: " << result << std::endl;
    }
    if (o.bookmarkBytes > 0) {
      if (o.holdSeconds > 0) {
        // Sent while the server may be stopped or busy: the kept session and
        // objects must outlast it.
        std::cerr << "ZekViewerClient: holding the session" << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
      }
      bodyFailure = AddAndReadBookmark(study, session, id, o.bookmarkBytes);
      if (!bodyFailure.empty()) std::cerr << "ZekViewerClient: " << bodyFailure << std::endl;
    }
    if (!o.readBookmark.empty()) {
      // By its id alone, as a viewer that kept a bookmark's attributes asks
      // for its body again later.
      tagBookmarkAttributes b{};
      if (FAILED(IIDFromString(zek::Utf8ToUtf16(o.readBookmark).c_str(), &b.basicAttrib_.id_)))
        throw Failure{kUsage, "--read-bookmark: not a bookmark id: " + o.readBookmark};
      BYTE* data = nullptr;
      ULONG size = 0;
      HRESULT hr = study->GetBookmarkData(session, b, &data, &size);
      TaskMemory freeData{data};
      std::cerr << "ZekViewerClient: bookmark " << o.readBookmark << " of study " << id << ": "
                << (SUCCEEDED(hr) ? BodySummary(data, data ? size : 0) : "not read: " + Explain(hr)) << std::endl;
    }
  }
  if (o.holdSeconds > 0) {
    // As a viewer that keeps its session while another part of it activates
    // the server again: what was kept must still answer, whatever that
    // activation met. The answer printed is the second read's.
    // After a bookmark was added, the session is held once more with the
    // study let go: its body must still answer for the bookmark alone.
    std::cerr << "ZekViewerClient: holding the session" << (o.bookmarkBytes ? " after the bookmark" : "")
              << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
    CComPtr<IVyKSalServer> again;
    HRESULT activated = again.CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER);
    std::cerr << "ZekViewerClient: activating again: " << (SUCCEEDED(activated) ? "done" : ExplainActivation(activated, clsid))
              << std::endl;
    report.studies.clear();
    report.opened.clear();
    readStudies();
  }
  if (!bodyFailure.empty()) throw Failure{kStudyFailed, bodyFailure};
  return report;
}

// ---- Printing ------------------------------------------------------------------

std::string PatientName(const PatientRow& p) {
  if (p.firstName.empty()) return p.lastName;
  return p.lastName + ", " + p.firstName;
}

void PrintOpened(const Report& r, const OpenedStudy& o, std::ostream& out);

void PrintTable(const Report& r, std::ostream& out) {
  out << "SAL server: " << (r.serverProgram.empty() ? "?" : r.serverProgram) << ", process " << r.serverProcess
      << "\nSession user: " << r.sessionUser << "\nDisc: " << r.dataFolder << " (" << r.studies.size()
      << (r.studies.size() == 1 ? " study)\n\n" : " studies)\n\n");
  char line[512];
  std::snprintf(line, sizeof line, "%-8s %-22s %-10s %-10s %-8s %-10s %-12s %6s %6s\n", "Study", "Patient",
                "Patient id", "Born", "Modality", "Exam date", "Accession", "Series", "Images");
  out << line;
  for (const StudyRow& s : r.studies) {
    if (!s.error.empty()) {
      out << std::to_string(s.id) << "  could not be read: " << s.error << "\n";
      continue;
    }
    std::snprintf(line, sizeof line, "%-8d %-22.22s %-10.10s %-10s %-8.8s %-10s %-12.12s %6d %6d\n", int(s.id),
                  PatientName(s.patient).c_str(), s.patient.publicId.empty() ? std::to_string(s.patient.id).c_str() : s.patient.publicId.c_str(),
                  s.patient.birthDate.c_str(), s.modality.c_str(), s.examDate.c_str(), s.accession.c_str(),
                  int(s.series), int(s.images));
    out << line;
  }
  for (const OpenedStudy& o : r.opened) PrintOpened(r, o, out);
}

void PrintOpened(const Report& r, const OpenedStudy& o, std::ostream& out) {
  auto it = std::find_if(r.studies.begin(), r.studies.end(), [&](auto& s) { return s.id == o.id; });
  out << "\nStudy " << o.id << ", opened " << o.openStatus << "\n";
  if (it != r.studies.end()) {
    const PatientRow& p = it->patient;
    out << "  Patient:   " << PatientName(p) << " (id " << p.id;
    if (!p.gender.empty()) out << ", sex " << p.gender;
    if (!p.birthDate.empty()) out << ", born " << p.birthDate;
    out << ")\n";
    if (!it->uid.empty()) out << "  Study UID: " << it->uid << "\n";  // a disc's metadata may not keep it
    out << "  Series:    " << it->series << "\n";
  }
  // Images by the folder that holds them, one folder per series, in the order
  // they were read in (the JSON's order).
  std::vector<std::pair<std::string, std::vector<const ImageRow*>>> byFolder;
  for (const ImageRow& i : o.images) {
    if (byFolder.empty() || byFolder.back().first != i.folder) byFolder.push_back({i.folder, {}});
    byFolder.back().second.push_back(&i);
  }
  out << "  Images:    " << o.images.size() << " in " << byFolder.size() << " series folder"
      << (byFolder.size() == 1 ? "" : "s") << "\n";
  for (const auto& [folder, images] : byFolder) {
    out << "    " << folder << " (" << images.size() << ")\n";
    for (const ImageRow* i : images) out << "      " << i->sopUid << "  " << i->file << "\n";
  }
  auto list = [&](const char* title, const std::vector<NamedFile>& items) {
    out << "  " << title << items.size() << "\n";
    for (const NamedFile& f : items)
      out << "    " << f.id << "  " << f.name << "  " << f.file << (f.body.empty() ? "" : "  body: " + f.body) << "\n";
  };
  list("Presentations: ", o.presentations);
  list("Bookmarks: ", o.bookmarks);
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void PrintJson(const Report& r, bool all, std::ostream& out) {
  out << "{\n  \"server\": {\"program\": " << Json(r.serverProgram) << ", \"processId\": " << r.serverProcess
      << "},\n  \"sessionUser\": " << Json(r.sessionUser) << ",\n  \"dataFolder\": " << Json(r.dataFolder)
      << ",\n  \"studies\": [";
  for (size_t i = 0; i < r.studies.size(); ++i) {
    const StudyRow& s = r.studies[i];
    const PatientRow& p = s.patient;
    out << (i ? "," : "") << "\n    {\"id\": " << s.id;
    if (!s.error.empty()) {
      out << ", \"error\": " << Json(s.error) << "}";
      continue;
    }
    out << ", \"uid\": " << Json(s.uid) << ", \"accession\": " << Json(s.accession)
        << ", \"modality\": " << Json(s.modality) << ", \"examDate\": " << Json(s.examDate)
        << ", \"series\": " << s.series << ", \"images\": " << s.images << ",\n     \"patient\": {\"id\": " << p.id
        << ", \"lastName\": " << Json(p.lastName) << ", \"firstName\": " << Json(p.firstName)
        << ", \"publicId\": " << Json(p.publicId) << ", \"sex\": " << Json(p.gender)
        << ", \"birthDate\": " << Json(p.birthDate) << "}}";
  }
  out << "\n  ]";
  // One study opened: "opened"; every study (--all): "openedStudies", a list.
  if (all) out << ",\n  \"openedStudies\": [";
  for (size_t at = 0; at < r.opened.size(); ++at) {
    const OpenedStudy& o = r.opened[at];
    if (all)
      out << (at ? "," : "") << "\n  {\"id\": " << o.id;
    else
      out << ",\n  \"opened\": {\"id\": " << o.id;
    out << ", \"openStatus\": " << Json(o.openStatus) << ",\n    \"images\": [";
    for (size_t i = 0; i < o.images.size(); ++i)
      out << (i ? "," : "") << "\n      {\"seriesFolder\": " << Json(o.images[i].folder)
          << ", \"sopUid\": " << Json(o.images[i].sopUid) << ", \"file\": " << Json(o.images[i].file) << "}";
    auto list = [&](const char* name, const std::vector<NamedFile>& items) {
      out << "],\n    \"" << name << "\": [";
      for (size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << "{\"id\": " << Json(items[i].id) << ", \"name\": " << Json(items[i].name)
            << ", \"file\": " << Json(items[i].file)
            << (items[i].body.empty() ? std::string() : ", \"body\": " + Json(items[i].body)) << "}";
    };
    list("presentations", o.presentations);
    list("bookmarks", o.bookmarks);
    out << "]\n  }";
  }
  if (all) out << "\n  ]";
  out << "\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.login = OwnLogin();
  CLI::App app{
      "An example viewer client: reaches the SAL server (VyKSal.VyKSalServer, the program Kalvorn, started on\n"
      "demand as a local server) in another process, logs in, lists the studies of a disc with their\n"
      "patients, opens one and prints its series, images, presentations and bookmarks.\n"
      "The server finds the classes it needs in the registry store (ZEK_REGISTRY_PATH) and reads the disc\n"
      "named here (it is given to a server started now as ZEK_HOOK_DATA_PATH; a server that already runs\n"
      "keeps the disc it was started with).\n"
      "Exit codes: 0 read, 1 bad command line, 2 no disc or no study on it, 3 the server could not be\n"
      "reached, gave no session or serves another disc (a server started earlier for another disc),\n"
      "4 a study could not be read.\n"
      "On a terminal, a progress line on stderr shows the studies being read (not with --json)."};
  app.set_version_flag("--version", std::string("ZekViewerClient ") + ZEK_VERSION);
  app.add_option("disc", o.disc, "the disc's folder (holding data/) or its data folder")->required();
  app.add_option("--study", o.study, "the study to open (default: the first on the disc)")->check(CLI::Range(1, 0x7FFFFFFF));
  app.add_option("--login", o.login, "the login to authenticate (default: this process's user)");
  app.add_option("--wait", o.waitSeconds, "seconds to wait for the authentication's answer")->check(CLI::Range(1, 3600));
  app.add_flag("--json", o.json, "print JSON instead of tables");
  app.add_flag("--all", o.all, "open every study of the disc, not only one (with --json: \"openedStudies\")")
      ->excludes("--study");
  app.add_option("--sink-delay", o.sinkDelayMs,
                 "milliseconds the client's event sink takes to answer each event (a slow viewer)")
      ->check(CLI::Range(0, 600000));
  app.add_option("--hold", o.holdSeconds,
                 "after reading, keep the session this many seconds, activate the server once more (its result on "
                 "stderr), then read again through the kept session and print that")
      ->check(CLI::Range(0, 3600));
  app.add_option("--add-bookmark", o.bookmarkBytes,
                 "after reading, add a bookmark with a body of this many bytes to the first study opened and read "
                 "it back (exit 4 when another body comes back); with --hold, the session is held before it and "
                 "again after it")
      ->check(CLI::Range(1, 64 << 20));
  app.add_option("--read-bookmark", o.readBookmark,
                 "after reading, read the body of the bookmark with this id ({...}) of the first study opened, by "
                 "its id alone; its size and sum, or why not, on stderr");
  app.add_option("--own-session", o.ownSessionSeconds,
                 "after reading, store a body in the first study opened under a session object of this client "
                 "that stalls this many seconds whenever the server asks it for another interface (a stopped "
                 "viewer); how it ended on stderr")
      ->check(CLI::Range(1, 3600));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kRead : kUsage;
  }

  const std::string data = DataFolder(o.disc);
  std::error_code ec;
  if (!fs::is_directory(data, ec)) {
    std::cerr << "ZekViewerClient: no disc at " << o.disc << "\n";
    return kNoDisc;
  }
  std::vector<LONG> ids;
  try {
    ids = StudyIds(data);
  } catch (const Failure& f) {
    std::cerr << "ZekViewerClient: " << f.text << "\n";
    return f.exitCode;
  }
  if (ids.empty()) {
    std::cerr << "ZekViewerClient: no study on the disc at " << data << " (no folder <study id>/StudyInf.sif)\n";
    return kNoDisc;
  }
  if (o.study && std::find(ids.begin(), ids.end(), o.study) == ids.end()) {
    std::cerr << "ZekViewerClient: study " << o.study << " is not on the disc at " << data << "\n";
    return kNoDisc;
  }
  // A server started for this client reads this disc.
  setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);
  o.progress = !o.json && isatty(STDERR_FILENO) != 0;

  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    std::cerr << "ZekViewerClient: COM could not start: " << Hex(hr) << "\n";
    return kNoServer;
  }
  int code = kRead;
  try {
    Report r = ReadThroughServer(o, ids);
    if (o.json)
      PrintJson(r, o.all, std::cout);
    else
      PrintTable(r, std::cout);
  } catch (const Failure& f) {
    std::cerr << "ZekViewerClient: " << f.text << "\n";
    code = f.exitCode;
  }
  CoUninitialize();
  return code;
}
