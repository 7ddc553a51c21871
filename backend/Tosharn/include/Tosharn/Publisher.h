#pragma once
// The back end's publish/subscribe framework: IZekPBPublisher over a table of
// event sources, one CEventSourceT per event interface. A source keeps its
// subscribers by cookie with their filters, queues event records while held and
// delivers them on the Resume that brings the hold count back to 0. Sinks are
// always called outside the source's lock; a walk over the subscribers keeps a
// registered position that Unadvise (from any thread, also from inside OnNotify)
// moves past a subscriber being removed.
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <Quennet/Quennet.h>
#include <Tosharn.h>
#include <Tosharn/Report.h>
#include <framework/util.h>

namespace PIEventSource {
// The framework's own failure, carrying a numeric code.
class CVyKSEException {
 public:
  explicit CVyKSEException(unsigned code) : m_code(code) {}
  unsigned Code() const { return m_code; }

 private:
  unsigned m_code;
};
}  // namespace PIEventSource

// One back-end event record; every copy holds its own reference on parameter_.
// The two BSTRs are passed on as they are and freed by whoever made them.
class CVyKBackendPacsEventInfo : public tagVyKSalBackendPacsEventInfo {
 public:
  CVyKBackendPacsEventInfo() {
    code_ = 0;
    nIdentifierId_ = 0;
    IID_ = GUID_NULL;
    parameter_ = nullptr;
    bstrDescription_ = nullptr;
    bstrReason_ = nullptr;
  }
  CVyKBackendPacsEventInfo(const tagVyKSalBackendPacsEventInfo& other) : CVyKBackendPacsEventInfo() {
    *this = other;
  }
  CVyKBackendPacsEventInfo(const CVyKBackendPacsEventInfo& other)
      : CVyKBackendPacsEventInfo(static_cast<const tagVyKSalBackendPacsEventInfo&>(other)) {}
  CVyKBackendPacsEventInfo& operator=(const CVyKBackendPacsEventInfo& other) {
    return *this = static_cast<const tagVyKSalBackendPacsEventInfo&>(other);
  }
  CVyKBackendPacsEventInfo& operator=(const tagVyKSalBackendPacsEventInfo& other) {
    if (other.parameter_) other.parameter_->AddRef();
    if (parameter_) parameter_->Release();
    code_ = other.code_;
    nIdentifierId_ = other.nIdentifierId_;
    IID_ = other.IID_;
    parameter_ = other.parameter_;
    bstrDescription_ = other.bstrDescription_;
    bstrReason_ = other.bstrReason_;
    return *this;
  }
  ~CVyKBackendPacsEventInfo() {
    if (parameter_) parameter_->Release();
  }
};
// Arrays of the wrapper are handed to sinks as arrays of the record.
static_assert(sizeof(CVyKBackendPacsEventInfo) == sizeof(tagVyKSalBackendPacsEventInfo));

// The abstract event source, its operations in their slot order.
class CEventSourceBase {
 public:
  virtual void SetOwner(IUnknown* owner) = 0;
  virtual void OnBeforeFinalRelease() {}
  // Drops subscribers, queued records and walk positions.
  virtual void DropAll() = 0;
  virtual void Hook3() {}
  virtual void Hook4() {}
  virtual HRESULT OnInitialize() { return S_OK; }
  virtual HRESULT OnBeforeInitialize() { return S_FALSE; }
  virtual HRESULT OnTerminate() { return S_FALSE; }
  virtual HRESULT Resume() = 0;
  virtual HRESULT Hold() = 0;
  virtual HRESULT SetFilter(LONGLONG inFilter, ULONG inCookie) = 0;
  virtual HRESULT Unadvise(ULONG inCookie) = 0;
  virtual HRESULT UnadviseOnMessage(LONGLONG inCode, ULONG inCookie) = 0;
  virtual HRESULT Advise(LONGLONG inFilter, IUnknown* ipSink, ULONG* opnCookie) = 0;
  virtual HRESULT GetClients(const IID* iid, ULONG* opnCount, IUnknown*** opapClients, ULONG inMaxCount) {
    (void)iid;
    (void)inMaxCount;
    if (opnCount == nullptr || opapClients == nullptr)
      return Report(E_INVALIDARG, "CEventSourceBase::GetClients", "Invalid arguments.");
    *opnCount = 0;
    *opapClients = nullptr;
    return S_FALSE;
  }
  virtual HRESULT GetNumberOfClients(ULONG* opnClients) {
    if (opnClients == nullptr)
      return Report(E_INVALIDARG, "CEventSourceBase::GetNumberOfClients", "Invalid argument.");
    *opnClients = 0;
    return S_OK;
  }
  virtual ~CEventSourceBase() = default;

  // Reports of the framework carry GUID_NULL.
  static HRESULT Report(HRESULT hr, const char* source, const char* text) {
    return tosharn::ReportErrorA(hr, GUID_NULL, source, text);
  }
  static void Report(const char* source, const char* text) { tosharn::ReportErrorA(GUID_NULL, source, text); }
};

// The owner gains a reference per subscriber and one per walk.
class EventSourceRefCounter {
 public:
  static void AddRef(IUnknown* owner) {
    if (owner) owner->AddRef();
  }
  static void Release(IUnknown* owner) {
    if (owner) owner->Release();
  }
};

// How failures of sinks are reported.
class ExceptionHandlingOptions {
 public:
  static void SinkThrew(const char* source) { CEventSourceBase::Report(source, "Unhandled exception in the client sink!"); }
  static void SinkFailed(const char* source, HRESULT hr) {
    char text[64];
    zek::FormatVarargs(text, sizeof text, "Error reported by the client sink: %X.", static_cast<unsigned>(hr));
    CEventSourceBase::Report(source, text);
  }
};

// Owner::kEventSourceName names the source in reports ("CEventSourceT<...>::").
template <class EventInfo, class SinkInterface, class Owner, class RefCounter, class ExceptionOptions>
class CEventSourceT : public CEventSourceBase {
  struct Subscriber {
    IUnknown* sink = nullptr;
    LONGLONG filter = 0;
    LONGLONG unadviseOn = 0;
  };
  using Map = std::map<ULONG, Subscriber>;
  using Position = typename Map::iterator;

 public:
  CEventSourceT() = default;
  CEventSourceT(const CEventSourceT&) = delete;
  CEventSourceT& operator=(const CEventSourceT&) = delete;
  ~CEventSourceT() override { DropAll(); }

  void SetOwner(IUnknown* owner) override {
    // Kept without a reference: the owner holds the source.
    m_owner = nullptr;
    IUnknown* unknown = nullptr;
    if (owner && SUCCEEDED(owner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) && unknown) {
      m_owner = unknown;
      unknown->Release();
    }
  }

  void DropAll() override {
    std::unique_ptr<std::vector<EventInfo>> queue;
    std::vector<IUnknown*> sinks;
    {
      util::CXMutexLock lock(m_lock);
      queue = std::move(m_queue);
      for (auto& [cookie, subscriber] : m_subscribers) sinks.push_back(subscriber.sink);
      m_subscribers.clear();
      m_walks.clear();
    }
    // Outside the lock: a sink's last release may call back.
    for (IUnknown* sink : sinks) sink->Release();
  }

  HRESULT Hold() override {
    util::CXMutexLock lock(m_lock);
    ++m_hold;
    return S_OK;
  }

  HRESULT Resume() override;

  HRESULT SetFilter(LONGLONG inFilter, ULONG inCookie) override {
    return Change(inCookie, [&](Subscriber& s) { s.filter = inFilter; }, "CEventSourceT::SetFilter",
                  "Unable to set the events filter: the supplied cookie is invalid.");
  }

  HRESULT UnadviseOnMessage(LONGLONG inCode, ULONG inCookie) override {
    return Change(inCookie, [&](Subscriber& s) { s.unadviseOn = inCode; }, Source("UnadviseOnMessage").c_str(),
                  "Unable to set the unadvise request: the supplied cookie is invalid.");
  }

  HRESULT Advise(LONGLONG inFilter, IUnknown* ipSink, ULONG* opnCookie) override {
    if (opnCookie == nullptr)
      return Report(E_POINTER, Source("Advise").c_str(),
                    "Null parameterreceived. <opnCookie> parameter must not be NULL. Unable to add subscriber.");
    if (ipSink == nullptr)
      return Report(E_POINTER, Source("Advise").c_str(),
                    "Null parameter received. <ipSink> parameter must not be NULL. Unable to add subscriber.");
    RefCounter::AddRef(m_owner);
    HRESULT hr = S_OK;
    char text[128] = {};
    {
      util::CXMutexLock lock(m_lock);
      ULONG cookie = 0;
      try {
        for (;;) {
          if (++m_cookies == 0) ++m_cookies;
          cookie = m_cookies;
          auto [it, inserted] = m_subscribers.try_emplace(cookie);
          if (!inserted) continue;  // still in use after a wrap-around
          ipSink->AddRef();
          it->second.sink = ipSink;
          it->second.filter = inFilter;
          *opnCookie = cookie;
          break;
        }
      } catch (const PIEventSource::CVyKSEException& e) {
        hr = E_FAIL;
        zek::FormatVarargs(text, sizeof text, "Unknown Error has occurred (code: %u): Unable to add subscriber",
                           e.Code());
      } catch (...) {
        hr = E_OUTOFMEMORY;
        zek::FormatVarargs(text, sizeof text, "%s", "Out of memory: Unable to add subscriber");
      }
      if (FAILED(hr)) {
        auto it = m_subscribers.find(cookie);
        if (it != m_subscribers.end() && it->second.sink == nullptr) m_subscribers.erase(it);
        *opnCookie = 0;
      }
    }
    if (FAILED(hr)) {
      RefCounter::Release(m_owner);
      return Report(hr, Source("Advise").c_str(), text);
    }
    return S_OK;
  }

  HRESULT Unadvise(ULONG inCookie) override {
    IUnknown* sink = nullptr;
    std::unique_ptr<std::vector<EventInfo>> dropped;
    {
      util::CXMutexLock lock(m_lock);
      auto it = m_subscribers.find(inCookie);
      if (it == m_subscribers.end()) {
        return Report(E_INVALIDARG, Source("Unadvise").c_str(), "Unable to Unadvise: the supplied cookie is invalid.");
      }
      for (Position* walk : m_walks)
        if (*walk == it) ++*walk;
      sink = it->second.sink;
      m_subscribers.erase(it);
      // Nobody is left to receive what is still pending.
      if (m_subscribers.empty() && m_queue) {
        dropped = std::make_unique<std::vector<EventInfo>>();
        dropped->swap(*m_queue);
      }
    }
    sink->Release();
    dropped.reset();
    RefCounter::Release(m_owner);
    return S_OK;
  }

  HRESULT GetClients(const IID* iid, ULONG* opnCount, IUnknown*** opapClients, ULONG inMaxCount) override {
    if (opnCount == nullptr || opapClients == nullptr)
      return CEventSourceBase::GetClients(iid, opnCount, opapClients, inMaxCount);
    *opnCount = 0;
    *opapClients = nullptr;
    IUnknown** clients = nullptr;
    ULONG count = 0;
    {
      util::CXMutexLock lock(m_lock);
      if (m_subscribers.empty()) return S_FALSE;
      ULONG capacity = static_cast<ULONG>(m_subscribers.size());
      if (inMaxCount != 0 && inMaxCount < capacity) capacity = inMaxCount;
      clients = static_cast<IUnknown**>(CoTaskMemAlloc(capacity * sizeof(IUnknown*)));
      if (clients == nullptr) {
        Report(Source("GetClients").c_str(), "Out of memory: Unable to allocate return vector.");
        return E_OUTOFMEMORY;
      }
      WalkClients(iid, [&](IUnknown* client) {
        clients[count++] = client;
        return count < capacity;
      });
    }
    if (count == 0) {
      CoTaskMemFree(clients);
      return S_FALSE;
    }
    *opnCount = count;
    *opapClients = clients;
    return S_OK;
  }

  HRESULT GetNumberOfClients(ULONG* opnClients) override {
    if (opnClients == nullptr) return CEventSourceBase::GetNumberOfClients(opnClients);
    util::CXMutexLock lock(m_lock);
    *opnClients = static_cast<ULONG>(m_subscribers.size());
    return S_OK;
  }

  // The first subscriber's client that answers for `iid`.
  virtual HRESULT AskClients(const IID* iid, IUnknown** opClient) {
    if (opClient == nullptr) return E_POINTER;
    *opClient = nullptr;
    util::CXMutexLock lock(m_lock);
    if (m_subscribers.empty()) return S_FALSE;
    WalkClients(iid, [&](IUnknown* client) {
      *opClient = client;
      return false;
    });
    return *opClient ? S_OK : S_FALSE;
  }

  // Test hook: no producer of back-end events exists; the record waits for the
  // Resume that brings the hold count to 0.
  void QueueForTesting(const tagVyKSalBackendPacsEventInfo& record) {
    util::CXMutexLock lock(m_lock);
    if (!m_queue) m_queue = std::make_unique<std::vector<EventInfo>>();
    m_queue->emplace_back(record);
  }
  LONG HoldCountForTesting() {
    util::CXMutexLock lock(m_lock);
    return m_hold;
  }

 private:
  // Changes one subscriber under the lock; an unknown cookie is reported.
  template <class F>
  HRESULT Change(ULONG cookie, F change, const char* source, const char* text) {
    {
      util::CXMutexLock lock(m_lock);
      auto it = m_subscribers.find(cookie);
      if (it != m_subscribers.end()) {
        change(it->second);
        return S_OK;
      }
    }
    return Report(E_INVALIDARG, source, text);
  }

  void UnregisterWalk(Position* walk) {
    auto it = std::find(m_walks.begin(), m_walks.end(), walk);
    if (it != m_walks.end()) m_walks.erase(it);
  }

  static std::string Source(const char* method) { return std::string(Owner::kEventSourceName) + method; }

  // Under the lock (left around each sink call): hands `take` every client that
  // answers `iid` until it returns false or the subscribers run out.
  template <class Take>
  void WalkClients(const IID* iid, Take take) {
    RefCounter::AddRef(m_owner);
    Position walk = m_subscribers.begin();
    m_walks.push_back(&walk);
    bool more = true;
    while (more && walk != m_subscribers.end()) {
      IUnknown* sink = walk->second.sink;
      ++walk;
      sink->AddRef();
      m_lock.Unlock();
      IZekPBClientInfo* info = nullptr;
      IUnknown* client = nullptr;
      if (SUCCEEDED(sink->QueryInterface(__uuidof(IZekPBClientInfo), reinterpret_cast<void**>(&info))) && info) {
        if (SUCCEEDED(info->GetClientInterface(iid ? *iid : GUID_NULL, &client)) && client) more = take(client);
        info->Release();
      }
      sink->Release();
      m_lock.Lock(INFINITE);
    }
    UnregisterWalk(&walk);
    m_lock.Unlock();
    RefCounter::Release(m_owner);
    m_lock.Lock(INFINITE);
  }

  HRESULT CallSink(IUnknown* sink, ULONG count, EventInfo* records) {
    HRESULT hr = S_OK;
    try {
      // The sink is asked for the event interface rather than taken on trust.
      ATL::CComPtr<SinkInterface> events;
      hr = sink->QueryInterface(__uuidof(SinkInterface), reinterpret_cast<void**>(&events.p));
      if (SUCCEEDED(hr) && events) {
        hr = events->OnNotify(count, records, m_owner);
      } else if (SUCCEEDED(hr)) {
        hr = E_NOINTERFACE;
      }
    } catch (...) {
      if (SUCCEEDED(hr)) hr = E_FAIL;
      ExceptionOptions::SinkThrew(Source("Resume").c_str());
      return hr;
    }
    if (FAILED(hr)) ExceptionOptions::SinkFailed(Source("Resume").c_str(), hr);
    return hr;
  }

  util::CCritSection m_lock;
  LONG m_hold = 0;
  ULONG m_cookies = 0;
  Map m_subscribers;
  std::vector<Position*> m_walks;
  std::unique_ptr<std::vector<EventInfo>> m_queue;
  IUnknown* m_owner = nullptr;
};

template <class EventInfo, class SinkInterface, class Owner, class RefCounter, class ExceptionOptions>
HRESULT CEventSourceT<EventInfo, SinkInterface, Owner, RefCounter, ExceptionOptions>::Resume() {
  static constexpr size_t kOnStack = 5;
  HRESULT result = S_OK;
  {
    util::CXMutexLock lock(m_lock);
    if (--m_hold != 0 || m_subscribers.empty() || !m_queue || m_queue->empty()) return S_OK;
    // Held while subscribers are called: a Resume meanwhile starts no second delivery.
    Hold();
    Position walk = m_subscribers.begin();
    m_walks.push_back(&walk);
    std::unique_ptr<std::vector<EventInfo>> queue = std::move(m_queue);
    RefCounter::AddRef(m_owner);

    std::array<EventInfo, kOnStack> onStack;
    std::unique_ptr<EventInfo[]> onHeap;
    EventInfo* copies = onStack.data();
    if (queue->size() > kOnStack) {
      onHeap.reset(new (std::nothrow) EventInfo[queue->size()]);
      copies = onHeap.get();
    }
    if (copies == nullptr) {
      result = Report(E_OUTOFMEMORY, Source("Resume").c_str(),
                      "Out of memory: Unable to allocate filtered notification vector.");
    } else {
      while (walk != m_subscribers.end()) {
        const ULONG cookie = walk->first;
        const Subscriber subscriber = walk->second;
        ++walk;
        bool unadvise = false;
        if (subscriber.unadviseOn != 0)
          unadvise = std::any_of(queue->begin(), queue->end(),
                                 [&](const EventInfo& r) { return r.code_ == subscriber.unadviseOn; });
        ULONG count = 0;
        EventInfo* records = queue->data();
        if (subscriber.filter == static_cast<LONGLONG>(~0ULL)) {
          count = static_cast<ULONG>(queue->size());
        } else {
          for (const EventInfo& r : *queue)
            if (r.code_ & subscriber.filter) copies[count++] = r;
          records = copies;
        }
        if (count > 0) {
          subscriber.sink->AddRef();
          m_lock.Unlock();
          const HRESULT hr = CallSink(subscriber.sink, count, records);
          if (FAILED(hr)) result = hr;
          subscriber.sink->Release();
          m_lock.Lock(INFINITE);
        }
        if (unadvise) {
          m_lock.Unlock();
          Unadvise(cookie);
          m_lock.Lock(INFINITE);
        }
      }
    }
    // Release the copies' references now.
    for (EventInfo& r : onStack) r = EventInfo();
    onHeap.reset();
    if (!m_queue) {
      queue->clear();
      m_queue = std::move(queue);  // its storage serves the next delivery
    } else {
      queue.reset();
    }
    UnregisterWalk(&walk);
  }
  // Lowers the count raised above and delivers what was queued meanwhile.
  const HRESULT nested = Resume();
  if (SUCCEEDED(result) && FAILED(nested)) result = nested;
  RefCounter::Release(m_owner);
  return result;
}

// The publisher of a class T, over the table T::GetPublisherTable() returns:
// entries {event interface IID, the event source of an object (a T* passed as
// void*)}, ended by an entry whose IID is null. T::kPublisherName names it in reports.
struct PublisherEntry {
  const IID* piid;
  CEventSourceBase* (*source)(void* object);
};

template <class T>
class CPublisherImpl : public T {
 public:
  STDMETHOD(Advise)(LONGLONG inFilter, GUID* iRiid, IUnknown* ipSink, ULONG* opnCookie) override {
    if (CEventSourceBase* source = Find(iRiid)) return source->Advise(inFilter, ipSink, opnCookie);
    return NotSupported("Advise", "Unable to Advise. Event interface not supported: %s", iRiid);
  }
  STDMETHOD(Unadvise)(GUID* iRiid, ULONG inCookie) override {
    if (CEventSourceBase* source = Find(iRiid)) return source->Unadvise(inCookie);
    return NotSupported("Unadvise", "Unable to Unadvise. Event interface not supported: %s", iRiid);
  }
  STDMETHOD(SetFilter)(LONGLONG inFilter, GUID* iRiid, ULONG inCookie) override {
    if (CEventSourceBase* source = Find(iRiid)) return source->SetFilter(inFilter, inCookie);
    return NotSupported("SetFilter", "Unable to set the event filter. Event interface not supported: %s", iRiid);
  }
  STDMETHOD(Hold)() override {
    HRESULT result = S_OK;
    size_t n = 0;
    while (T::GetPublisherTable()[n].piid) ++n;
    for (size_t i = n; i-- > 0;) {
      const PublisherEntry& e = T::GetPublisherTable()[i];
      const HRESULT hr = SourceOf(e)->Hold();
      if (hr != S_OK) result = hr;
      if (FAILED(hr)) Describe("Hold", "Error while pausing events on the '%s' Event Interface.", e.piid);
    }
    return result;
  }
  STDMETHOD(Resume)() override {
    HRESULT result = S_OK;
    for (const PublisherEntry* e = T::GetPublisherTable(); e->piid; ++e) {
      const HRESULT hr = SourceOf(*e)->Resume();
      if (hr != S_OK) result = hr;
      if (FAILED(hr)) Describe("Resume", "Error while resuming connector events on the '%s'Event Interface.", e->piid);
    }
    return result;
  }
  STDMETHOD(GetClients)(GUID* iSinkIID, GUID* iRiid, ULONG* opnCount, IUnknown*** opapClients,
                        ULONG inMaxCount) override {
    if (opnCount == nullptr || opapClients == nullptr) return E_POINTER;
    *opnCount = 0;
    *opapClients = nullptr;
    if (CEventSourceBase* source = Find(iSinkIID)) return source->GetClients(iRiid, opnCount, opapClients, inMaxCount);
    return NotSupported("GetClients", "Unable to retrieve the clients. Event interface not supported: %s", iSinkIID);
  }
  STDMETHOD(GetNumberOfClients)(GUID* iSinkIID, ULONG* opnClients) override {
    if (opnClients == nullptr) return E_POINTER;
    *opnClients = 0;
    if (CEventSourceBase* source = Find(iSinkIID)) return source->GetNumberOfClients(opnClients);
    return NotSupported("GetNumberOfClients",
                        "Unable to retrieve the number of clients. Event interface not supported: %s", iSinkIID);
  }

  // The event source of one table entry in this object.
  CEventSourceBase* SourceOf(const PublisherEntry& e) { return e.source(static_cast<T*>(this)); }

  // The source of the first entry whose IID equals *iid (all 16 bytes).
  CEventSourceBase* Find(const GUID* iid) {
    if (iid == nullptr) return nullptr;
    for (const PublisherEntry* e = T::GetPublisherTable(); e->piid; ++e)
      if (std::memcmp(e->piid, iid, sizeof(GUID)) == 0) return SourceOf(*e);
    return nullptr;
  }

 private:
  static void Describe(const char* method, const char* format, const IID* iid) {
    char description[400] = {};
    InterfaceDescriptionFromGUIDA(iid ? *iid : GUID_NULL, description, 399);
    char text[1024];
    zek::FormatVarargs(text, sizeof text, format, description);
    CEventSourceBase::Report((std::string(T::kPublisherName) + method).c_str(), text);
  }
  static HRESULT NotSupported(const char* method, const char* format, const IID* iid) {
    Describe(method, format, iid);
    return E_NOINTERFACE;
  }
};
