/*
 * Forwards requests to export, print and email a report to the C library rptdistributorserver, and
 * lists the enterprise printers that it knows. The three sending methods differ in their texts and
 * library function and share Send, which fills a fixed-size record with the request and the
 * session's user. Library calls run inside a LibraryUse, which counts concurrent users under one
 * process-wide lock and starts and ends the library if nobody else had done so. Failures are
 * returned as COM errors with a text.
 */
#include <Kalvorn/Registration.h>
#include <Kalvorn/ReportDistributorAdapter.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>

#include <Haskett/Haskett.h>
#include <framework/fenwith_module.h>
#include <framework/util.h>
#include <win32/text.h>

#include <cstring>
#include <mutex>

namespace {

constexpr const char16_t* kFinalConstruct = u"CVyKHarnReportDistributor::FinalConstruct";
constexpr unsigned kRecordSize = sizeof(RptDistributorMetadata);
// The library receives the record as a bare pointer without its size, so a changed layout would go
// unnoticed at run time. The assertion stops the build instead.
static_assert(kRecordSize == 1808);

HRESULT Report(HRESULT hr, const char16_t* source, const char16_t* format, const char16_t* text = u"") {
  return FenwithModule()->ErrorW(hr, __uuidof(IVyKHarnReportDistributor), source, format, text);
}

// The library is one per process: calls of the adapters that find it
// uninitialised share one initialisation, ended by the last of them.
std::mutex g_libraryMu;
// The three variables below are read and changed under g_libraryMu. The count covers calls in
// progress, not adapter objects.
int g_libraryUsers = 0;
// True only if the first user found the library uninitialised. If other code had started it, it is
// left running when the count returns to 0.
bool g_libraryOurs = false;
kalvorn::ReportLibraryBrackets g_brackets;

// Brackets one use of the library. If call A raises the count to 1 and B to 2, A's end lowers it
// to 1 and only B's end shuts the library down: one init and one term for both.
class LibraryUse {
 public:
  explicit LibraryUse(const char* clientName) {
    std::lock_guard lock(g_libraryMu);
    // Only the first user looks at the library's state, so the client name given to init is that
    // of the first of several overlapping calls.
    if (g_libraryUsers++ == 0) {
      g_libraryOurs = !rptdistributorserver_is_initialized();
      if (g_libraryOurs) {
        ++g_brackets.inits;
        rptdistributorserver_init(0, clientName);  // a failure shows in the call that follows
      }
    }
  }
  ~LibraryUse() { End(); }
  // Lets a caller finish before the scope ends. The flag makes a later call, such as the one from
  // the destructor, do nothing, so the count drops once for each use.
  void End() {
    if (ended_) return;
    ended_ = true;
    std::lock_guard lock(g_libraryMu);
    // The shutdown runs under the lock, so a use starting at the same moment waits and then
    // initialises the library afresh.
    if (--g_libraryUsers == 0 && g_libraryOurs) {
      g_libraryOurs = false;
      ++g_brackets.terms;
      rptdistributorserver_term();
    }
  }
  // A copy would lower the count a second time for a single increment.
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

 private:
  bool ended_ = false;
};

// The text must be at most 255 bytes long so that the terminator still fits in the field.
// ReportFieldText guarantees this, and the literals passed in are far shorter.
void CopyField(char (&field)[256], const std::string& text) {
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = 0;
}

std::string ClientName() {
  std::u16string name = GetLocalComputerName();
  if (name.empty()) {  // before the server read it (a client of the classes alone)
    char16_t buffer[256];
    // On input this is the buffer size, on success the length without the terminator. If the call
    // fails, the name stays empty and the record carries an empty client name.
    DWORD size = 256;
    if (::GetComputerNameW(buffer, &size)) name.assign(buffer, size);
  }
  return kalvorn::ReportFieldText(name.data(), name.size());
}

using LibraryCall = int (*)(RptDistributorMetadata*, unsigned, const void*);

// What differs between the three sending methods in wording. libraryText is raised when the
// library returns a negative result, and then takes the place of "%s" in failed.
struct SendTexts {
  const char16_t* source;
  const char16_t* failed;   // "%s" is the failure's text
  const char16_t* unknown;
  const char* libraryText;
  const char16_t* dataArgument;  // null: no null-data check
};

HRESULT Send(const SendTexts& t, LibraryCall call, IVyKSalSession* session, BSTR process, LONG study, LONG patient,
             ULONG report, BSTR destination, ULONG size, const BYTE* data) {
  if (session == nullptr) return Report(E_INVALIDARG, t.source, u"%s", u"Invalid argument ipSession. Null pointer.");
  // Null data is refused only if a size is claimed for it; null with size 0 goes on to the
  // library.
  if (t.dataArgument != nullptr && data == nullptr && size != 0) return Report(E_INVALIDARG, t.source, u"%s", t.dataArgument);
  try {
    // Zeroed at the start, so the user id stays 0 and the user texts stay empty when a lookup
    // below gives nothing.
    RptDistributorMetadata record{};
    std::string client = ClientName();
    CopyField(record.ClientName, client);
    CopyField(record.ProcessName, kalvorn::ReportFieldText(process, ::SysStringLen(process)));
    CopyField(record.Destination, kalvorn::ReportFieldText(destination, ::SysStringLen(destination)));
    record.StudyID = study;
    record.PatientID = patient;
    record.ReportID = report;
    // The user is the one the server made the session for; a session of the
    // caller's own making names nobody.
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> user;
    // A missing directory or an unknown session is no failure; the request is then sent without a
    // user. The id and the login name are also looked up independently, so one can be present
    // without the other.
    if (directory && SUCCEEDED(directory->GetSessionUser(session, &user)) && user) {
      LONG id = 0;
      if (SUCCEEDED(directory->GetUserId(user, &id))) record.UserID = id;
      ATL::CComBSTR login;
      if (SUCCEEDED(directory->GetUserLoginName(user, &login))) {
        CopyField(record.Option2, kalvorn::ReportFieldText(login, login.Length()));  // ClientLoginName
        std::memcpy(record.UserName, record.Option2, sizeof record.UserName);
      }
    }
    CopyField(record.Option1, "127.0.0.1");  // ClientAddress
    CopyField(record.Option3, "n/a");        // AdditionalInfo
    FenwithModule()->TraceW(eCatService, u"Call %s. Content Data [%u bytes] Meta [%u bytes]", t.source, size,
                            kRecordSize);
    int result = 0;
    {
      // The inner scope ends the library use before the result is judged, so it is already over
      // when the failure is thrown.
      LibraryUse use(client.c_str());
      result = call(&record, size, data);
    }
    // Only negative results count as failures. Throwing here lets the handlers below build the
    // message in the same way as for the other exceptions.
    if (result < 0) throw util::runtime_errorh(t.libraryText, E_FAIL);
    return S_OK;
  } catch (const util::com_exception& e) {
    std::u16string text = zek::Utf8ToUtf16(e.what());
    return Report(e.hresult(), t.source, t.failed, text.c_str());
  } catch (...) {
    return Report(E_FAIL, t.source, u"%s", t.unknown);
  }
}

}  // namespace

// Prepares a text for a 256-byte record field: UTF-8, without an embedded null and at most 255
// bytes long. A null pointer gives an empty text whatever the length says.
std::string kalvorn::ReportFieldText(const char16_t* text, size_t length) {
  std::string out = zek::Utf16ToUtf8(std::u16string_view(text ? text : u"", text ? length : 0));
  // A C reader would stop at the first null anyway, so the rest is dropped before the length is
  // measured.
  if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  if (out.size() > 255) {
    // Moves back to the start of a character so that none is split. With 254 letters followed by a
    // two-byte character, byte 255 is a continuation byte, the cut moves to 254, and the whole
    // character is dropped.
    size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

kalvorn::ReportLibraryBrackets kalvorn::ReportLibraryBracketsForTesting() {
  // Copies both counters under the lock, so that they belong to the same moment.
  std::lock_guard lock(g_libraryMu);
  return g_brackets;
}

HRESULT WINAPI CVyKHarnReportDistributor::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKHarnReportDistributor, bRegister);
}

HRESULT CVyKHarnReportDistributor::FinalConstruct() {
  FenwithModule()->TraceW(eCatService, u"%s:  FinalConstruct of SAL HarnReport Distributor is Done.", kFinalConstruct);
  return S_OK;
}

STDMETHODIMP CVyKHarnReportDistributor::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKHarnReportDistributor)) ? S_OK : S_FALSE;
}

// Nothing has to be created in advance, because each call brings the library up through LibraryUse
// when needed.
STDMETHODIMP CVyKHarnReportDistributor::CreateHarnReportDistributorServer(IVyKSalSession*, BSTR) { return S_OK; }

STDMETHODIMP CVyKHarnReportDistributor::ExportReport(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId,
                                                     LONG inPatientId, ULONG inReportId, BSTR ibstrDestination,
                                                     ULONG inDataSize, BYTE* ipData) {
  static constexpr SendTexts texts{u"CVyKHarnReportDistributor::ExportReport", u"Failed to export report: %s.",
                                   u"Failed to export report: Unknown Error.",
                                   "rptdistributorserver_export_report threw an exception.",
                                   u"Invalid argument ipExportReportData. Null pointer."};
  return Send(texts, rptdistributorserver_export_report, ipSession, ibstrProcessName, inStudyId, inPatientId,
              inReportId, ibstrDestination, inDataSize, ipData);
}

STDMETHODIMP CVyKHarnReportDistributor::PrintReport(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId,
                                                    LONG inPatientId, ULONG inReportId, BSTR ibstrPrinter,
                                                    ULONG inDataSize, BYTE* ipData) {
  // The null at the end switches off the data check, so unlike export and email, null data with a
  // nonzero size is passed on.
  static constexpr SendTexts texts{u"CVyKHarnReportDistributor::PrintReport", u"Failed to print report: %s.",
                                   u"Failed to print report: Unknown Error.",
                                   "rptdistributorserver_print_report threw an exception.", nullptr};
  return Send(texts, rptdistributorserver_print_report, ipSession, ibstrProcessName, inStudyId, inPatientId,
              inReportId, ibstrPrinter, inDataSize, ipData);
}

STDMETHODIMP CVyKHarnReportDistributor::EmailReport(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId,
                                                    LONG inPatientId, ULONG inReportId, BSTR ibstrAddress,
                                                    ULONG inDataSize, BYTE* ipData) {
  static constexpr SendTexts texts{u"CVyKHarnReportDistributor::EmailReport", u"Failed to email report: %s.",
                                   u"Failed to email report: Unknown Error.",
                                   "rptdistributorserver_email_report threw an exception.",
                                   u"Invalid argument ipEmailReportData. Null pointer."};
  return Send(texts, rptdistributorserver_email_report, ipSession, ibstrProcessName, inStudyId, inPatientId,
              inReportId, ibstrAddress, inDataSize, ipData);
}

// On S_OK the caller owns the result and frees both strings of each entry with SysFreeString and
// the array with CoTaskMemFree. Without printers it returns S_FALSE, a count of 0 and a null
// array.
STDMETHODIMP CVyKHarnReportDistributor::GetEnterprisePrinters(IVyKSalSession* ipSession, LONG* oplCount,
                                                              EnterprisePrinterEntry** oppPrinters) {
  constexpr const char16_t* source = u"CVyKHarnReportDistributor::GetEnterprisePrinters";
  if (ipSession == nullptr) return Report(E_INVALIDARG, source, u"%s", u"Invalid argument ipSession. Null pointer.");
  if (oplCount == nullptr) return Report(E_INVALIDARG, source, u"%s", u"Invalid argument oplCount. Null pointer.");
  if (oppPrinters == nullptr)
    return Report(E_INVALIDARG, source, u"%s", u"Invalid argument oppPrinters. Null pointer.");
  *oplCount = 0;
  *oppPrinters = nullptr;
  EnterprisePrinterEntry* entries = nullptr;
  int count = 0;
  // Walks all count entries, including those not yet filled: they are zeroed, and SysFreeString
  // accepts null. It therefore needs count unchanged, and clearing entries makes a second call
  // harmless.
  auto freeEntries = [&] {
    if (entries == nullptr) return;
    for (int i = 0; i < count; ++i) {
      ::SysFreeString(entries[i].PrinterName);
      ::SysFreeString(entries[i].PrinterDetail);
    }
    ::CoTaskMemFree(entries);
    entries = nullptr;
  };
  try {
    std::string client = ClientName();
    LibraryUse use(client.c_str());
    // Used for the trace only; the list is requested whatever the answer is.
    bool alive = rptdistributorserver_is_server_alive() != 0;
    void* buffer = nullptr;
    rptdistributorserver_get_enterprise_printers(&count, &buffer);
    if (count < 0) count = 0;
    FenwithModule()->TraceW(eCatService, u"Call %s. Alive = %s Count = %u", source, alive ? u"True" : u"false",
                            static_cast<unsigned>(count));
    // Gives the buffer back to the library with the count it came with. It is called before
    // use.End(), because that may shut the library down.
    auto freeBuffer = [&] {
      if (buffer != nullptr) rptdistributorserver_free_enterprise_printers_buffer(count, &buffer);
      buffer = nullptr;
    };
    if (count == 0) {
      freeBuffer();
      use.End();
      FenwithModule()->TraceW(eCatWarning, u"Call %s. request to get enterprise printers return no printers", source);
      return S_FALSE;
    }
    entries = static_cast<EnterprisePrinterEntry*>(::CoTaskMemAlloc(sizeof(EnterprisePrinterEntry) * count));
    if (entries == nullptr) {
      freeBuffer();
      use.End();
      count = 0;
      return Report(E_OUTOFMEMORY, source, u"%s", u"Out of memory copying printer names.");
    }
    // The zeroing has to come before the loop, since freeEntries may meet entries that the loop
    // never reached.
    std::memset(entries, 0, sizeof(EnterprisePrinterEntry) * count);
    const char* texts = static_cast<const char*>(buffer);
    HRESULT failure = S_OK;
    for (int i = 0; i < count && failure == S_OK; ++i) {
      // Each record takes 512 bytes, the name in the first 256 and the detail in the rest. Printer
      // 2 thus starts at byte 1024 and its detail at 1280. strnlen keeps a field that is full and
      // has no terminator from running into the next one.
      const char* entry = texts + static_cast<size_t>(i) * 512;
      std::u16string name = zek::Utf8ToUtf16(std::string_view(entry, ::strnlen(entry, 256)));
      std::u16string detail = zek::Utf8ToUtf16(std::string_view(entry + 256, ::strnlen(entry + 256, 256)));
      ATL::CComBSTR wideName(name.c_str()), wideDetail(detail.c_str());
      if (!wideName || !wideDetail) {
        failure = E_FAIL;
        break;
      }
      // Copy allocates separate strings for the caller, as the two local ones are freed at the end
      // of each pass.
      entries[i].PrinterName = wideName.Copy();
      entries[i].PrinterDetail = wideDetail.Copy();
      if (entries[i].PrinterName == nullptr || entries[i].PrinterDetail == nullptr) {
        failure = E_OUTOFMEMORY;
        break;
      }
      FenwithModule()->TraceW(eCatWarning, u"Call %s. Printer # %u [%ls] [%ls]", source, static_cast<unsigned>(i),
                              wideName.m_str, wideDetail.m_str);
    }
    freeBuffer();
    use.End();
    // The outputs are written only after every printer was converted, so the caller never gets a
    // partial list. Running out of memory is returned as a bare code without a text.
    if (failure != S_OK) {
      freeEntries();
      count = 0;
      if (failure == E_OUTOFMEMORY) return E_OUTOFMEMORY;
      return Report(E_FAIL, source, u"%s", u"Failed to get get enterprise printers. Unknown Error.");
    }
    *oplCount = count;
    *oppPrinters = entries;
    return S_OK;
  } catch (const util::com_exception& e) {
    // An exception can arrive with the array half filled, so it is released before the error is
    // reported.
    freeEntries();
    std::u16string text = zek::Utf8ToUtf16(e.what());
    return Report(e.hresult(), source, u"Failed to get get enterprise printers. %s", text.c_str());
  } catch (...) {
    freeEntries();
    return Report(E_FAIL, source, u"%s", u"Failed to get get enterprise printers. Unknown Error.");
  }
}
