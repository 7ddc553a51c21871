/*
 * Serves a COM interface for reports and forms by forwarding its calls to a Harnwick server object
 * held in m_server, which m_mu guards together with the host name in m_host.
 * CreateHarnReportDbServer must succeed before the data methods work. Those check their arguments,
 * take their own reference to the server, preset their outputs and then go through one of four
 * call forms: RunCopyOut, RunCopyIn, RunDirect or RunList. The first three reconnect and call once
 * more when the server process was lost. Guard turns exceptions into COM errors with a text for
 * the failing method.
 */
#include <Kalvorn/Registration.h>
#include <Kalvorn/ReportDbAdapter.h>

#include <framework/create_running.h>
#include <framework/fenwith_module.h>
#include <framework/util.h>
#include <win32/text.h>

#include <memory>
#include <stdexcept>

// Holds the source name and the failure texts of one method call. They are built before the checks
// run, since Refuse needs the source and Guard needs the two heads.
struct CVyKHarnReportDb::Texts {
  std::string source;  // "CVyKHarnReportDb::<method>"
  std::string head;    // first failure text before the carried text ("%s.")
  std::string unknownHead;  // second failure text before "Unknown Error."

  // Uses one text for both heads. The members are initialised in declaration order, so head copies
  // h before unknownHead moves it away; swapping the two fields would leave head empty.
  Texts(const char* method, std::string h) : source(std::string("CVyKHarnReportDb::") + method), head(h), unknownHead(std::move(h)) {}
  // Serves methods whose two texts differ. SaveForm, for one, puts "Failed to Save form. " before
  // a carried text, but reports an unknown failure as "Failed to Save form: Unknown Error.".
  Texts(const char* method, std::string h, std::string u)
      : source(std::string("CVyKHarnReportDb::") + method), head(std::move(h)), unknownHead(std::move(u)) {}
};

namespace {

// The carried text for a failed HRESULT from the server or from the stream copy. The method's own
// head goes in front of it, so the HRESULT itself is what tells such failures apart.
constexpr const char* kServerFailed = "HarnwickServer failed";

// The text goes in as an argument to "%s" and not as the format, because it can contain a form
// name from the caller, and a percent sign in that name must stay plain text.
HRESULT Report(HRESULT hr, const std::string& source, const std::string& text) {
  return FenwithModule()->ErrorA(hr, __uuidof(IVyKHarnReportDb), source.c_str(), "%s", text.c_str());
}

// Used for refusals before the work starts: the text stands alone, without the head that Guard
// would put in front.
HRESULT Refuse(HRESULT hr, const std::string& source, const char* text) { return Report(hr, source, text); }

// An empty reference met inside the work: reported as an unknown failure.
struct NoServer : std::exception {};

std::string Id(LONG id) { return std::to_string(id); }

}  // namespace

HRESULT WINAPI CVyKHarnReportDb::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKHarnReportDb, bRegister);
}

// No server is created here. Until CreateHarnReportDbServer has succeeded, CheckServer answers the
// data methods with E_POINTER.
HRESULT CVyKHarnReportDb::FinalConstruct() {
  FenwithModule()->TraceA(eCatService, "%s:  FinalConstruct of SAL HarnReport Database Server is Done.",
                          "CVyKHarnReportDb::FinalConstruct");
  return S_OK;
}

// Drops the server reference and the host name under the same lock that CreateServer and
// CurrentServer take.
void CVyKHarnReportDb::FinalRelease() {
  std::lock_guard lock(m_mu);
  m_server.Release();
  m_host.Empty();
}

// Answers S_OK for the same interface id that Report passes along with its errors, so a client
// asking here learns that the error information belongs to this interface.
STDMETHODIMP CVyKHarnReportDb::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKHarnReportDb)) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// The server reference.

CVyKHarnReportDb::Server CVyKHarnReportDb::CurrentServer() {
  // Returns a counted copy made under the lock. A call in progress keeps its server object alive
  // through that copy, even when another thread replaces or releases m_server meanwhile.
  std::lock_guard lock(m_mu);
  return m_server;
}

// Replaces the server while holding m_mu throughout, so CurrentServer waits until the creation has
// ended. Failures leave by exception and become an HRESULT in the Guard of
// CreateHarnReportDbServer.
HRESULT CVyKHarnReportDb::CreateServer(BSTR host) {
  constexpr const char* source = "CVyKHarnReportDb::CreateHarnReportDbServer";
  std::lock_guard lock(m_mu);
  // The old reference goes first. If the creation below fails, m_server stays empty and later
  // calls are refused by CheckServer instead of reaching the old server.
  m_server.Release();
  // This compares pointers, not text: it skips the copy when the caller passes the stored string
  // itself. The host is stored before the creation is tried, so it is remembered even if that
  // fails.
  if (host != m_host.m_str) {
    // SysStringLen gives 0 for a null host, and the length is passed on so that the copy doesn't
    // depend on a terminator. A null result for a non-null host means that memory ran out.
    ATL::CComBSTR copy(::SysStringLen(host), host);
    if (host != nullptr && !copy) throw std::bad_alloc();
    m_host.Attach(copy.Detach());
  }
  // A null host and an empty one both have length 0 and select the local machine.
  if (m_host.Length() == 0) {
    FenwithModule()->TraceA(eCatService, "%s:  trying to initialize HarnReport Database Server on a local machine.",
                            source);
    Server server;
    util::ThrowIfFailed(framework::CreateRunningInstance(CLSID_HarnwickServerObject, &server.p),
                        "Failed to create HarnReport Database Server - could not create Harnwick object on a local host.");
    // Detach and Attach move the reference without changing its count. m_server is filled only
    // after the creation has succeeded.
    m_server.Attach(server.Detach());
  } else {
    // This UTF-8 form is for the trace only; COM gets the stored UTF-16 string below.
    std::string hostText = zek::Utf16ToUtf8(std::u16string_view(m_host.m_str, m_host.Length()));
    FenwithModule()->TraceA(eCatService, "%s: trying to initialize HarnReport Database Server on %s.", source,
                            hostText.c_str());
    COSERVERINFO info{0, m_host.m_str, nullptr, 0};
    // CoCreateInstanceEx reports twice: an overall result and one for each requested interface in
    // its MULTI_QI entry. Just one interface is requested, so both results must be good before
    // pItf is used.
    MULTI_QI qi{&__uuidof(IHarnwickServer), nullptr, S_OK};
    util::ThrowIfFailed(::CoCreateInstanceEx(CLSID_HarnwickServerObject, nullptr, CLSCTX_ALL, &info, 1, &qi),
                        "DB server creation failed on a remote host.");
    if (FAILED(qi.hr)) {
      if (qi.pItf) qi.pItf->Release();
      util::ThrowIfFailed(qi.hr, "DB server creation succeeded, but search for interface failed.");
    }
    // pItf already carries a reference for the caller, so Attach takes it over; a plain assignment
    // would add a second one that is never released.
    m_server.Attach(static_cast<IHarnwickServer*>(qi.pItf));
  }
  FenwithModule()->TraceA(eCatService, "%s:  successfully initialized HarnReport Database Server.", source);
  return S_OK;
}

// The session is ignored, unlike in the data methods, so a null session is accepted.
// ReconnectIfServerLost relies on this when it passes nullptr.
STDMETHODIMP CVyKHarnReportDb::CreateHarnReportDbServer(IVyKSalSession*, BSTR ibstrHost) {
  Texts t("CreateHarnReportDbServer", "Failed to create HarnReport Database Server: ");
  return Guard(t, [&] { return CreateServer(ibstrHost); });
}

// Decides whether a failed call is worth repeating, and returns true only if a new server was
// created. The new object is then in m_server, so the caller must fetch it with CurrentServer; its
// own reference still points to the lost one.
bool CVyKHarnReportDb::ReconnectIfServerLost(HRESULT hr) {
  // HRESULT_CODE keeps the low 16 bits. The RPC failure 0x800706BA has 0x06BA there, which is
  // 1722.
  WORD code = HRESULT_CODE(hr);
  // 1722 is RPC_S_SERVER_UNAVAILABLE and 1726 is RPC_S_CALL_FAILED. Other failures are answers
  // from a server that can still be reached, and a new connection would not change them.
  if (code != 1722 && code != 1726) return false;
  // The host is copied in its own scope so that the lock is free again before
  // CreateHarnReportDbServer, whose CreateServer takes m_mu itself.
  ATL::CComBSTR host;
  {
    std::lock_guard lock(m_mu);
    host = m_host;
  }
  return SUCCEEDED(CreateHarnReportDbServer(nullptr, host));
}

// Hands the caller its own reference for the whole call, or reports E_POINTER when no server has
// been created or the last creation failed.
HRESULT CVyKHarnReportDb::CheckServer(const Texts& t, Server* server) {
  *server = CurrentServer();
  if (!*server) return Refuse(E_POINTER, t.source, "HarnwickServer is not initialized. Null pointer.");
  return S_OK;
}

// ---------------------------------------------------------------------------
// The call forms.

template <class Work>
HRESULT CVyKHarnReportDb::Guard(const Texts& t, Work&& work) {
  // Exceptions must not cross the COM boundary, so the work runs inside this try and both handlers
  // end in an HRESULT with error information.
  try {
    return work();
  } catch (const util::com_exception& e) {
    // Keeps the HRESULT of the exception and joins the texts. For GetReport with id 7 and a
    // carried text "HarnwickServer failed", the result reads "Failed to retrieve report with id:
    // 7. HarnwickServer failed.".
    return Report(e.hresult(), t.source, t.head + e.what() + ".");
  } catch (...) {
    // Anything without an HRESULT of its own ends here as E_FAIL, including NoServer and
    // std::bad_alloc.
    return Report(E_FAIL, t.source, t.unknownHead + "Unknown Error.");
  }
}

// Fetches an object from the server and gives the caller a copy rebuilt from a stream, so the
// caller doesn't hold the server's own object. The server parameter is taken by value because a
// retry replaces it.
HRESULT CVyKHarnReportDb::RunCopyOut(const Texts& t, Server server, const OutCall& call, REFIID riid,
                                     IUnknown** out) {
  return Guard(t, [&] {
    HRESULT hr = S_OK;
    // At most two calls are made. A lost server on the first one leads to a reconnect and the
    // second call; after a second loss the loop ends and that failure is reported, though the
    // reconnect has still been done for later calls.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!server) throw NoServer();
      // Declared inside the loop so that each attempt starts with an empty pointer and releases
      // what it received.
      ATL::CComPtr<IUnknown> local;
      hr = call(server, &local);
      if (FAILED(hr)) {
        // Leaves with the original failure when the server wasn't lost or couldn't be created
        // again.
        if (!ReconnectIfServerLost(hr)) break;
        FenwithModule()->TraceA(eCatWarning,
                                "%s:  Call to HarnReport Database Server (HarnwickServer.exe) failed - retry no. %d",
                                t.source.c_str(), attempt);
        server = CurrentServer();
        continue;
      }
      // The cast holds because the lambdas request the object with PersistIid, so the pointer
      // behind the IUnknown type is an IPersistStream. A failure of the copy isn't retried. If the
      // server returned no object, the result is S_FALSE and the output stays null.
      hr = CopyThroughStream(static_cast<IPersistStream*>(static_cast<IUnknown*>(local)), riid, out);
      break;
    }
    util::ThrowIfFailed(hr, kServerFailed);
    return hr;
  });
}

// Sends a stream copy of the caller's object to the server instead of the object itself. The same
// riid selects the interface of the copy and is named to the server, so the two agree.
HRESULT CVyKHarnReportDb::RunCopyIn(const Texts& t, Server server, const InCall& call, IUnknown* object,
                                    REFIID riid) {
  return Guard(t, [&] {
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ATL::CComPtr<IUnknown> copy;
      // The copy is made anew for each attempt. A null object gives S_FALSE, which doesn't count
      // as a failure here, so the call still goes out, with a null copy.
      hr = CopyObjectThroughStream(object, riid, &copy);
      // A copy that can't be made ends the work before the server is called, and reconnecting
      // would not help.
      if (FAILED(hr)) break;
      if (!server) throw NoServer();
      hr = call(server, copy);
      if (SUCCEEDED(hr) || !ReconnectIfServerLost(hr)) break;
      FenwithModule()->TraceA(eCatWarning,
                              "%s:  Call to HarnReport Database Server (HarnwickServer.exe) failed - retry no. %d",
                              t.source.c_str(), attempt);
      server = CurrentServer();
    }
    util::ThrowIfFailed(hr, kServerFailed);
    return hr;
  });
}

// Passes a call straight through, with the server writing into the caller's own output pointers.
// It suits plain values and objects that need no stream copy.
HRESULT CVyKHarnReportDb::RunDirect(const Texts& t, Server server, const DirectCall& call) {
  return Guard(t, [&] {
    HRESULT hr = call(server);
    // Reconnects only after the first failure. If the second call fails as well, its HRESULT is
    // reported and no further server is created.
    if (FAILED(hr) && ReconnectIfServerLost(hr)) {
      FenwithModule()->TraceA(eCatWarning,
                              "%s:  First call to HarnReport Database Server (HarnwickServer.exe) failed - will retry.",
                              t.source.c_str());
      server = CurrentServer();
      // The reference is read again after the reconnect, and in between another thread may have
      // emptied it, so it has to be checked before use.
      if (!server) throw NoServer();
      hr = call(server);
    }
    util::ThrowIfFailed(hr, kServerFailed);
    return hr;
  });
}

// Unlocks the ids one by one and stops at the first failure. With ids 5, 6 and 7 and a failure at
// 6, report 5 stays unlocked and 7 is not tried. There is no reconnect in this form.
HRESULT CVyKHarnReportDb::RunList(const Texts& t, Server server, LONG count, const LONG* ids, int slot) {
  // An empty or negative count is answered with S_FALSE without touching ids, which is why the
  // callers accept a null array in that case.
  if (count <= 0) return S_FALSE;
  return Guard(t, [&] {
    HRESULT hr = S_OK;
    for (LONG i = 0; i < count; ++i) {
      // The value 63 selects UnlockReport and any other value UnlockForm; the two callers pass 63
      // and 64.
      hr = slot == 63 ? server->UnlockReport(ids[i]) : server->UnlockForm(ids[i]);
      util::ThrowIfFailed(hr, kServerFailed);
    }
    return hr;
  });
}

// ---------------------------------------------------------------------------
// Streams.

HRESULT CVyKHarnReportDb::CopyThroughStream(IPersistStream* source, REFIID riid, IUnknown** out) {
  *out = nullptr;
  // A null object is not an error: S_FALSE passes the FAILED checks of the callers and tells them
  // that there was nothing to copy.
  if (source == nullptr) {
    FenwithModule()->TraceA(eCatWarning, "%s", "NULL Recordset is transferred");
    return S_FALSE;
  }
  ATL::CComPtr<IStream> stream;
  // With a null handle the stream allocates its own memory, and TRUE makes it free that memory on
  // its last release, so the early returns need no cleanup.
  HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) {
    FenwithModule()->TraceA(eCatError, "CreateStreamOnHGlobal failed %#x", static_cast<unsigned>(hr));
    return hr;
  }
  // Writes the class id of the object ahead of its data, which lets OleLoadFromStream create the
  // right class without being told.
  hr = ::OleSaveToStream(source, stream);
  if (FAILED(hr)) {
    FenwithModule()->TraceA(eCatError, "OleSaveToStream failed %#x", static_cast<unsigned>(hr));
    return hr;
  }
  // Saving leaves the stream position behind the last byte written. Without going back to the
  // start, the load would find nothing to read.
  LARGE_INTEGER start{};
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    FenwithModule()->TraceA(eCatError, "Cannot seek stream to start %#x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = ::OleLoadFromStream(stream, riid, reinterpret_cast<void**>(out));
  if (FAILED(hr)) FenwithModule()->TraceA(eCatError, "OleLoadFromStream failed %#x", static_cast<unsigned>(hr));
  return hr;
}

// The copy-in variant for an object that comes from the caller as plain IUnknown. It has to ask
// for IPersistStream, whereas RunCopyOut requested that interface from the server directly.
HRESULT CVyKHarnReportDb::CopyObjectThroughStream(IUnknown* source, REFIID riid, IUnknown** out) {
  if (source == nullptr) {
    FenwithModule()->TraceA(eCatWarning, "%s", "NULL Recordset is transferred");
    return S_FALSE;
  }
  ATL::CComPtr<IPersistStream> persist;
  // An object that can't be persisted fails here, and RunCopyIn then ends without calling the
  // server.
  HRESULT hr = source->QueryInterface(__uuidof(IPersistStream), reinterpret_cast<void**>(&persist));
  if (FAILED(hr)) {
    FenwithModule()->TraceA(eCatWarning, "Cannot QueryInterface for IPersistStream %#x", static_cast<unsigned>(hr));
    return hr;
  }
  return CopyThroughStream(persist, riid, out);
}

// ---------------------------------------------------------------------------
// The methods. Checks in the order of the interface table, then the outputs
// preset, then the call form.

#define ZEK_CHECK_SESSION()                                                                   \
  if (ipSession == nullptr) return Refuse(E_INVALIDARG, t.source, "Invalid argument ipSession. Null pointer.")
// Stringizes its argument, so the message names the parameter: ZEK_CHECK_OUT(opbVal) reports
// "Invalid argument opbVal. Null pointer.". Like the other checks it returns from the enclosing
// method and needs a Texts named t there.
#define ZEK_CHECK_OUT(p) \
  if ((p) == nullptr) return Refuse(E_INVALIDARG, t.source, "Invalid argument " #p ". Null pointer.")
// Declares the variable server in the scope of the method, so it must stand once at function level
// and before the call form that uses it. std::addressof yields the address of the smart pointer
// itself even if its type overloads operator&.
#define ZEK_CHECK_SERVER()                                  \
  Server server;                                            \
  if (HRESULT checked = CheckServer(t, std::addressof(server)); FAILED(checked)) return checked

namespace {

// The interface asked of the server in the copy-out calls; the cast in RunCopyOut depends on this
// choice.
IID PersistIid() { return __uuidof(IPersistStream); }

}  // namespace

// Generates a copy-out method keyed by one id. The server is checked before the output pointer, so
// with no server and a null output the caller gets E_POINTER, not E_INVALIDARG.
#define ZEK_COPY_OUT(Method, slotCall, keyArg, outArg, headText)                                         \
  STDMETHODIMP CVyKHarnReportDb::Method(IVyKSalSession* ipSession, LONG keyArg, REFIID riid, IUnknown** outArg) { \
    Texts t(#Method, headText);                                                                           \
    ZEK_CHECK_SESSION();                                                                                  \
    ZEK_CHECK_SERVER();                                                                                   \
    ZEK_CHECK_OUT(outArg);                                                                                \
    *outArg = nullptr;                                                                                    \
    return RunCopyOut(                                                                                    \
        t, server, [&](IHarnwickServer* s, IUnknown** local) { return s->slotCall(keyArg, PersistIid(), local); }, \
        riid, outArg);                                                                                    \
  }

// Written out by hand because its check order differs from ZEK_COPY_OUT: the output pointer comes
// before the server, so with both missing the caller gets E_INVALIDARG.
STDMETHODIMP CVyKHarnReportDb::GetFormsOfDomain(IVyKSalSession* ipSession, LONG inDomain, REFIID riid,
                                                IUnknown** oppFormsUnk) {
  Texts t("GetFormsOfDomain", "Failed to retrieve forms: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_OUT(oppFormsUnk);
  ZEK_CHECK_SERVER();
  *oppFormsUnk = nullptr;
  return RunCopyOut(
      t, server, [&](IHarnwickServer* s, IUnknown** local) { return s->GetFormsOfDomain(inDomain, PersistIid(), local); },
      riid, oppFormsUnk);
}

STDMETHODIMP CVyKHarnReportDb::GetFormsOfUser(IVyKSalSession* ipSession, LONG inUser, REFIID riid,
                                              IUnknown** oppFormsUnk) {
  Texts t("GetFormsOfUser", "Failed to retrieve user forms: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_OUT(oppFormsUnk);
  ZEK_CHECK_SERVER();
  *oppFormsUnk = nullptr;
  return RunCopyOut(
      t, server, [&](IHarnwickServer* s, IUnknown** local) { return s->GetFormsOfUser(inUser, PersistIid(), local); },
      riid, oppFormsUnk);
}

// The head text is evaluated inside the generated method, which is why it can use the key
// parameter: id 12 gives "Failed to retrieve report with id: 12. ".
ZEK_COPY_OUT(GetReport, GetReport, inReportId, oppReportUnk, "Failed to retrieve report with id: " + Id(inReportId) + ". ")
ZEK_COPY_OUT(GetReportText, GetReportText, inReportId, oppReportTextUnk,
             "Failed to retrieve text for report with id: " + Id(inReportId) + ". ")
ZEK_COPY_OUT(GetReportsOfStudy, GetReportsOfStudy, inStudyId, oppReportsUnk,
             "Failed to retrieve reports for study " + Id(inStudyId) + ". ")
ZEK_COPY_OUT(GetForm, GetForm, inFormId, oppFormUnk, "Failed to retrieve form with id: " + Id(inFormId) + ". ")
ZEK_COPY_OUT(GetAudioReport, GetAudioReport, inAudioReportId, oppReportUnk,
             "Failed to get audio report with id: " + Id(inAudioReportId) + ". ")
ZEK_COPY_OUT(GetAudioData, GetAudioData, inReportId, oppAudioDataUnk,
             "Failed to get audio data for report with id: " + Id(inReportId) + ". ")
ZEK_COPY_OUT(GetReportAttributesOfStudy, GetReportAttributesOfStudy, inStudyId, oppReportsUnk,
             "Failed to retrieve report attributes of study with id: " + Id(inStudyId) + ". ")
ZEK_COPY_OUT(GetAudioReportAttributesOfStudy, GetAudioReportAttributesOfStudy, inStudyId, oppReportsUnk,
             "Failed to retrieve audio report attributes of study with id: " + Id(inStudyId) + ". ")
#undef ZEK_COPY_OUT

// Copy-in with a new id out (SaveForm, SaveReport, SaveAudioReport) and without.
#define ZEK_COPY_IN_SAVE(Method, objArg, idArg, texts...)                                                  \
  STDMETHODIMP CVyKHarnReportDb::Method(IVyKSalSession* ipSession, REFIID riid, IUnknown* objArg, LONG* idArg) { \
    Texts t(#Method, texts);                                                                              \
    ZEK_CHECK_SESSION();                                                                                  \
    ZEK_CHECK_SERVER();                                                                                   \
    ZEK_CHECK_OUT(idArg);                                                                                 \
    *idArg = 0;                                                                                           \
    return RunCopyIn(                                                                                     \
        t, server, [&](IHarnwickServer* s, IUnknown* copy) { return s->Method(riid, copy, idArg); }, objArg, riid); \
  }
ZEK_COPY_IN_SAVE(SaveForm, ipForm, oplNewFormId, "Failed to Save form. ", "Failed to Save form: ")
ZEK_COPY_IN_SAVE(SaveReport, ipReport, oplNewReportId, "Failed to save report: ")
ZEK_COPY_IN_SAVE(SaveAudioReport, ipAudioReport, oplNewAudioId, "Failed to save audio report: ")
#undef ZEK_COPY_IN_SAVE

#define ZEK_COPY_IN(Method, objArg, headText)                                                             \
  STDMETHODIMP CVyKHarnReportDb::Method(IVyKSalSession* ipSession, REFIID riid, IUnknown* objArg) {       \
    Texts t(#Method, headText);                                                                           \
    ZEK_CHECK_SESSION();                                                                                  \
    ZEK_CHECK_SERVER();                                                                                   \
    return RunCopyIn(                                                                                     \
        t, server, [&](IHarnwickServer* s, IUnknown* copy) { return s->Method(riid, copy); }, objArg, riid); \
  }
ZEK_COPY_IN(UpdateForm, ipForm, "Failed to update form: ")
ZEK_COPY_IN(UpdateReport, ipReport, "Failed to update report: ")
ZEK_COPY_IN(UpdateAudioReport, ipAudioReport, "Failed to Update Audio Report: ")
#undef ZEK_COPY_IN

STDMETHODIMP CVyKHarnReportDb::HasForm(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2, LONG* opbVal) {
  Texts t("HasForm", "Failed to determine if form is available: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(opbVal);
  *opbVal = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->HasForm(inValue1, inValue2, opbVal); });
}

// With no output to preset, the result is the HRESULT alone.
STDMETHODIMP CVyKHarnReportDb::DeleteForm(IVyKSalSession* ipSession, LONG inFormId) {
  Texts t("DeleteForm", "Failed to delete form with id: " + Id(inFormId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->DeleteForm(inFormId); });
}

STDMETHODIMP CVyKHarnReportDb::StudyHasReport(IVyKSalSession* ipSession, LONG inStudyId, LONG* opbVal) {
  Texts t("StudyHasReport", "Failed to determine if study with  id " + Id(inStudyId) + " has reports. ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(opbVal);
  *opbVal = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->StudyHasReport(inStudyId, opbVal); });
}

STDMETHODIMP CVyKHarnReportDb::GetFormId(IVyKSalSession* ipSession, BSTR ibstrFormName, LONG inValue2,
                                         LONG* oplFormId) {
  // This UTF-8 name is needed only for the failure text; the server receives the original string.
  // A null name becomes an empty view, as SysStringLen gives 0 for null.
  std::string name = zek::Utf16ToUtf8(std::u16string_view(ibstrFormName ? ibstrFormName : u"",
                                                          ::SysStringLen(ibstrFormName)));
  Texts t("GetFormId", "Failed to retrieve form id for form: " + name + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(oplFormId);
  *oplFormId = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->GetFormId(ibstrFormName, inValue2, oplFormId); });
}

STDMETHODIMP CVyKHarnReportDb::GetLatestTextReportInfoOfStudy(IVyKSalSession* ipSession, LONG inStudyId,
                                                              LONG* oplLen, LONG** opplReportIds,
                                                              BSTR** oppbstrReportTitle, LONG** opplReportStatus,
                                                              LONG** opplReportFormat, DATE** oppSaveTime) {
  Texts t("GetLatestTextReportInfoOfStudy",
          "Failed to retrieve text report info of study with id: " + Id(inStudyId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  // One combined check names all six pointers, since the caller must supply them together. They
  // are then all reset, so a call that fails before the server writes leaves no stale pointers
  // behind.
  if (!oplLen || !opplReportIds || !oppbstrReportTitle || !opplReportStatus || !opplReportFormat || !oppSaveTime)
    return Refuse(E_INVALIDARG, t.source,
                  "Invalid argument(s): oplLen, opplReportIds, oppbstrReportTitle,opplReportStatus, "
                  "opplReportFormat, oppSaveTime. Null pointer(s).");
  *oplLen = 0;
  *opplReportIds = nullptr;
  *oppbstrReportTitle = nullptr;
  *opplReportStatus = nullptr;
  *opplReportFormat = nullptr;
  *oppSaveTime = nullptr;
  return RunDirect(t, server, [&](IHarnwickServer* s) {
    return s->GetLatestTextReportInfoOfStudy(inStudyId, oplLen, opplReportIds, oppbstrReportTitle, opplReportStatus,
                                             opplReportFormat, oppSaveTime);
  });
}

STDMETHODIMP CVyKHarnReportDb::GetLatestAudioReportInfoOfStudy(IVyKSalSession* ipSession, LONG inStudyId,
                                                               LONG* oplLen, LONG** opplReportIds,
                                                               BSTR** oppbstrReportTitle, LONG** opplUserId) {
  Texts t("GetLatestAudioReportInfoOfStudy",
          "Failed to retrieve audio report info of study with id: " + Id(inStudyId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  if (!oplLen || !opplReportIds || !oppbstrReportTitle || !opplUserId)
    return Refuse(E_INVALIDARG, t.source,
                  "Invalid argument(s): oplLen, opplReportIds, oppbstrReportTitle,opplUserId. Null pointer(s).");
  *oplLen = 0;
  *opplReportIds = nullptr;
  *oppbstrReportTitle = nullptr;
  *opplUserId = nullptr;
  return RunDirect(t, server, [&](IHarnwickServer* s) {
    return s->GetLatestAudioReportInfoOfStudy(inStudyId, oplLen, opplReportIds, oppbstrReportTitle, opplUserId);
  });
}

STDMETHODIMP CVyKHarnReportDb::LockReport(IVyKSalSession* ipSession, LONG inReportId, LONG* ioplUser) {
  Texts t("LockReport", "Failed to lock report with id: " + Id(inReportId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(ioplUser);
  *ioplUser = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->LockReport(inReportId, ioplUser); });
}

STDMETHODIMP CVyKHarnReportDb::LockForm(IVyKSalSession* ipSession, LONG inFormId, LONG* ioplUser) {
  Texts t("LockForm", "Failed to lock form with id: " + Id(inFormId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(ioplUser);
  *ioplUser = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->LockForm(inFormId, ioplUser); });
}

STDMETHODIMP CVyKHarnReportDb::UnlockReport(IVyKSalSession* ipSession, LONG inReportId) {
  Texts t("UnlockReport", "Failed to unlock report with id: " + Id(inReportId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->UnlockReport(inReportId); });
}

STDMETHODIMP CVyKHarnReportDb::GetCurrentDateTime(IVyKSalSession* ipSession, DATE* opCurrentTime) {
  Texts t("GetCurrentDateTime", "Failed to date object: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(opCurrentTime);
  *opCurrentTime = 0.0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->GetCurrentDateTime(opCurrentTime); });
}

STDMETHODIMP CVyKHarnReportDb::UnlockReports(IVyKSalSession* ipSession, LONG inCount, LONG* ipReportIds) {
  Texts t("UnlockReports", "Failed to unlock reports: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  // The array may be null only when there is nothing to unlock, as RunList returns before reading
  // it for a count of 0 or less.
  if (inCount > 0) ZEK_CHECK_OUT(ipReportIds);
  return RunList(t, server, inCount, ipReportIds, 63);
}

STDMETHODIMP CVyKHarnReportDb::UnlockForms(IVyKSalSession* ipSession, LONG inCount, LONG* ipFormIds) {
  Texts t("UnlockForms", "Failed to unlock forms: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  if (inCount > 0) ZEK_CHECK_OUT(ipFormIds);
  return RunList(t, server, inCount, ipFormIds, 64);
}

STDMETHODIMP CVyKHarnReportDb::GetReportAttribute(IVyKSalSession* ipSession, LONG inReportId, LONG inAttributeId,
                                                  VARIANT* opVal) {
  Texts t("GetReportAttribute",
          "Failed to retrieve attribute " + Id(inAttributeId) + " for report with id: " + Id(inReportId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  // VariantInit below marks the variant empty without freeing what it held, so the caller must not
  // pass one that still owns a string or an object.
  ZEK_CHECK_OUT(opVal);
  ::VariantInit(opVal);
  return RunDirect(t, server,
                   [&](IHarnwickServer* s) { return s->GetReportAttribute(inReportId, inAttributeId, opVal); });
}

STDMETHODIMP CVyKHarnReportDb::StudyHasAudioReport(IVyKSalSession* ipSession, LONG inStudyId, LONG* opbVal) {
  Texts t("StudyHasAudioReport", "Failed to determine if study with id " + Id(inStudyId) + " has audio report. ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  ZEK_CHECK_OUT(opbVal);
  *opbVal = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->StudyHasAudioReport(inStudyId, opbVal); });
}

STDMETHODIMP CVyKHarnReportDb::GetNextLockedReport(IVyKSalSession* ipSession, LONG* oplReportId, LONG* oplUserId) {
  Texts t("GetNextLockedReport", "Failed to retrieve next locked report: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  if (oplReportId == nullptr || oplUserId == nullptr)
    return Refuse(E_INVALIDARG, t.source, "Invalid argument(s): oplReportId, oplUserId. Null pointer(s).");
  *oplReportId = 0;
  *oplUserId = 0;
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->GetNextLockedReport(oplReportId, oplUserId); });
}

STDMETHODIMP CVyKHarnReportDb::UnlockForm(IVyKSalSession* ipSession, LONG inFormId) {
  Texts t("UnlockForm", "Failed to unlock form with id " + Id(inFormId) + ". ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_SERVER();
  return RunDirect(t, server, [&](IHarnwickServer* s) { return s->UnlockForm(inFormId); });
}

STDMETHODIMP CVyKHarnReportDb::GetFormsOfDomainLang(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2,
                                                    LONG inValue3, LONG inValue4, IUnknown** oppFormsUnk) {
  Texts t("GetFormsOfDomainLang", "Failed to retrieve forms: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_OUT(oppFormsUnk);
  ZEK_CHECK_SERVER();
  *oppFormsUnk = nullptr;
  // Takes no riid and makes no stream copy: the object from the server goes to the caller as it
  // is, in contrast to GetFormsOfDomain.
  return RunDirect(t, server, [&](IHarnwickServer* s) {
    return s->GetFormsOfDomainLang(inValue1, inValue2, inValue3, inValue4, oppFormsUnk);
  });
}

STDMETHODIMP CVyKHarnReportDb::GetFormsOfUserLang(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2,
                                                  LONG inValue3, LONG inValue4, IUnknown** oppFormsUnk) {
  Texts t("GetFormsOfUserLang", "Failed to retrieve user forms: ");
  ZEK_CHECK_SESSION();
  ZEK_CHECK_OUT(oppFormsUnk);
  ZEK_CHECK_SERVER();
  *oppFormsUnk = nullptr;
  // As in GetFormsOfDomainLang, the caller receives the server's own object, not a copy.
  return RunDirect(t, server, [&](IHarnwickServer* s) {
    return s->GetFormsOfUserLang(inValue1, inValue2, inValue3, inValue4, oppFormsUnk);
  });
}
