#pragma once
// Generic enumerators: live views of a collection's own container, handed out
// through IZekGEEnumX.
//
// A collection embeds one creator next to each container it enumerates, changes
// the container only under the creator's write lock, and hands out enumerators
// through the factory:
//
//   std::map<LONG, CComObjectNoDelete<CItem>*> m_items;
//   CEnumXHostCreatorImpl<decltype(m_items)> m_itemsEnum;   // before m_items dies: NotifyEnums(0)
//
//   m_itemsEnum.EnterWriteLockAddChange(); m_items[id] = p; m_itemsEnum.LeaveWriteLock();
//
//   class CVyKEnumItems : public CEnumXObject<decltype(m_items), CVyKSalMapCollectionRef> {};
//   return CEnumXFactory::CreateEnum<CVyKEnumItems>(&m_itemsEnum, &m_items, riid, ppv, u"Items.");
//
// An enumerator keeps a counted reference to the host, never to the collection:
// once told that the container is gone (event 0) it answers E_ABORT and never
// touches the container again. An enumerator made without a creator
// (InternalCreate with null) owns a container its maker built for it.
//
// Lock order: the host's reader/writer lock, then its enumerator-set section,
// then an enumerator's own section.
#include <atlbase.h>
#include <atlcom.h>

#include <Quennet/Quennet.h>
#include <Talliv/Talliv.h>
#include <ZekGEEnumX.h>
#include <framework/fenwith_module.h>

#include <cstring>
#include <new>
#include <set>

namespace zek::enumx_detail {

// Reports through this binary's module (trace and error object), or raises the
// error object alone when the binary has none.
inline HRESULT Report(HRESULT hr, const IID& iid, const OLECHAR* source, const OLECHAR* format,
                      const OLECHAR* detail, const OLECHAR* context) {
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorW(hr, iid, source, format, detail, context);
  return RaiseCOMErrorW(hr, iid, source, format, detail, context);
}

inline void ReportNoResult(const IID& iid, const OLECHAR* source, const OLECHAR* format, const OLECHAR* detail,
                           const OLECHAR* context) {
  if (CFenwithModuleBase* module = FenwithModule()) {
    module->ErrorW(iid, source, format, detail, context);
    return;
  }
  RaiseCOMErrorW(iid, source, format, detail, context);
}

}  // namespace zek::enumx_detail

// Events of NotifyEnums and OnHostEvent.
enum : LONG {
  kEnumXEventGone = 0,     // the container is about to be destroyed or emptied
  kEnumXEventChanged = 1,  // any value but 0 and 2
  kEnumXEventRemove = 2,   // the element at `where` is about to be removed
};

// Base of every enumerator. `where` (event 2 only) points at a
// `Container::iterator` of the enumerator's container.
class CEnumXBase {
 public:
  CEnumXBase() { ::InitializeCriticalSection(&m_csEnum); }
  virtual ~CEnumXBase() { ::DeleteCriticalSection(&m_csEnum); }
  CEnumXBase(const CEnumXBase&) = delete;
  CEnumXBase& operator=(const CEnumXBase&) = delete;

  virtual void OnHostEvent(LONG event, const void* where) = 0;

 protected:
  CRITICAL_SECTION m_csEnum;
};

// The reader/writer lock of one container, its change count and the set of
// live enumerators over it. Reference counted; deleted by its last Release.
class CEnumXHostBase : public Talliv::CReadWriteLock {
 public:
  CEnumXHostBase() { ::InitializeCriticalSection(&m_csEnums); }
  ~CEnumXHostBase() override { ::DeleteCriticalSection(&m_csEnums); }

  virtual LONG EnterReadLockGetChangeCount() {
    EnterReadLock();
    return m_nChangeCount;
  }
  virtual LONG EnterWriteLockAddChange() {
    EnterWriteLock();
    return ++m_nChangeCount;
  }
  // For a writer that came in through EnterWriteLockAddChange and changed nothing.
  virtual void LeaveWriteLockUndoChange() {
    --m_nChangeCount;
    LeaveWriteLock();
  }
  virtual HRESULT AddEnum(CEnumXBase* e) {
    ::EnterCriticalSection(&m_csEnums);
    try {
      m_enums.insert(e);
    } catch (...) {
      ::LeaveCriticalSection(&m_csEnums);
      return zek::enumx_detail::Report(E_OUTOFMEMORY, GUID_NULL, u"CEnumXHostBase::AddEnum", u"%s%s",
                                       u"Enumerator insertion failed due to lack of memory", u"");
    }
    ::LeaveCriticalSection(&m_csEnums);
    return S_OK;
  }
  virtual HRESULT RemoveEnum(CEnumXBase* e) {
    ::EnterCriticalSection(&m_csEnums);
    try {
      m_enums.erase(e);
    } catch (...) {
      ::LeaveCriticalSection(&m_csEnums);
      return zek::enumx_detail::Report(E_OUTOFMEMORY, GUID_NULL, u"CEnumXHostBase::RemoveEnum", u"%s%s",
                                       u"Enumerator removal failed due to lack of memory", u"");
    }
    ::LeaveCriticalSection(&m_csEnums);
    return S_OK;
  }
  virtual ULONG AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }
  virtual ULONG Release() {
    LONG l = ::InterlockedDecrement(&m_nRef);
    if (l == 0) delete this;
    return static_cast<ULONG>(l);
  }

  // Tells every live enumerator, once no enumerator reads the container. A
  // writer may call it while it holds the write lock.
  void NotifyEnums(LONG event, const void* where) {
    EnterWriteLock();
    ::EnterCriticalSection(&m_csEnums);
    for (CEnumXBase* e : m_enums) e->OnHostEvent(event, where);
    ::LeaveCriticalSection(&m_csEnums);
    LeaveWriteLock();
  }

 private:
  CRITICAL_SECTION m_csEnums;
  std::set<CEnumXBase*> m_enums;
  LONG m_nRef = 0;
  LONG m_nChangeCount = 0;  // changed under the write lock, read under the read lock
};

// The host of one collection's container; the type only gives it its identity.
template <class Container>
class CEnumXHost : public CEnumXHostBase {};

// Embedded in an enumerator that owns its container: no locks, no count.
class CEnumXHostFake : public CEnumXHostBase {
 public:
  void EnterReadLock() override {}
  void LeaveReadLock() override {}
  void EnterWriteLock() override {}
  void LeaveWriteLock() override {}
  LONG EnterReadLockGetChangeCount() override { return 0; }
  LONG EnterWriteLockAddChange() override { return 0; }
  void LeaveWriteLockUndoChange() override {}
  HRESULT AddEnum(CEnumXBase*) override { return S_OK; }
  HRESULT RemoveEnum(CEnumXBase*) override { return S_OK; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

class CEnumXHostCreator {
 public:
  virtual ~CEnumXHostCreator() = default;
  // The host with a new reference.
  virtual CEnumXHostBase* GetHost() = 0;
  virtual void EnterReadLock() = 0;
  virtual LONG EnterReadLockGetChangeCount() = 0;
  virtual void LeaveReadLock() = 0;
  virtual void EnterWriteLock() = 0;
  virtual LONG EnterWriteLockAddChange() = 0;
  virtual void LeaveWriteLockUndoChange() = 0;
  virtual void LeaveWriteLock() = 0;
};

// Makes the host at construction (throws E_OUTOFMEMORY as a long when it
// cannot); its destructor tells the enumerators that the container is gone and
// drops its reference (the host lives on while enumerators hold it).
template <class Container>
class CEnumXHostCreatorImpl : public CEnumXHostCreator {
 public:
  CEnumXHostCreatorImpl() {
    m_pHost = new (std::nothrow) CEnumXHost<Container>();
    if (m_pHost == nullptr) throw static_cast<long>(E_OUTOFMEMORY);
    m_pHost->AddRef();
  }
  ~CEnumXHostCreatorImpl() override {
    m_pHost->NotifyEnums(kEnumXEventGone, nullptr);
    m_pHost->Release();
  }
  CEnumXHostCreatorImpl(const CEnumXHostCreatorImpl&) = delete;
  CEnumXHostCreatorImpl& operator=(const CEnumXHostCreatorImpl&) = delete;

  CEnumXHostBase* GetHost() override {
    m_pHost->AddRef();
    return m_pHost;
  }
  void EnterReadLock() override { m_pHost->EnterReadLock(); }
  LONG EnterReadLockGetChangeCount() override { return m_pHost->EnterReadLockGetChangeCount(); }
  void LeaveReadLock() override { m_pHost->LeaveReadLock(); }
  void EnterWriteLock() override { m_pHost->EnterWriteLock(); }
  LONG EnterWriteLockAddChange() override { return m_pHost->EnterWriteLockAddChange(); }
  void LeaveWriteLockUndoChange() override { m_pHost->LeaveWriteLockUndoChange(); }
  void LeaveWriteLock() override { m_pHost->LeaveWriteLock(); }

  // The host's NotifyEnums; `where` is a `const typename Container::iterator*`.
  void NotifyEnums(LONG event, const void* where) { m_pHost->NotifyEnums(event, where); }

 private:
  CEnumXHost<Container>* m_pHost = nullptr;
};

// ---------------------------------------------------------------------------
// Policies that turn a container position into the asked interface.

// Maps of item pointers (id -> item*).
struct CVyKSalMapCollectionRef {
  template <class It>
  HRESULT QueryElement(const It& pos, REFIID iid, void** out) const {
    if (pos->second == nullptr) return E_FAIL;
    return pos->second->QueryInterface(iid, out);
  }
};

// Lists of item pointers.
struct CVyKSalListCollectionRef {
  template <class It>
  HRESULT QueryElement(const It& pos, REFIID iid, void** out) const {
    if (*pos == nullptr) return E_FAIL;
    return (*pos)->QueryInterface(iid, out);
  }
};

// Vectors of counted references (CComPtr<Itf>).
struct AdaptRef {
  template <class It>
  HRESULT QueryElement(const It& pos, REFIID iid, void** out) const {
    if (pos->p == nullptr) return E_FAIL;
    return pos->p->QueryInterface(iid, out);
  }
};

// ---------------------------------------------------------------------------

template <class Itf, class Container, class Ref>
class CEnumX : public CEnumXBase, public Itf {
 public:
  using container_type = Container;
  using iterator = typename Container::iterator;

  CEnumX() = default;
  ~CEnumX() override { delete[] m_pszContext; }

  // The factory's initialisation: the creator's host (or the embedded fake host
  // when creator is null, and then this enumerator owns the container).
  HRESULT Initialize(CEnumXHostCreator* creator, Container* container, const OLECHAR* context) {
    m_pHost = creator ? creator->GetHost() : static_cast<CEnumXHostBase*>(&m_fakeHost);
    m_bValid = true;
    m_bAvailable = true;
    const OLECHAR* text = context ? context : u"";
    size_t n = std::char_traits<char16_t>::length(text);
    m_pszContext = new (std::nothrow) OLECHAR[n + 1];
    if (m_pszContext == nullptr)
      return zek::enumx_detail::Report(E_OUTOFMEMORY, __uuidof(IZekGEEnumX), u"CEnumX::Initialize",
                                       u"Enumerator initialization failed due to lack of memory:\r\n%s\r\nContext: %s",
                                       u"Unable to allocate context description storage", text);
    std::memcpy(m_pszContext, text, (n + 1) * sizeof(OLECHAR));
    HRESULT hr = m_pHost->AddEnum(this);
    if (FAILED(hr))
      return zek::enumx_detail::Report(hr, __uuidof(IZekGEEnumX), u"CEnumX::Initialize",
                                       u"Enumerator initialization failed due to lack of memory:\r\n%s\r\nContext: %s",
                                       u"The host was unable to insert the Enumerator instance", m_pszContext);
    m_pContainer = container;
    m_pHost->EnterReadLock();
    m_pos = m_pContainer->begin();
    m_pHost->LeaveReadLock();
    return S_OK;
  }

  // The wrapper's final release.
  void FinalRelease() {
    if (m_pHost == nullptr) return;
    m_pHost->RemoveEnum(this);
    if (m_pHost == &m_fakeHost) delete m_pContainer;
    m_pContainer = nullptr;
    delete[] m_pszContext;
    m_pszContext = nullptr;
    m_pHost->Release();
    m_pHost = nullptr;
  }

  void OnHostEvent(LONG event, const void* where) override {
    ::EnterCriticalSection(&m_csEnum);
    if (event == kEnumXEventGone) {
      m_bAvailable = false;
      m_bValid = false;
    } else if (event == kEnumXEventRemove) {
      m_bValid = where == nullptr || !(m_pos == *static_cast<const iterator*>(where));
    } else {
      m_bValid = false;
    }
    ::LeaveCriticalSection(&m_csEnum);
  }

  // IZekGEEnumX
  STDMETHOD(Initialize)() override {
    m_pHost->EnterReadLock();
    ::EnterCriticalSection(&m_csEnum);
    if (!m_bAvailable) {
      Leave();
      return Error(E_ABORT, u"CEnumX::Initialize", u"The Enumerator could not be reset:\r\n%s\r\nContext: %s",
                   kGone);
    }
    m_pos = m_pContainer->begin();
    m_bValid = true;
    Leave();
    return S_OK;
  }

  STDMETHOD(Skip)(LONG inCount, LONG* opnChangeCount) override {
    if (!EnterBracket(opnChangeCount, m_bValid))
      return Error(E_ABORT, u"CEnumX::Skip", u"The Enumerator is invalid:\r\n%s\r\nContext: %s", kChanged);
    for (ULONG i = 0; i < static_cast<ULONG>(inCount) && m_pos != m_pContainer->end(); ++i) ++m_pos;
    HRESULT hr = m_pos == m_pContainer->end() ? S_FALSE : S_OK;
    Leave();
    return hr;
  }

  STDMETHOD(Next)(LONG inCount, REFIID iRiid, LONG* opnFetched, IUnknown** oapElements,
                  LONG* opnChangeCount) override {
    if (opnFetched == nullptr)
      return Error(E_POINTER, u"CEnumX::Next", u"Invalid pointer paramater:\r\n%s\r\nContext: %s", u"opnFetched");
    if (oapElements == nullptr)
      return Error(E_POINTER, u"CEnumX::Next", u"Invalid pointer paramater:\r\n%s\r\nContext: %s", u"oapElements");
    *opnFetched = 0;
    if (inCount == 0)
      return Error(E_INVALIDARG, u"CEnumX::Next", u"Invalid paramater:\r\n%s\r\nContext: %s",
                   u"The requested number of elements is zero");
    // A negative count read as unsigned would clear slots far past the
    // caller's array.
    if (inCount < 0)
      return Error(E_INVALIDARG, u"CEnumX::Next", u"Invalid paramater:\r\n%s\r\nContext: %s",
                   u"The requested number of elements is negative");
    for (LONG i = 0; i < inCount; ++i) oapElements[i] = nullptr;
    if (!EnterBracket(opnChangeCount, m_bValid))
      return Error(E_ABORT, u"CEnumX::Next", u"The Enumerator is invalid:\r\n%s\r\nContext: %s", kChanged);
    LONG fetched = 0;
    while (fetched < inCount && m_pos != m_pContainer->end()) {
      if (SUCCEEDED(m_ref.QueryElement(m_pos, iRiid, reinterpret_cast<void**>(&oapElements[fetched])))) ++fetched;
      else oapElements[fetched] = nullptr;
      ++m_pos;
    }
    Leave();
    *opnFetched = fetched;
    if (fetched == inCount) return S_OK;
    oapElements[fetched] = nullptr;
    return S_FALSE;
  }

  STDMETHOD(NextOne)(REFIID iRiid, IUnknown** oppElement, LONG* opnChangeCount) override {
    LONG fetched = 0;
    return this->Next(1, iRiid, &fetched, oppElement, opnChangeCount);
  }

  STDMETHOD(GetAll)(REFIID iRiid, LONG* opnCount, IUnknown*** opapElements, LONG* opnChangeCount) override {
    if (opnCount == nullptr)
      return Error(E_POINTER, u"CEnumX::GetAll", u"Invalid pointer parameter:\r\n%s\r\nContext: %s", u"opnCount");
    if (opapElements == nullptr)
      return Error(E_POINTER, u"CEnumX::GetAll", u"Invalid pointer parameter:\r\n%s\r\nContext: %s",
                   u"opapElements");
    *opnCount = 0;
    *opapElements = nullptr;
    if (!EnterBracket(opnChangeCount, m_bAvailable))
      return Error(E_ABORT, u"CEnumX::GetAll", u"The Enumerator is invalid:\r\n%s\r\nContext: %s", kGone);
    size_t n = m_pContainer->size();
    if (n == 0) {
      Leave();
      return S_FALSE;
    }
    auto** array = static_cast<IUnknown**>(::CoTaskMemAlloc(n * sizeof(IUnknown*)));
    if (array == nullptr) {
      Leave();
      return Error(E_OUTOFMEMORY, u"CEnumX::GetAll", u"Out of memory:\r\n%s\r\nContext: %s",
                   u"Unable to allocate return buffer");
    }
    *opapElements = array;
    iterator savedPos = m_pos;
    bool savedValid = m_bValid;
    m_pos = m_pContainer->begin();
    m_bValid = true;
    HRESULT hr = this->Next(static_cast<LONG>(n), iRiid, opnCount, array, nullptr);
    m_pos = savedPos;
    m_bValid = savedValid;
    Leave();
    if (FAILED(hr) || *opnCount == 0) {
      ::CoTaskMemFree(array);
      *opapElements = nullptr;
    }
    return hr;
  }

  STDMETHOD(GetCount)(LONG* opnCount, LONG* opnChangeCount) override {
    if (opnCount == nullptr)
      return Error(E_POINTER, u"CEnumX::GetCount", u"Invalid pointer parameter:\r\n%s\r\nContext: %s", u"opnCount");
    *opnCount = 0;
    if (!EnterBracket(opnChangeCount, m_bAvailable))
      return Error(E_ABORT, u"CEnumX::GetCount", u"The Enumerator is invalid:\r\n%s\r\nContext: %s", kGone);
    *opnCount = static_cast<LONG>(m_pContainer->size());
    Leave();
    return *opnCount == 0 ? S_FALSE : S_OK;
  }

 private:
  static constexpr const OLECHAR* kGone = u"The target collection is no longer available";
  static constexpr const OLECHAR* kChanged = u"The target collection changed";

  // Takes the read lock (storing the change count when asked) and the section;
  // false, with both left again, when `flag` is down.
  bool EnterBracket(LONG* opnChangeCount, const bool& flag) {
    if (opnChangeCount)
      *opnChangeCount = m_pHost->EnterReadLockGetChangeCount();
    else
      m_pHost->EnterReadLock();
    ::EnterCriticalSection(&m_csEnum);
    if (flag) return true;
    Leave();
    return false;
  }
  void Leave() {
    ::LeaveCriticalSection(&m_csEnum);
    m_pHost->LeaveReadLock();
  }
  HRESULT Error(HRESULT hr, const OLECHAR* source, const OLECHAR* format, const OLECHAR* detail) {
    return zek::enumx_detail::Report(hr, __uuidof(IZekGEEnumX), source, format, detail,
                                     m_pszContext ? m_pszContext : u"");
  }

  CEnumXHostFake m_fakeHost;
  OLECHAR* m_pszContext = nullptr;
  CEnumXHostBase* m_pHost = nullptr;
  Container* m_pContainer = nullptr;
  iterator m_pos{};
  Ref m_ref;
  bool m_bValid = false;
  bool m_bAvailable = false;
};

// The COM class of an enumerator over one kind of container; a collection
// derives its named enumerator class from it.
template <class Container, class Ref>
class ATL_NO_VTABLE CEnumXObject : public ISupportErrorInfo,
                                   public CEnumX<IZekGEEnumX, Container, Ref>,
                                   public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
 public:
  BEGIN_COM_MAP(CEnumXObject)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IZekGEEnumX)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return ::IsEqualIID(riid, __uuidof(IZekGEEnumX)) ? S_OK : S_FALSE;
  }
  void FinalRelease() { CEnumX<IZekGEEnumX, Container, Ref>::FinalRelease(); }
};

class CEnumXFactory {
 public:
  template <class T>
  static HRESULT CreateEnum(CEnumXHostCreator* ipEnumHost, typename T::container_type* container, REFIID iid,
                            void** oppEnum, const OLECHAR* context) {
    if (ipEnumHost == nullptr)
      return zek::enumx_detail::Report(E_POINTER, __uuidof(IZekGEEnumX), u"CEnumXFactory::CreateEnum",
                                       u"Invalid pointer paramater:\r\n%s\r\nContext: %s", u"ipEnumHost",
                                       context ? context : u"");
    return InternalCreate<T>(ipEnumHost, container, iid, oppEnum, context);
  }

  // As CreateEnum; with a null creator the enumerator owns `container` once
  // made (on failure it stays the caller's).
  template <class T>
  static HRESULT InternalCreate(CEnumXHostCreator* ipEnumHost, typename T::container_type* container, REFIID iid,
                                void** oppEnum, const OLECHAR* context) {
    const OLECHAR* text = context ? context : u"";
    if (oppEnum == nullptr)
      return zek::enumx_detail::Report(E_POINTER, __uuidof(IZekGEEnumX), u"CEnumXFactory::InternalCreate",
                                       u"Invalid pointer paramater:\r\n%s\r\nContext: %s", u"oppEnum", text);
    *oppEnum = nullptr;
    ATL::CComObject<T>* p = nullptr;
    if (FAILED(ATL::CComObject<T>::CreateInstance(&p)) || p == nullptr)
      return zek::enumx_detail::Report(E_OUTOFMEMORY, __uuidof(IZekGEEnumX), u"CEnumXFactory::InternalCreate",
                                       u"Out of memory:\r\n%s\r\nContext: %s", u"Unable to Create the Enumerator", text);
    HRESULT hr = p->Initialize(ipEnumHost, container, context);
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    p->AddRef();
    hr = p->QueryInterface(iid, oppEnum);
    p->Release();
    if (FAILED(hr)) {
      OLECHAR name[256];
      ::InterfaceDescriptionFromGUIDW(iid, name, 256);
      zek::enumx_detail::ReportNoResult(__uuidof(IZekGEEnumX), u"CEnumXFactory::InternalCreate",
                                        u"Interface not supported:\r\n%s\r\nContext: %s", name, text);
      return hr;
    }
    return S_OK;
  }
};
