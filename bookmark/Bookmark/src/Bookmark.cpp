// The bookmark object: saves what a display protocol shows as a bookmark of
// its anchor study through the SAL server, and rebuilds the display protocol
// of a stored bookmark. Free-threaded; one reader/writer lock per object.
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <oleauto.h>

#include <framework/fenwith_module.h>

#include <embedded/kBookmarkRgs.h>

#include <Bookmark.h>
#include <SalSingleUserProxy.h>
#include <Talliv/Talliv.h>
#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <VyKSalUsers.h>

#include <win32/clock.h>
#include <win32/text.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BookmarkBuffer.h"

// Carries a display protocol between its live form and stored bytes. On the writing path a caller
// sets a protocol and perhaps a name, and Save gathers the user, the monitors, the working sets
// and the registrations, packs them into one buffer and adds it to the anchor study. On the
// reading path Initialize fetches the attributes of a stored bookmark, and GetDP then fetches its
// bytes and rebuilds the protocol. Serialize and DeSerialize run the same byte format on buffers
// of the caller, with no server session. A successful Initialize closes the writing path: SetDP,
// SetName and Save then return S_FALSE without changing anything.
class CBookmarkModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CBookmarkModule>> {};

// ATL expects one module object per DLL, and its base constructor publishes this instance to the
// rest of ATL. The exports at the end of the file work on it.
CBookmarkModule _AtlModule;

namespace {

using namespace bookmark;

// The message travels as an argument of "%s", so a percent sign in it is not read as a format.
// Errors are raised for IVyKBookmark, the one interface InterfaceSupportsErrorInfo answers for.
HRESULT Raise(HRESULT hr, const char16_t* source, const char16_t* message) {
  return FenwithModule()->ErrorW(hr, __uuidof(IVyKBookmark), source, u"%s", message);
}

// Frees the strings with the BSTR allocator and the monitor array and the structure with the COM
// task allocator. Null members are fine, so a partly filled structure can be freed as long as it
// was zeroed when allocated. The caller's pointer is left dangling and has to be reset or
// overwritten.
void FreeAttributes(tagBookmarkAttributes* a) {
  if (a == nullptr) return;
  ::SysFreeString(a->basicAttrib_.name_);
  ::SysFreeString(a->basicAttrib_.authorId_);
  ::SysFreeString(a->basicAttrib_.authorName_);
  ::SysFreeString(a->exAttrib_.bkFileName_);
  ::CoTaskMemFree(a->basicAttrib_.pMonitors_);
  ::CoTaskMemFree(a);
}

// CreateRunning nulls the result before it does anything else, so a failure leaves the caller's
// smart pointer empty.
HRESULT GetSalServer(IVyKSalServer** server) {
  return CreateRunning(__uuidof(VyKSalServer), __uuidof(IVyKSalServer), reinterpret_cast<void**>(server));
}

// Gets the session and the user through the single-user proxy. Both are held in local smart
// pointers and handed over only once both exist, so a failure writes neither output and leaks
// nothing.
HRESULT GetSalSession(IVyKSalSession** session, IVyKSalUser** user) {
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy;
  HRESULT hr = CreateRunning(__uuidof(VyKSalSingleUserProxy), __uuidof(IVyKSalSingleUserProxy),
                             reinterpret_cast<void**>(&proxy));
  // A success code that comes without an object is turned into E_FAIL, so callers need only test
  // the result and not the pointers. The two steps below do the same.
  if (FAILED(hr) || !proxy) {
    FenwithModule()->TraceW(eCatError, u"%s",
                            u"CVyKBookmark::GetSalSession:  Failed to create instance of SAL Single User Proxy.");
    return FAILED(hr) ? hr : E_FAIL;
  }
  ATL::CComPtr<IVyKSalSession> s;
  hr = proxy->GetSession(1, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&s));
  if (FAILED(hr) || !s) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::GetSalSession:  Failed to retrieve SAL Session Object.");
    return FAILED(hr) ? hr : E_FAIL;
  }
  ATL::CComPtr<IVyKSalUser> u;
  hr = proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&u));
  if (FAILED(hr) || !u) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::GetSalSession:  Failed to retrieve SAL User Object.");
    return FAILED(hr) ? hr : E_FAIL;
  }
  *session = s.Detach();
  *user = u.Detach();
  return S_OK;
}

// The result can be a success with a null study, as the server's answer is passed on unchanged.
// Each caller therefore tests the pointer as well as the code.
HRESULT GetSalStudy(IVyKSalServer* server, IVyKSalSession* session, LONG id, IVyKSalStudy** study) {
  if (server == nullptr || session == nullptr) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::GetSalStudy:  Invalid Parameter(s).");
    return E_INVALIDARG;
  }
  return server->GetStudyWithId(session, id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(study));
}

// On success the caller owns both strings; SaveSteps holds them in CComBSTR objects. GetUserName
// also yields a third string, which is received here only so that it gets freed.
HRESULT GetSalUserInfo(IVyKSalUser* user, LONG* id, BSTR* first, BSTR* second) {
  if (user == nullptr) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::GetSalUserInfo:  Invalid Parameter(s).");
    return E_INVALIDARG;
  }
  // An exception from the user object is turned into E_FAIL here, because this runs inside the COM
  // method Save, and C++ exceptions must not cross a COM boundary.
  try {
    HRESULT hr = user->GetUserId(id);
    if (FAILED(hr)) {
      FenwithModule()->TraceW(eCatError,
                              u"CVyKBookmark::GetSalUserInfo: Failed to retrieve User Property %s. SAL GetUserId "
                              u"returned with HRESULT %x.",
                              u"User Id", hr);
      return hr;
    }
    ATL::CComBSTR third;
    hr = user->GetUserName(first, second, &third);
    if (FAILED(hr)) {
      FenwithModule()->TraceW(eCatError,
                              u"CVyKBookmark::GetSalUserInfo: Failed to retrieve User Property %s. SAL GetUserName "
                              u"Method returned with HRESULT %x.",
                              u"User Name", hr);
      return hr;
    }
    return S_OK;
  } catch (...) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::GetSalUserInfo: Unknown Error Occurred.");
    return E_FAIL;
  }
}

// Now as local time, to the second, as a DATE.
DATE LocalNow() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  now.wMilliseconds = 0;
  // Stays 0 if the conversion below fails, which as a DATE means 30 December 1899.
  DATE date = 0;
  ::SystemTimeToVariantTime(&now, &date);
  return date;
}

}  // namespace

// The object is in one of two modes. While m_initialized is false it takes a protocol and a name
// to save; once it is true it stands for a stored bookmark and refuses changes. The public
// bookmark methods take m_lock themselves, and the private helpers that touch members rely on
// their caller holding it.
class ATL_NO_VTABLE CVyKBookmark : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                   public ATL::CComCoClass<CVyKBookmark, &CLSID_VyKBookmark>,
                                   public ISupportErrorInfo,
                                   public IVyKBookmark {
 public:
  // The number has to match the one given to ZEK_REGISTRY_RESOURCE below, which ties it to the
  // registration script.
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CVyKBookmark)

  BEGIN_COM_MAP(CVyKBookmark)
  COM_INTERFACE_ENTRY(IVyKBookmark)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  ~CVyKBookmark() { FreeAttributes(m_attributes); }

  // COM clients ask this before they trust the thread's error object; S_OK tells them that the
  // texts set through Raise belong to the failed call.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return ::IsEqualIID(riid, __uuidof(IVyKBookmark)) ? S_OK : S_FALSE;
  }

  // Returns S_OK when the bookmark was found, S_FALSE when the study has none with this id, and a
  // failure code otherwise. Only S_OK sets m_initialized.
  STDMETHOD(Initialize)(LONG lStudyID, GUID* BkID) override {
    constexpr const char16_t* source = u"CVyKBookmark::Initialize:";
    if (BkID == nullptr) return Raise(E_INVALIDARG, source, u"Invalid Parameter (BkID cannot be NULL).");
    Talliv::CWriteLockScope guard(m_lock);
    Trace(eCatVerbose, u"CVyKBookmark::Initialize() STARTS, this=%x");
    // The old state is dropped before the first call that can fail. After a failure or S_FALSE the
    // object is therefore empty, with no protocol, name or attributes left from its earlier use,
    // and GetDP answers S_FALSE.
    FreeAttributes(m_attributes);
    m_attributes = nullptr;
    m_dp.Release();
    m_name.Empty();
    m_studyId = lStudyID;
    m_initialized = false;
    ATL::CComPtr<IVyKSalServer> server;
    HRESULT hr = GetSalServer(&server);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to get an instance of the VyKSalDistributed.");
    ATL::CComPtr<IVyKSalSession> session;
    ATL::CComPtr<IVyKSalUser> user;
    hr = GetSalSession(&session, &user);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to retrieve SAL Session and User Object for logged on user.");
    ATL::CComPtr<IVyKSalStudy> study;
    hr = GetSalStudy(server, session, lStudyID, &study);
    if (FAILED(hr) || !study)
      return FenwithModule()->ErrorW(FAILED(hr) ? hr : E_FAIL, __uuidof(IVyKBookmark), source,
                                     u"Failed to retrieve study with ID %d from SAL.", lStudyID);
    tagBookmarkAttributes* attributes = nullptr;
    hr = study->GetBookmark(session, *BkID, &attributes);
    if (FAILED(hr)) {
      // The server may have filled the structure before it failed, so whatever it handed out is
      // freed here; null is accepted.
      FreeAttributes(attributes);
      return Raise(hr, source, u"Method GetBookmark failed.");
    }
    if (attributes == nullptr) {
      FenwithModule()->TraceW(eCatWarning, u"%s",
                              u"CVyKBookmark::Initialize: No bookmark found, bookmark object is not initialized.");
      return S_FALSE;
    }
    // Ownership passes to the object, which frees the structure on the next Initialize or in the
    // destructor.
    m_attributes = attributes;
    m_initialized = true;
    Trace(eCatVerbose, u"CVyKBookmark::Initialize() ENDS, this=%x");
    return S_OK;
  }

  // Saves the protocol given to SetDP under a new id. S_FALSE means nothing was saved: the object
  // stands for a stored bookmark, has no protocol, or no monitor was found. A successful Save
  // leaves m_initialized false, so a further Save makes another bookmark with another id.
  STDMETHOD(Save)(GUID* opBookmarkId) override {
    constexpr const char16_t* source = u"CVyKBookmark::Save";
    if (opBookmarkId == nullptr)
      return Raise(E_INVALIDARG, source, u"Invalid Parameter (opBookmarkId cannot be NULL).");
    *opBookmarkId = GUID_NULL;
    Talliv::CWriteLockScope guard(m_lock);
    if (m_initialized) return S_FALSE;
    if (!m_dp) {
      FenwithModule()->TraceW(eCatWarning, u"%s", u"CVyKBookmark::Save: There is no display protocol to save");
      return S_FALSE;
    }
    // Drops the attributes an earlier Save left behind.
    FreeAttributes(m_attributes);
    m_attributes = static_cast<tagBookmarkAttributes*>(::CoTaskMemAlloc(sizeof(tagBookmarkAttributes)));
    if (m_attributes == nullptr)
      return Raise(E_OUTOFMEMORY, source, u"Not enough memory for BookmarkAttibutes allocation.");
    // Zeroing is required, not cosmetic: SaveSteps can stop at any point, and FreeAttributes then
    // frees whatever the pointers hold.
    std::memset(m_attributes, 0, sizeof(tagBookmarkAttributes));
    HRESULT hr = ::CoCreateGuid(&m_attributes->basicAttrib_.id_);
    if (FAILED(hr)) return Raise(hr, source, u"GUID creation failed.");
    *opBookmarkId = m_attributes->basicAttrib_.id_;
    if (m_name.m_str != nullptr) m_attributes->basicAttrib_.name_ = m_name.Copy();
    hr = SaveSteps(source);
    // Compared with S_OK rather than tested with FAILED, because SaveSteps also returns S_FALSE
    // when there are no monitors, and the half-filled attributes must not show up in GetAttributes
    // then either.
    if (hr != S_OK) {
      FreeAttributes(m_attributes);
      m_attributes = nullptr;
    }
    return hr;
  }

  // Takes a reference and releases the protocol held before; null clears it. Once the object is
  // initialized the argument is ignored and S_FALSE returned.
  STDMETHOD(SetDP)(IZekDPDisplayProtocol* pDP) override {
    Talliv::CWriteLockScope guard(m_lock);
    if (m_initialized) return S_FALSE;
    m_dp = pDP;
    return S_OK;
  }

  STDMETHOD(GetDP)(IZekDPDisplayProtocol** ppDP) override {
    if (ppDP == nullptr) return Raise(E_INVALIDARG, u"CVyKBookmark::GetDP:", u"Invalid Parameter (ppDP cannot be NULL).");
    *ppDP = nullptr;
    constexpr const char16_t* source = u"CVyKBookmark::GetDP";
    Talliv::CWriteLockScope guard(m_lock);
    // A protocol given to SetDP wins and is returned as the same object with a reference added,
    // without any call to the server.
    if (m_dp) {
      Trace(eCatVerbose, u"CVyKBookmark::GetDP() A valid DP is available, this=%x");
      *ppDP = ATL::CComPtr<IZekDPDisplayProtocol>(m_dp).Detach();
      return S_OK;
    }
    if (!m_initialized || m_attributes == nullptr) {
      FenwithModule()->TraceW(eCatWarning, u"%s", u"CVyKBookmark::GetDP: Bookmark not initialized.");
      return S_FALSE;
    }
    Trace(eCatVerbose, u"CVyKBookmark::GetDP() No valid DP and is initialized, this=%x");
    // This name is looked at for tracing only. "::cached::" is 10 characters, so "::cached::1234"
    // gives 1234, which is compared with m_studyId; a mismatch is logged and the load goes on with
    // m_studyId. The length test comes first so that the comparison stays inside the string.
    const BSTR file = m_attributes->exAttrib_.bkFileName_;
    if (file != nullptr && ::SysStringLen(file) >= 10 && std::memcmp(file, u"::cached::", 10 * sizeof(char16_t)) == 0) {
      std::string digits = zek::Utf16ToUtf8(std::u16string_view(file + 10, ::SysStringLen(file) - 10));
      unsigned long read = std::strtoul(digits.c_str(), nullptr, 10);
      if (static_cast<LONG>(read) != m_studyId)
        FenwithModule()->TraceW(eCatVerbose, u"CVyKBookmark::GetDP: m_lInitialStudyID (%u) != lStudyID (%u).",
                                static_cast<unsigned>(m_studyId), static_cast<unsigned>(read));
    }
    ATL::CComPtr<IVyKSalSession> session;
    ATL::CComPtr<IVyKSalUser> user;
    HRESULT hr = GetSalSession(&session, &user);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to retrieve SAL Session and User Object for logged on user.");
    ATL::CComPtr<IVyKSalServer> server;
    hr = GetSalServer(&server);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to get an instance of the VyKSalDistributed.");
    ATL::CComPtr<IVyKSalStudy> study;
    hr = GetSalStudy(server, session, m_studyId, &study);
    if (FAILED(hr) || !study)
      return FenwithModule()->ErrorW(FAILED(hr) ? hr : E_FAIL, __uuidof(IVyKBookmark), source,
                                     u"Failed to retrieve SAL Study Object for Study %d.", m_studyId);
    ULONG length = 0;
    BYTE* buffer = nullptr;
    hr = study->GetBookmarkData(session, *m_attributes, &buffer, &length);
    if (FAILED(hr)) {
      ::CoTaskMemFree(buffer);
      return Raise(hr, source, u"Unable to access data from loaded file.");
    }
    if (length == 0 || buffer == nullptr) {
      // A success without data gives no display protocol: a failure, not S_OK.
      ::CoTaskMemFree(buffer);
      return Raise(E_FAIL, source, u"Unable to access data from loaded file.");
    }
    // InternalDeSerialize takes no lock, so it can run under the one held here. The result is not
    // kept in m_dp: each GetDP on a stored bookmark fetches the bytes again and gives the caller a
    // fresh protocol.
    hr = InternalDeSerialize(length, buffer, ppDP);
    ::CoTaskMemFree(buffer);
    if (FAILED(hr) || *ppDP == nullptr) {
      if (*ppDP) (*ppDP)->Release();
      *ppDP = nullptr;
      return Raise(FAILED(hr) ? hr : E_FAIL, source, u"InternalSerialize() failed");
    }
    return hr;
  }

  STDMETHOD(SetName)(BSTR bstrBkName) override {
    Talliv::CWriteLockScope guard(m_lock);
    if (m_initialized) return S_FALSE;
    // The name is emptied first because m_str is assigned directly below, which would leak the old
    // string. Null thus clears the name, and if the allocation fails the old name is gone too.
    m_name.Empty();
    if (bstrBkName != nullptr) {
      // Copied by length instead of up to the first null character, so embedded nulls survive.
      m_name.m_str = ::SysAllocStringLen(bstrBkName, ::SysStringLen(bstrBkName));
      if (m_name.m_str == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // Gives the caller a deep copy to free, so it stays valid when the object is initialized again
  // or released. S_FALSE means there are no attributes yet; they exist after a successful
  // Initialize or Save.
  STDMETHOD(GetAttributes)(tagBookmarkAttributes** ppAttributes) override {
    if (ppAttributes == nullptr)
      return Raise(E_INVALIDARG, u"CVyKBookmark::GetAttributes:", u"Invalid Parameter (ppAttributes cannot be NULL).");
    *ppAttributes = nullptr;
    Talliv::CReadLockScope guard(m_lock);
    if (m_attributes == nullptr) return S_FALSE;
    auto* copy = static_cast<tagBookmarkAttributes*>(::CoTaskMemAlloc(sizeof(tagBookmarkAttributes)));
    if (copy == nullptr) {
      FenwithModule()->TraceW(eCatError, u"%s",
                              u"CVyKBookmark::GetAttributes: Cannot allocate memory for the bookmark attributes.");
      return E_OUTOFMEMORY;
    }
    // Lets FreeAttributes clean up the copy from any point below, since fields not reached yet are
    // null.
    std::memset(copy, 0, sizeof(*copy));
    const tagBookmarkBasicAttributes& from = m_attributes->basicAttrib_;
    tagBookmarkBasicAttributes& to = copy->basicAttrib_;
    to.id_ = from.id_;
    to.creationTime_ = from.creationTime_;
    // The chain stops at the first failed copy.
    bool ok = CopyText(from.name_, &to.name_) && CopyText(from.authorId_, &to.authorId_) &&
              CopyText(from.authorName_, &to.authorName_) &&
              CopyText(m_attributes->exAttrib_.bkFileName_, &copy->exAttrib_.bkFileName_);
    if (!ok) {
      FreeAttributes(copy);
      FenwithModule()->TraceW(eCatError, u"%s",
                              u"CVyKBookmark::GetAttributes: Cannot allocate memory for the bookmark attributes.");
      return E_OUTOFMEMORY;
    }
    // The count is set only after the array has been copied, so the copy never announces monitors
    // it does not hold; with a null array it reports 0.
    if (from.monCount_ > 0 && from.pMonitors_ != nullptr) {
      const size_t bytes = sizeof(tagMonitorDesc) * static_cast<size_t>(from.monCount_);
      to.pMonitors_ = static_cast<tagMonitorDesc*>(::CoTaskMemAlloc(bytes));
      if (to.pMonitors_ == nullptr) {
        FreeAttributes(copy);
        FenwithModule()->TraceW(eCatError, u"%s",
                                u"CVyKBookmark::GetAttributes: Cannot allocate memory for the monitor descriptors.");
        return E_OUTOFMEMORY;
      }
      std::memcpy(to.pMonitors_, from.pMonitors_, bytes);
      to.monCount_ = from.monCount_;
    }
    *ppAttributes = copy;
    return S_OK;
  }

  // On success the caller owns the buffer and frees it with CoTaskMemFree. On failure the outputs
  // that were given hold 0 and null.
  STDMETHOD(Serialize)(ULONG* pnBufferSize, BYTE** ppBuffer, IZekDPDisplayProtocol* piDP) override {
    constexpr const char16_t* source = u"CVyKBookmark::Serialize";
    if (pnBufferSize == nullptr || ppBuffer == nullptr || piDP == nullptr) {
      if (pnBufferSize) *pnBufferSize = 0;
      if (ppBuffer) *ppBuffer = nullptr;
      return Raise(E_INVALIDARG, source, u"Invalid input arguments");
    }
    *pnBufferSize = 0;
    *ppBuffer = nullptr;
    Talliv::CWriteLockScope guard(m_lock);
    // Build needs somewhere to put the anchor's id, but only Save has a use for it.
    LONG anchorId = 0;
    return Build(source, piDP, &anchorId, pnBufferSize, ppBuffer, true);
  }

  STDMETHOD(DeSerialize)(ULONG nBufferSize, BYTE* pBuffer, IZekDPDisplayProtocol** ppiDP) override {
    if (nBufferSize == 0 || pBuffer == nullptr || ppiDP == nullptr) {
      if (ppiDP) *ppiDP = nullptr;
      return Raise(E_INVALIDARG, u"CVyKBookmark::DeSerialize", u"Invalid input arguments");
    }
    Talliv::CWriteLockScope guard(m_lock);
    return InternalDeSerialize(nBufferSize, pBuffer, ppiDP);
  }

 private:
  // The format must take exactly one %x. The address is cut to 32 bits to match it, so in a 64-bit
  // process the trace shows the low half only.
  void Trace(FENWITH_TRCAT category, const char16_t* format) {
    FenwithModule()->TraceW(category, format, static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  }

  // A null source is a success that yields null; false means only that the allocation failed.
  static bool CopyText(BSTR from, BSTR* to) {
    *to = nullptr;
    if (from == nullptr) return true;
    *to = ::SysAllocStringLen(from, ::SysStringLen(from));
    return *to != nullptr;
  }

  // Serialize's steps: the engine block, the collected parts and the buffer.
  HRESULT Build(const char16_t* source, IZekDPDisplayProtocol* dp, LONG* anchorId, ULONG* size, BYTE** buffer,
                bool serializeTexts) {
    ATL::CComPtr<IZekPersistentEngine> engine;
    HRESULT hr = CreatePersistentEngine(&engine);
    if (FAILED(hr) || !engine)
      return Raise(FAILED(hr) ? hr : E_FAIL, source, u"Could not get the instance of persistent engine.");
    std::vector<WorkingSetEntry> workingSets;
    RegistrationList registrations;
    ZekPEBlock* block = nullptr;
    // From here on the block has to be released on every path: by FreeBlock in the branches below,
    // or by Write, which takes it over.
    hr = engine->SaveToBlock(dp, &block, 2);
    if (FAILED(hr) || block == nullptr) {
      FreeBlock(block);
      return Raise(FAILED(hr) ? hr : E_FAIL, source, u"Serializing DP failed.");
    }
    bool tooMany = false;
    hr = GetDPInfo4Serialize(dp, anchorId, &workingSets, &registrations, &tooMany);
    if (FAILED(hr)) {
      FreeBlock(block);
      // A protocol the reader would refuse keeps the bound's text for Serialize's caller.
      if (tooMany && serializeTexts) return hr;
      return Raise(E_FAIL, source, u"GetDPInfo4Serialize method failed.");
    }
    return Write(source, block, workingSets, registrations, size, buffer, serializeTexts);
  }

  HRESULT Write(const char16_t* source, ZekPEBlock* block, const std::vector<WorkingSetEntry>& workingSets,
                RegistrationList& registrations, ULONG* size, BYTE** buffer, bool serializeTexts) {
    // Frees the block and clears the registrations whatever the outcome once the buffer exists.
    // The total is 16 bytes plus the block, plus 8 and its data for each entry: a block of 100
    // bytes and one working set of 20 give 16 + 100 + 28 = 144.
    ULONG total = 0;
    BYTE* out = nullptr;
    // A total that does not fit the format leaves out null, so it is reported in the same way as a
    // failed allocation.
    if (TotalLength(block->length, workingSets, registrations, &total))
      out = static_cast<BYTE*>(::CoTaskMemAlloc(total));
    if (out == nullptr) {
      FreeBlock(block);
      return Raise(E_OUTOFMEMORY, source, u"Allocation for the buffer failed.");
    }
    HRESULT hr = InternalSerialize(out, total, block, workingSets, registrations);
    FreeBlock(block);
    registrations.Clear();
    if (FAILED(hr)) {
      ::CoTaskMemFree(out);
      // Serialize's caller gets the specific error InternalSerialize raised, such as too many
      // entries; Save replaces it with one general text.
      return serializeTexts ? hr
                            : Raise(E_FAIL, source, u"Failed to serialize the DP, the working set vector, and the FOR vector.");
    }
    *size = total;
    *buffer = out;
    return S_OK;
  }

  // Save from step 4 on; the attributes are m_attributes (freed by the caller on failure).
  HRESULT SaveSteps(const char16_t* source) {
    ATL::CComPtr<IVyKSalServer> server;
    HRESULT hr = GetSalServer(&server);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to get an instance of the VyKSalDistributed.");
    ATL::CComPtr<IVyKSalSession> session;
    ATL::CComPtr<IVyKSalUser> user;
    hr = GetSalSession(&session, &user);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to retrieve SAL Session and User Object for logged on user.");
    LONG userId = 0;
    ATL::CComBSTR first, second;
    hr = GetSalUserInfo(user, &userId, &first, &second);
    if (FAILED(hr)) return Raise(hr, source, u"Failed to retrieve SAL User Properties (e.g. User Id and User Name).");

    tagBookmarkBasicAttributes& basic = m_attributes->basicAttrib_;
    // The longest value, -2147483648, needs 11 characters and the terminator, so 16 are enough.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(userId));
    basic.authorId_ = ::SysAllocString(zek::Utf8ToUtf16(digits).c_str());
    // Joins the two parts as "first, second". The separator is added even when a part is missing,
    // so a user with neither gets ", ".
    std::u16string author;
    if (first.m_str) author.append(first.m_str, first.Length());
    author += u", ";
    if (second.m_str) author.append(second.m_str, second.Length());
    basic.authorName_ = ::SysAllocStringLen(author.data(), static_cast<UINT>(author.size()));
    if (basic.authorId_ == nullptr || basic.authorName_ == nullptr)
      return Raise(E_OUTOFMEMORY, source, u"Not enough memory for BookmarkAttibutes allocation.");
    basic.creationTime_ = LocalNow();

    ATL::CComPtr<IZekSIDisplayAreaInfoManager> manager;
    hr = CreateRunning(__uuidof(ZekSIDisplayAreaInfoManager), __uuidof(IZekSIDisplayAreaInfoManager),
                       reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return Raise(hr, source, u"Failed to get the instance of ZekSIDisplayAreaInfoManager.");
    ATL::CComPtr<IZekSIEnumDisplayAreaInfo> areaEnum;
    hr = CreateRunning(__uuidof(ZekSIEnumDisplayAreaInfo), __uuidof(IZekSIEnumDisplayAreaInfo),
                       reinterpret_cast<void**>(&areaEnum));
    if (FAILED(hr)) return Raise(hr, source, u"Failed to get the instance of ZekSIEnumDisplayAreaInfo.");
    // The monitors are collected first because the enumerator gives them one at a time, while the
    // descriptor array needs their number up front.
    std::vector<ATL::CComPtr<IZekSIDisplayAreaInfo>> areas;
    for (;;) {
      ATL::CComPtr<IZekSIDisplayAreaInfo> area;
      hr = areaEnum->Next(__uuidof(IZekSIDisplayAreaInfo), reinterpret_cast<void**>(&area));
      if (!area) break;
      if (FAILED(hr))
        return FenwithModule()->ErrorW(hr, __uuidof(IVyKBookmark), source,
                                       u"Failed to Enumerate through the list of System Monitors %x.", hr);
      areas.push_back(area);
    }
    basic.monCount_ = static_cast<LONG>(areas.size());
    if (areas.empty()) {
      FenwithModule()->TraceW(eCatError, u"%s", u"CVyKBookmark::Save: Number of monitors equal to zero.");
      return S_FALSE;
    }
    basic.pMonitors_ = static_cast<tagMonitorDesc*>(::CoTaskMemAlloc(sizeof(tagMonitorDesc) * areas.size()));
    if (basic.pMonitors_ == nullptr)
      return Raise(E_OUTOFMEMORY, source, u"Cannot allocate memory for all monitor descriptors.");
    // Each descriptor starts out as zeros, since GetAttributes later copies the whole array byte
    // for byte.
    std::memset(basic.pMonitors_, 0, sizeof(tagMonitorDesc) * areas.size());
    for (size_t i = 0; i < areas.size(); ++i) {
      areas[i]->GetColorDepth(&basic.pMonitors_[i].colorDepth_);
      areas[i]->GetRect(&basic.pMonitors_[i].rect_);
    }

    LONG anchorId = 0;
    std::vector<WorkingSetEntry> workingSets;
    RegistrationList registrations;
    // This comes before the study lookup because it finds the anchor's id. The bookmark is added
    // to the anchor study of the protocol, not to m_studyId.
    if (FAILED(GetDPInfo4Serialize(m_dp, &anchorId, &workingSets, &registrations)))
      return Raise(E_FAIL, source, u"GetDPInfo4Serialize method failed.");
    ATL::CComPtr<IVyKSalStudy> study;
    hr = GetSalStudy(server, session, anchorId, &study);
    if (FAILED(hr) || !study)
      return FenwithModule()->ErrorW(E_FAIL, __uuidof(IVyKBookmark), source,
                                     u"Failed to retrieve SAL Study Object for Study %d.", anchorId);
    ATL::CComPtr<IZekPersistentEngine> engine;
    hr = CreatePersistentEngine(&engine);
    if (FAILED(hr) || !engine)
      return Raise(FAILED(hr) ? hr : E_FAIL, source, u"Could not get the instance of persistent engine.");
    ZekPEBlock* block = nullptr;
    hr = engine->SaveToBlock(m_dp, &block, 2);
    if (FAILED(hr) || block == nullptr) {
      FreeBlock(block);
      return Raise(E_FAIL, source, u"Serializing DP failed.");
    }
    ULONG total = 0;
    BYTE* buffer = nullptr;
    // Write has released the block when it returns, on failure as well; on success the buffer is
    // ours to free.
    hr = Write(source, block, workingSets, registrations, &total, &buffer, false);
    if (FAILED(hr)) return hr;
    hr = study->AddBookmarkWithData(session, *m_attributes, buffer, total);
    ::CoTaskMemFree(buffer);
    if (FAILED(hr)) return Raise(hr, source, u"Method AddBookmark failed.");
    // S_OK is returned literally because Save discards the attributes on anything else, even on
    // another success code.
    return S_OK;
  }

  // Taken for writing by the methods that change state, and also by GetDP, Serialize and
  // DeSerialize; only GetAttributes shares it with other readers.
  Talliv::CReadWriteLock m_lock;
  bool m_initialized = false;
  // Set by SetDP only; a protocol rebuilt by GetDP is never stored here.
  ATL::CComPtr<IZekDPDisplayProtocol> m_dp;
  ATL::CComBSTR m_name;
  // Owned by the object; null when there is nothing to report.
  tagBookmarkAttributes* m_attributes = nullptr;
  // The study passed to Initialize, which GetDP needs to find the stored bytes again. Save does
  // not use it.
  LONG m_studyId = 0;
};

ZEK_REGISTRY_RESOURCE(101, kBookmarkRgs);

// Puts the class into ATL's object map, through which the DLL's class factory and registration
// code find it.
OBJECT_ENTRY_AUTO(CLSID_VyKBookmark, CVyKBookmark);

ZEK_DLL_EXPORTS(_AtlModule)
