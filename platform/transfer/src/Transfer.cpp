// The transfer component stand-in. Resources are memory behind file-mapping
// handles, never files: a resource opened for writing, once transferred, is
// kept in this process under its name for as long as the session it was
// transferred for lives (a session the component cannot follow to its end: as
// long as the transfer session that carried it); a resource opened for reading
// takes, when transferred, the bytes kept under its name, else the file of
// that name inside the medium's data folder (ZEK_HOOK_DATA_PATH, matched
// whatever its case; a name that would leave the folder, by its names or
// through a link, is refused), else the transfer fails ("not found"; a read
// that failed answers its own error). The sections of resources read are
// held to one budget for the process (kReadingBudgetBytes). A resource needs a
// name: an empty one would join every body stored without one. Names that
// start with "::cached::" stand for bodies kept in this process, never for a
// medium file.
//
// The session given with a transfer is followed through its events; the SAL
// server hands on only its own sessions, so following one never calls into a
// client's object.
#include <atlbase.h>
#include <atl/static_factory.h>
#include <atlcom.h>

#include <VyKST.h>
#include <embedded/kTransferRgs.h>
#include <windows.h>
#include <win32/lasterror.h>
#include <win32/mediafile.h>
#include <win32/path.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A medium file longer than this is refused whole, never handed out cut.
constexpr size_t kLargestFile = size_t{256} << 20;
constexpr DWORD kErrorFileTooLarge = 223;  // ERROR_FILE_TOO_LARGE

// What written resources may keep in this process at once (their bytes, names
// and entries): a client storing body after body under new names must not grow
// the process without end. Past it a write fails for want of quota (the
// component's, not the disc's), until sessions that kept bodies end.
constexpr size_t kKeptBudgetBytes = size_t{512} << 20;
constexpr size_t kKeptEntryBytes = 64;

// Who a kept body belongs to: a client's session, or a transfer session.
using OwnerId = uint64_t;

// Shared, so a read takes the bytes without copying them under the lock.
struct KeptBody {
  std::shared_ptr<const std::string> bytes;
  OwnerId owner = 0;
};

// What the sections of resources read hold at once, for every reader of the
// process: a read past it waits a little for room (kReadingWait) and is then
// refused "busy" (ERROR_BUSY), never copied. It takes the largest medium file.
// Holders never wait on a peer (a section is held for a disc read and one
// copy), so room comes back soon: one client reading a large body in a loop
// must not turn every other reader away.
constexpr size_t kReadingBudgetBytes = kLargestFile;
constexpr auto kReadingWait = std::chrono::seconds(3);
std::mutex g_readingLock;
std::condition_variable g_readingRoom;
size_t g_readingBytes = 0;  // under g_readingLock

bool ReserveReading(size_t size) {
  std::unique_lock<std::mutex> lock(g_readingLock);
  const size_t budget = zek::FileCap(kReadingBudgetBytes);
  if (size > budget) return false;  // no room will ever do
  // Decided again under the lock after each wake.
  if (!g_readingRoom.wait_for(lock, kReadingWait, [&] { return size <= budget - std::min(g_readingBytes, budget); }))
    return false;
  g_readingBytes += size;
  return true;
}
void ReleaseReading(size_t size) {
  if (size == 0) return;
  {
    std::lock_guard<std::mutex> lock(g_readingLock);
    g_readingBytes -= std::min(g_readingBytes, size);
  }
  g_readingRoom.notify_all();
}

std::mutex g_keptLock;
size_t g_keptBytes = 0;   // under g_keptLock
OwnerId g_lastOwner = 0;  // under g_keptLock
std::map<std::u16string, KeptBody>& Kept() {
  static auto* kept = new std::map<std::u16string, KeptBody>();
  return *kept;
}
// The names each owner's bodies are kept under (under g_keptLock).
std::map<OwnerId, std::set<std::u16string>>& Owned() {
  static auto* owned = new std::map<OwnerId, std::set<std::u16string>>();
  return *owned;
}
// The owner of each client session followed, by the session's identity
// (under g_keptLock); a session leaves it when its end is seen.
std::map<uintptr_t, OwnerId>& Followed() {
  static auto* followed = new std::map<uintptr_t, OwnerId>();
  return *followed;
}

size_t KeptCost(const std::u16string& name, size_t size) {
  return size + name.size() * sizeof(char16_t) + kKeptEntryBytes;
}

// An owner is live from here until DropOwner.
OwnerId NewOwner() {
  std::lock_guard<std::mutex> kept(g_keptLock);
  Owned().emplace(++g_lastOwner, std::set<std::u16string>());
  return g_lastOwner;
}

// Nothing can ask for an owner's bodies any more: they leave, with their room.
void DropOwner(OwnerId owner) {
  std::lock_guard<std::mutex> kept(g_keptLock);
  auto names = Owned().find(owner);
  if (names == Owned().end()) return;
  for (const std::u16string& name : names->second) {
    auto it = Kept().find(name);
    if (it == Kept().end() || it->second.owner != owner) continue;
    g_keptBytes -= std::min(g_keptBytes, KeptCost(it->first, it->second.bytes->size()));
    Kept().erase(it);
  }
  Owned().erase(names);
}

// Advised to a client session's events, which never fire: the session lets
// it go when it ends (or its process or connection goes), and with it go the
// bodies kept for that session.
class ATL_NO_VTABLE CSessionEnd : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSalSessionEvents {
 public:
  BEGIN_COM_MAP(CSessionEnd)
  COM_INTERFACE_ENTRY(IVyKSalSessionEvents)
  END_COM_MAP()

  void Init(uintptr_t session, OwnerId owner) {
    m_session = session;
    m_owner = owner;
  }
  void FinalRelease() {
    {
      std::lock_guard<std::mutex> kept(g_keptLock);
      auto it = Followed().find(m_session);
      if (it != Followed().end() && it->second == m_owner) Followed().erase(it);
    }
    DropOwner(m_owner);
  }

 private:
  uintptr_t m_session = 0;
  OwnerId m_owner = 0;
};

// The owner of what is kept for a client session, once its end can be
// followed (through the session's events); nothing when it cannot.
std::optional<OwnerId> SessionOwner(IVyKSalSession* session) {
  if (session == nullptr) return std::nullopt;
  ATL::CComPtr<IUnknown> identity;
  if (FAILED(session->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
    return std::nullopt;
  const auto key = reinterpret_cast<uintptr_t>(identity.p);
  {
    std::lock_guard<std::mutex> kept(g_keptLock);
    auto it = Followed().find(key);
    if (it != Followed().end()) return it->second;
  }
  ATL::CComPtr<IConnectionPointContainer> container;
  ATL::CComPtr<IConnectionPoint> point;
  if (FAILED(session->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container))) ||
      !container || FAILED(container->FindConnectionPoint(__uuidof(IVyKSalSessionEvents), &point)) || !point)
    return std::nullopt;
  ATL::CComObject<CSessionEnd>* sink = nullptr;
  if (FAILED(ATL::CComObject<CSessionEnd>::CreateInstance(&sink))) return std::nullopt;
  ATL::CComPtr<IVyKSalSessionEvents> hold(sink);
  const OwnerId owner = NewOwner();
  sink->Init(key, owner);
  DWORD cookie = 0;
  if (FAILED(point->Advise(hold, &cookie))) return std::nullopt;
  std::optional<OwnerId> first;
  {
    std::lock_guard<std::mutex> kept(g_keptLock);
    auto [it, added] = Followed().emplace(key, owner);
    if (!added) first = it->second;
  }
  // Another transfer followed the session meanwhile: one follower is enough.
  if (first) point->Unadvise(cookie);
  return first ? *first : owner;
}

// The path of the medium file a name stands for, inside the data folder;
// nothing when there is none or the name is refused.
std::optional<std::string> MediumPath(const std::u16string& name) {
  std::optional<std::string> folder = zek::GetEnvironmentString("ZEK_HOOK_DATA_PATH");
  if (!folder || folder->empty() || name.empty()) return std::nullopt;
  if (name.compare(0, 10, u"::cached::") == 0) return std::nullopt;  // kept in a process, never on the medium
  std::string relative = zek::Utf16ToUtf8(name);
  // The disc's back end names medium files by their full path: one inside the
  // data folder is taken relative to it (anything else stays refused).
  std::string base = *folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (zek::IsAbsolutePath(relative) && relative.size() > base.size() + 1 &&
      relative.compare(0, base.size(), base) == 0 && relative[base.size()] == '/')
    relative.erase(0, base.size() + 1);
  if (!zek::PathInside(*folder, relative)) return std::nullopt;
  std::optional<std::string> path = zek::ResolvePathNoCase(*folder, relative);
  // The names stay inside; a link on the way (a series folder) must not lead out.
  if (!path || !zek::MediumEntryInside(*folder, *path)) return std::nullopt;
  return path;
}

// What a medium file that could not be read answers: "not found" only for a
// file that is not there or is refused (a link, not a regular file); a read
// that failed says so, it is no verdict on the file.
HRESULT MediumFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EINVAL:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EFBIG:
      return HRESULT_FROM_WIN32(kErrorFileTooLarge);
    case EIO:
      return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    default: {
      const DWORD code = zek::Win32ErrorFromErrno(error);
      return HRESULT_FROM_WIN32(code == ERROR_INVALID_FUNCTION ? ERROR_READ_FAULT : code);
    }
  }
}

// Fills `view` (exactly `size` bytes) from `fd`; the errno of a failed read,
// EIO for a file that is shorter or longer now than it was said to be.
int ReadExactly(int fd, char* view, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, view + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return EIO;
    got += static_cast<size_t>(n);
  }
  char more = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &more, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    return n == 0 ? 0 : EIO;
  }
}

class ATL_NO_VTABLE CResource : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSTResource {
 public:
  BEGIN_COM_MAP(CResource)
  COM_INTERFACE_ENTRY(IVyKSTResource)
  END_COM_MAP()

  void Init(LONG mode, const char16_t* name) {
    m_bWrite = mode == 1;
    m_name = name;
  }
  bool ForWriting() const { return m_bWrite; }
  void FinalRelease() {
    if (m_hSection) ::CloseHandle(m_hSection);
    ReleaseReading(m_charged);
  }

  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved7)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved8)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved10)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved12)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved14)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved15)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved16)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved17)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved19)() override { return E_NOTIMPL; }

  STDMETHOD(Allocate)(ULONGLONG inSize) override {
    if (inSize == 0) return E_INVALIDARG;
    ObjectLock lock(this);
    return NewSection(inSize, nullptr);
  }

  STDMETHOD(GetFileMapping)(HANDLE* ophMapping, tagVyKSTMappingInfo* iopInfo, LONG) override {
    if (ophMapping == nullptr || iopInfo == nullptr) return E_POINTER;
    *ophMapping = nullptr;
    ObjectLock lock(this);
    if (m_hSection == nullptr) return E_FAIL;
    if (!::DuplicateHandle(::GetCurrentProcess(), m_hSection, ::GetCurrentProcess(), ophMapping, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      return HRESULT_FROM_WIN32(::GetLastError());
    iopInfo->resourceSize_ = m_size;
    iopInfo->defaultOffset_ = 0;
    return S_OK;
  }

  // A written resource is kept under its name for `owner`; a resource to read
  // is filled.
  HRESULT Transfer(OwnerId owner) {
    ObjectLock lock(this);
    if (m_bWrite) {
      const size_t budget = zek::FileCap(kKeptBudgetBytes);
      // Whether a body of `size` bytes fits, a body it replaces giving its room back.
      auto fits = [&](size_t size) {
        auto it = Kept().find(m_name);
        const size_t freed = it == Kept().end() ? 0 : KeptCost(it->first, it->second.bytes->size());
        return KeptCost(m_name, size) <= budget - std::min(g_keptBytes - freed, budget);
      };
      {
        // A body past the room left is refused before it is copied.
        std::lock_guard<std::mutex> kept(g_keptLock);
        if (!fits(static_cast<size_t>(m_size))) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
      }
      auto bytes = std::make_shared<std::string>();
      if (m_hSection && m_size) {
        const void* view = ::MapViewOfFile(m_hSection, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(m_size));
        if (view == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
        try {
          bytes->assign(static_cast<const char*>(view), static_cast<size_t>(m_size));
        } catch (const std::bad_alloc&) {
          ::UnmapViewOfFile(view);
          return E_OUTOFMEMORY;
        }
        ::UnmapViewOfFile(view);
      }
      std::lock_guard<std::mutex> kept(g_keptLock);
      // Again: other bodies may have been kept meanwhile.
      if (!fits(bytes->size())) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
      auto it = Kept().find(m_name);
      const size_t freed = it == Kept().end() ? 0 : KeptCost(it->first, it->second.bytes->size());
      const size_t cost = KeptCost(m_name, bytes->size());
      // The session ended while this transfer ran (its process went): nothing
      // can ask for the body any more, so it is not kept.
      auto names = Owned().find(owner);
      if (names == Owned().end()) return S_OK;
      names->second.insert(m_name);
      g_keptBytes = g_keptBytes - freed + cost;
      if (it == Kept().end()) {
        Kept().emplace(m_name, KeptBody{std::move(bytes), owner});
      } else {
        if (auto previous = Owned().find(it->second.owner); it->second.owner != owner && previous != Owned().end())
          previous->second.erase(m_name);
        it->second = KeptBody{std::move(bytes), owner};
      }
      return S_OK;
    }
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard<std::mutex> kept(g_keptLock);
      auto it = Kept().find(m_name);
      if (it != Kept().end()) bytes = it->second.bytes;
    }
    if (bytes) {
      HRESULT hr = NewReadSection(bytes->size());
      if (FAILED(hr)) return hr;
      return Fill([&](char* view) {
        // No view only for a section of no bytes, which is this body's size.
        if (view != nullptr && !bytes->empty()) std::memcpy(view, bytes->data(), bytes->size());
        return 0;
      });
    }
    std::optional<std::string> path = MediumPath(m_name);
    if (!path) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Read straight into the section: the one copy this side makes.
    const int fd = zek::OpenMediumFile(*path);
    if (fd < 0) return MediumFailure(errno);
    struct stat st {};
    HRESULT hr = ::fstat(fd, &st) != 0 ? MediumFailure(errno)
                 : static_cast<uint64_t>(st.st_size) > kLargestFile ? MediumFailure(EFBIG)
                                                                  : NewReadSection(static_cast<size_t>(st.st_size));
    if (SUCCEEDED(hr)) hr = Fill([&](char* view) { return ReadExactly(fd, view, static_cast<size_t>(m_size)); });
    ::close(fd);
    return hr;
  }

 private:
  // A section can hold no less than one byte; the resource's size says 0 then.
  HRESULT NewSection(ULONGLONG size, const char* bytes) {
    const ULONGLONG sectionSize = size ? size : 1;
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(sectionSize >> 32), static_cast<DWORD>(sectionSize), nullptr);
    if (section == nullptr) return E_OUTOFMEMORY;
    if (bytes && size) {
      void* view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
      if (view == nullptr) {
        ::CloseHandle(section);
        return E_OUTOFMEMORY;
      }
      std::memcpy(view, bytes, static_cast<size_t>(size));
      ::UnmapViewOfFile(view);
    }
    if (m_hSection) ::CloseHandle(m_hSection);
    m_hSection = section;
    m_size = size;
    return S_OK;
  }

  // An empty section for a body read, charged to the readers' budget for as
  // long as the resource holds it (ERROR_BUSY past the budget).
  HRESULT NewReadSection(size_t size) {
    if (!ReserveReading(size)) return HRESULT_FROM_WIN32(ERROR_BUSY);
    const HRESULT hr = NewSection(size, nullptr);
    if (FAILED(hr)) {
      ReleaseReading(size);
      return hr;
    }
    ReleaseReading(m_charged);  // a resource read again holds the new section alone
    m_charged = size;
    return S_OK;
  }

  // Writes the body into the section through `write` (an errno, 0 on success);
  // a failure leaves no section behind, so nothing half-read can be mapped.
  template <class Write>
  HRESULT Fill(Write write) {
    int error = 0;
    if (m_size == 0) {
      error = write(nullptr);  // an empty body is read to its end all the same
    } else if (void* view = ::MapViewOfFile(m_hSection, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(m_size))) {
      error = write(static_cast<char*>(view));
      ::UnmapViewOfFile(view);
    } else {
      error = ENOMEM;
    }
    if (error == 0) return S_OK;
    ::CloseHandle(m_hSection);
    m_hSection = nullptr;
    m_size = 0;
    ReleaseReading(m_charged);
    m_charged = 0;
    return error == ENOMEM ? E_OUTOFMEMORY : MediumFailure(error);
  }

  bool m_bWrite = false;
  std::u16string m_name;
  HANDLE m_hSection = nullptr;
  ULONGLONG m_size = 0;
  size_t m_charged = 0;  // of the readers' budget
};

class ATL_NO_VTABLE CAssistant : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSTAssistant {
 public:
  BEGIN_COM_MAP(CAssistant)
  COM_INTERFACE_ENTRY(IVyKSTAssistant)
  END_COM_MAP()

  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(SetSession)(IVyKSalSession* ipSession, LONG) override {
    ObjectLock lock(this);
    m_session = ipSession;
    return S_OK;
  }
  ATL::CComPtr<IVyKSalSession> Session() {
    ObjectLock lock(this);
    return m_session;
  }
  STDMETHOD(AddResource)(IUnknown* ipResource, LONG, LONG, LONG) override {
    if (ipResource == nullptr) return E_POINTER;
    ObjectLock lock(this);
    m_resources.emplace_back(ipResource);
    return S_OK;
  }
  std::vector<ATL::CComPtr<IUnknown>> Resources() {
    ObjectLock lock(this);
    return m_resources;
  }

 private:
  std::vector<ATL::CComPtr<IUnknown>> m_resources;
  ATL::CComPtr<IVyKSalSession> m_session;
};

class ATL_NO_VTABLE CSyncSession : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSTSyncSession {
 public:
  BEGIN_COM_MAP(CSyncSession)
  COM_INTERFACE_ENTRY(IVyKSTSyncSession)
  END_COM_MAP()

  void FinalRelease() {
    if (m_owner) DropOwner(m_owner);
  }

  // Only this component's own resources can be transferred. A written one is
  // kept for the client's session; for this transfer session instead when
  // the client's cannot be followed to its end.
  HRESULT TransferOne(IUnknown* resource, IVyKSalSession* session) {
    ATL::CComPtr<IVyKSTResource> itf;
    if (resource == nullptr ||
        FAILED(resource->QueryInterface(__uuidof(IVyKSTResource), reinterpret_cast<void**>(&itf))))
      return E_INVALIDARG;
    auto* own = dynamic_cast<CResource*>(itf.p);
    if (own == nullptr) return E_INVALIDARG;
    if (!own->ForWriting()) return own->Transfer(0);
    std::optional<OwnerId> owner = SessionOwner(session);
    return own->Transfer(owner ? *owner : OwnOwner());
  }

  STDMETHOD(SyncTransfer)(IUnknown* ipAssistant) override {
    ATL::CComPtr<IVyKSTAssistant> itf;
    if (ipAssistant == nullptr ||
        FAILED(ipAssistant->QueryInterface(__uuidof(IVyKSTAssistant), reinterpret_cast<void**>(&itf))))
      return E_INVALIDARG;
    auto* assistant = dynamic_cast<CAssistant*>(itf.p);
    if (assistant == nullptr) return E_INVALIDARG;
    ATL::CComPtr<IVyKSalSession> session = assistant->Session();
    for (auto& resource : assistant->Resources()) {
      HRESULT hr = TransferOne(resource, session);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHOD(TransferResource)(IUnknown* ipResource, IVyKSalSession* ipSession) override {
    return TransferOne(ipResource, ipSession);
  }

 private:
  OwnerId OwnOwner() {
    ObjectLock lock(this);
    if (!m_owner) m_owner = NewOwner();
    return m_owner;
  }
  OwnerId m_owner = 0;
};

template <class T>
HRESULT CreateObject(REFIID riid, void** ppv) {
  ATL::CComObject<T>* p = nullptr;
  HRESULT hr = ATL::CComObject<T>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  p->AddRef();
  hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

// Class objects: the resource's hands out resources, the others make objects.
class CResourceFactory : public IVyKSTResourceFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, __uuidof(IVyKSTResourceFactory))) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IVyKSTResourceFactory*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetSTResource)(REFIID riid, IUnknown** oppResource, LONG inMode, LPCWSTR ipszFileName, ULONGLONG,
                           LONG) override {
    if (oppResource == nullptr) return E_POINTER;
    *oppResource = nullptr;
    if (inMode != 0 && inMode != 1) return E_INVALIDARG;
    if (ipszFileName == nullptr || ipszFileName[0] == u'\0') return E_INVALIDARG;
    ATL::CComObject<CResource>* p = nullptr;
    HRESULT hr = ATL::CComObject<CResource>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    p->Init(inMode, ipszFileName);
    hr = p->QueryInterface(riid, reinterpret_cast<void**>(oppResource));
    p->Release();
    return hr;
  }
};

}  // namespace

class CTransferModule : public ATL::CAtlDllModuleT<CTransferModule> {
 public:
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(1, bRegister);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    static CResourceFactory resources;
    static ATL::CZekStaticClassFactory<&CreateObject<CSyncSession>> sessions;
    static ATL::CZekStaticClassFactory<&CreateObject<CAssistant>> assistants;
    if (::IsEqualCLSID(rclsid, __uuidof(VyKSTResource))) return resources.QueryInterface(riid, ppv);
    if (::IsEqualCLSID(rclsid, __uuidof(VyKSTSyncSession))) return sessions.QueryInterface(riid, ppv);
    if (::IsEqualCLSID(rclsid, __uuidof(VyKSTAssistant))) return assistants.QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
};

CTransferModule _AtlModule;
ZEK_REGISTRY_RESOURCE(1, kTransferRgs);
ZEK_DLL_EXPORTS(_AtlModule)

// Class objects' references keep the library loaded.
STDMETHODIMP_(ULONG) CResourceFactory::AddRef() { return static_cast<ULONG>(_AtlModule.Lock()) + 1; }
STDMETHODIMP_(ULONG) CResourceFactory::Release() { return static_cast<ULONG>(_AtlModule.Unlock()) + 1; }
