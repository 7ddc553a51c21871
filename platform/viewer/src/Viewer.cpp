// The viewer stand-in: display protocols over a shared model state, their
// elements and studies, the persistent engine, the annotation server and the
// display areas. Objects are free-threaded; one lock per display protocol
// guards its model.
#include <atlbase.h>
#include <atl/static_factory.h>
#include <objbase.h>

#include <embedded/kZekViewerRgs.h>

#include <viewer/display_protocol.h>

#include <win32/env.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zek::viewer {
namespace {

// Raised and lowered by Com's constructor and destructor, so an object counts from its creation,
// even before it has a reference. A value that stays above its starting point after a test means
// that a reference was not released.
std::atomic<long> g_live{0};

// Declared ahead of their bodies because Com calls them, while the module object they use is
// defined near the end and itself needs the classes built on Com.
void ModuleLock();
void ModuleUnlock();

// The study list addon's role and the anchor study's role.
constexpr GUID kStudyListRole = {0xB5E5AA2E, 0x31D7, 0x4A13, {0x83, 0xEF, 0x3C, 0xA4, 0x68, 0x53, 0x5C, 0xFC}};
// CAddon::EvaluateAddon accepts just this role, and CDisplayProtocol::GetAddon just the one above;
// another GUID gives E_INVALIDARG.
constexpr GUID kAnchorRole = {0x4A19D5C4, 0x527F, 0x4BE7, {0x95, 0x5A, 0x4F, 0xA8, 0xDB, 0x1D, 0x6D, 0x37}};
// Private: a display protocol of this stand-in answers it with itself.
constexpr GUID kStateIid = {0x2E71C0B9, 0x54A3, 0x4F8D, {0x9B, 0x16, 0xC3, 0x0A, 0x7E, 0x52, 0xD4, 0x81}};

template <class Itf>
class Com : public Itf {
 public:
  // The module stays locked for as long as the object lives, in step with the live count. Since
  // both are done here and undone in the destructor, derived classes need no bookkeeping of their
  // own.
  Com() {
    ++g_live;
    ModuleLock();
  }
  virtual ~Com() {
    --g_live;
    ModuleUnlock();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The same Itf pointer serves every identifier that Answers accepts, so a class that widens
    // Answers may add only interfaces that Itf derives from.
    if (!::IsEqualIID(riid, IID_IUnknown) && !Answers(riid)) return E_NOINTERFACE;
    *ppv = static_cast<Itf*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --m_ref;
    // The destructor is virtual, so deleting through this base also destroys the derived members,
    // such as the shared model state.
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual bool Answers(REFIID riid) { return ::IsEqualIID(riid, __uuidof(Itf)); }

 private:
  // Starts at zero, not one: a new object belongs to nobody until HandOut or a CComPtr takes the
  // first reference.
  std::atomic<ULONG> m_ref{0};
};

// Hands a new object out as `riid` (the object is dropped when it does not answer).
template <class T>
HRESULT HandOut(T* object, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The extra reference keeps the object alive during the query. On success the count goes 1, 2, 1
  // and the caller owns the last one; when the interface is refused it goes 1, 0 and Release
  // deletes the object, so callers must not touch it afterwards.
  object->AddRef();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

// ---------------------------------------------------------------------------
// Annotation server: bytes, stored as a 32-bit little-endian length and the bytes.

void PutU32(std::vector<BYTE>& out, uint32_t v) {
  // Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
uint32_t GetU32(const BYTE* p) {
  // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. The caller must make sure that four bytes are readable.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Holds one byte string that Serialize writes out and Deserialize replaces. Its own m_lock guards
// the bytes and the fault settings, because a server can be used without any display protocol. No
// method here takes a protocol's lock, so DpState may call in while holding its own.
class CAnnotationServer : public Com<IZekAnnotationServer> {
 public:
  // The Placeholder methods, here and in the classes below, fill interface slots that have no
  // behaviour and answer E_NOTIMPL. With override, the build stops if a slot is renamed or changes
  // its signature in the interface.
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder10)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder11)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder12)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder13)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder14)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder15)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder16)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder17)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder18)() override { return E_NOTIMPL; }
  // Works in two steps: a call with a null buffer reports the size needed, and a second call with
  // enough capacity gets the data. For bytes {1, 2} the size is 6 and the output is 02 00 00 00 01
  // 02.
  STDMETHOD(Serialize)(LONG, ULONG capacity, BYTE* buffer, ULONG* size) override {
    if (size == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *size = 0;
    // With m_failAfter at 2, the first two calls see 2 and 1 and go through; the third sees 0 and
    // fails, as do those after it. S_OK means that no fault is set, so a fault with that code has
    // no effect here.
    if (m_fail != S_OK && m_failAfter-- <= 0) return m_fail;
    std::vector<BYTE> bytes = m_bytes;
    // The first call adds nothing, the second one zero byte, the third two. A caller that asks for
    // the size and then allocates exactly that much therefore finds its buffer one byte short. The
    // stored bytes are not changed, since this is a copy.
    if (m_grows) bytes.resize(bytes.size() + m_serializeCalls++, 0);
    const uint64_t need = 4 + static_cast<uint64_t>(bytes.size());
    *size = static_cast<ULONG>(need);
    // A short buffer is no error: the result is S_OK, nothing is written, and *size holds the
    // need. Callers have to compare it with their capacity to know whether they got data.
    if (buffer == nullptr || capacity < need) return S_OK;
    std::vector<BYTE> out;
    PutU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    std::memcpy(buffer, out.data(), out.size());
    return S_OK;
  }
  // Reads what Serialize writes and reports how many bytes it used, so the data may be followed by
  // something else. On a failure the old bytes stay and *consumed is 0.
  STDMETHOD(Deserialize)(ULONG length, BYTE* buffer, ULONG* consumed) override {
    if (consumed == nullptr || (buffer == nullptr && length != 0)) return E_POINTER;
    *consumed = 0;
    if (length < 4) return E_INVALIDARG;
    const uint64_t n = GetU32(buffer);
    // n is 64 bits wide, so a stored length near 0xFFFFFFFF cannot wrap the sum to a small number
    // and pass the test.
    if (4 + n > length) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_lock);
    m_bytes.assign(buffer + 4, buffer + 4 + n);
    *consumed = static_cast<ULONG>(4 + n);
    return S_OK;
  }

  std::vector<BYTE> Bytes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bytes;
  }
  void SetBytes(std::vector<BYTE> bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bytes = std::move(bytes);
  }
  // Replaces all fault settings at once and starts the growth again from zero extra bytes. The
  // call also clears old faults: S_OK, 0 and false give a server that works normally.
  void SetFaults(HRESULT fail, int after, bool grows) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fail = fail;
    m_failAfter = after;
    m_grows = grows;
    m_serializeCalls = 0;
  }
  static CAnnotationServer* From(IUnknown* unknown);

 private:
  std::mutex m_lock;
  std::vector<BYTE> m_bytes;
  HRESULT m_fail = S_OK;
  int m_failAfter = 0;
  bool m_grows = false;
  size_t m_serializeCalls = 0;
};

// Private: an annotation server of this stand-in answers it with itself.
constexpr GUID kAnnotationIid = {0x6D0B3E92, 0x1F47, 0x4C2A, {0x8E, 0x55, 0x0B, 0x9D, 0x3A, 0x71, 0xF6, 0x2C}};

// Finds the implementation behind an interface pointer, or null when the server is of another
// kind. The lookup goes through the private identifier because a cast of an unknown IUnknown would
// be undefined. The pointer returned is valid only while the caller keeps its own reference to the
// server.
CAnnotationServer* CAnnotationServer::From(IUnknown* unknown) {
  if (unknown == nullptr) return nullptr;
  CComPtr<IZekAnnotationServer> server;
  if (FAILED(unknown->QueryInterface(__uuidof(IZekAnnotationServer), reinterpret_cast<void**>(&server))) || !server)
    return nullptr;
  void* self = nullptr;
  if (FAILED(server->QueryInterface(kAnnotationIid, &self)) || self == nullptr) return nullptr;
  // The private answer hands out a raw pointer without a reference.
  return static_cast<CAnnotationServer*>(self);
}

// The class that is actually created, both by CreateAnnotationServer and by the class factory. A
// plain CAnnotationServer would not answer the private identifier, so From would treat it as
// foreign.
class CAnnotationServerObject : public CAnnotationServer {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    // Breaks the usual COM rule on purpose: no AddRef is done, so a caller that asks for this
    // identifier must not call Release on the answer.
    if (ppv != nullptr && ::IsEqualIID(riid, kAnnotationIid)) {
      *ppv = static_cast<CAnnotationServer*>(this);
      return S_OK;
    }
    return CAnnotationServer::QueryInterface(riid, ppv);
  }
};

// ---------------------------------------------------------------------------
// The model state of one display protocol.

struct StudyState {
  LONG id = 0;
  // Null when the study has no annotation server, which differs from a server that holds no bytes.
  CComPtr<IZekAnnotationServer> workingSet;
  std::vector<BYTE> registration;
  // One entry per sequence, holding the number of correlations left in it. Sequence objects refer
  // to entries by position, so entries must not be removed or reordered once the state is in use.
  std::vector<int> correlations;  // per sequence
};

struct FaultState {
  Fault fault;
  // Calls already let through for this fault. A fault with index -1 has one count for all children
  // or studies together, not one for each.
  int passed = 0;
};

// Shared by every object reached from one display protocol, each holding a shared_ptr, so a study
// or sequence still works after the protocol itself is released. Studies are added only while the
// state is being built, before any other object sees it. That is why the objects can keep plain
// indexes without checking them again.
struct DpState {
  std::mutex lock;
  std::u16string layout;
  std::vector<StudyState> studies;
  std::vector<FaultState> faults;

  // The fault's answer when one applies to this call (S_FALSE-like success: give nothing).
  bool Check(Call call, int index, HRESULT* hr) {
    // std::mutex is not recursive, so methods must run their fault check before they take this
    // lock themselves; the other way round they would block on their own lock.
    std::lock_guard<std::mutex> guard(lock);
    for (FaultState& f : faults) {
      // Calls without a child or study pass -1 as index, so a fault for them has to keep the
      // default -1; one with index 0 would not match.
      if (f.fault.call != call || (f.fault.index != -1 && f.fault.index != index)) continue;
      // A fault that is still letting calls pass does not end the search, so a later entry for the
      // same call may answer at once. Two entries with after 0 and 1 mean that the first one
      // answers each time.
      if (f.passed < f.fault.after) {
        ++f.passed;
        continue;
      }
      *hr = f.fault.hr;
      return true;
    }
    return false;
  }
  // Copies the annotation faults into the servers, which know nothing of this state. The caller
  // must hold lock, or be the sole user of the state, as during creation. A server that is set on
  // a study later gets its faults at the next SetFaults.
  void ApplyServerFaults() {
    for (size_t i = 0; i < studies.size(); ++i) {
      CAnnotationServer* server = CAnnotationServer::From(studies[i].workingSet);
      if (server == nullptr) continue;
      // These defaults are passed on even when no fault matches, which is how a server loses the
      // faults of an earlier list. If several AnnotationSerialize entries match, the last one
      // counts, unlike in Check, where the first does.
      HRESULT fail = S_OK;
      int after = 0;
      bool grows = false;
      for (const FaultState& f : faults) {
        if (f.fault.index != -1 && f.fault.index != static_cast<int>(i)) continue;
        if (f.fault.call == Call::AnnotationSerialize) {
          fail = f.fault.hr;
          after = f.fault.after;
        }
        if (f.fault.call == Call::AnnotationSerializeGrows) grows = true;
      }
      server->SetFaults(fail, after, grows);
    }
  }
};
using State = std::shared_ptr<DpState>;

// Answers a fault: its failure, or success with nothing handed out.
#define ZEK_FAULT(state, call, index, out)   \
  do {                                       \
    HRESULT fault_hr = S_OK;                 \
    if ((state)->Check(call, index, &fault_hr)) { \
      return fault_hr;                       \
    }                                        \
  } while (0)

// One enumerator class for children, sequences and correlations. It holds references to items made
// beforehand, so it shows the number there was when it was created; a correlation removed later
// does not shorten it.
class CEnum : public Com<IZekGEEnumX> {
 public:
  CEnum(State state, Call getAll, std::vector<CComPtr<IUnknown>> items)
      : m_state(std::move(state)), m_getAll(getAll), m_items(std::move(items)) {}
  STDMETHOD(Initialize)() override { return S_OK; }
  STDMETHOD(Skip)(LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(Next)(LONG, REFIID, LONG*, IUnknown**, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(NextOne)(REFIID, IUnknown**, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetCount)(LONG* count, LONG*) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(m_items.size());
    return S_OK;
  }
  // On success the caller owns the array and one reference per element: it must release each
  // element and then free the array with CoTaskMemFree. With no items the answer is S_OK, a count
  // of 0 and no array.
  STDMETHOD(GetAll)(REFIID riid, LONG* count, IUnknown*** elements, LONG*) override {
    if (count == nullptr || elements == nullptr) return E_POINTER;
    *count = 0;
    *elements = nullptr;
    // Correlation enumerators come with a null state and take no faults. The macro's do-while body
    // keeps it a single statement, so it can stand under an if without braces.
    if (m_state) ZEK_FAULT(m_state, m_getAll, -1, elements);
    if (m_items.empty()) return S_OK;
    auto** array = static_cast<IUnknown**>(::CoTaskMemAlloc(sizeof(IUnknown*) * m_items.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < m_items.size(); ++i) {
      array[i] = nullptr;
      // All or nothing: if element 2 refuses the interface, elements 0 and 1 are released and the
      // array is freed. The outputs are still 0 and null, because they are set after the loop.
      if (FAILED(m_items[i]->QueryInterface(riid, reinterpret_cast<void**>(&array[i])))) {
        for (size_t j = 0; j < i; ++j) array[j]->Release();
        ::CoTaskMemFree(array);
        return E_NOINTERFACE;
      }
    }
    *count = static_cast<LONG>(m_items.size());
    *elements = array;
    return S_OK;
  }

 private:
  State m_state;
  // The call whose faults GetAll obeys, so that one class can fail separately for children and for
  // sequences.
  Call m_getAll;
  std::vector<CComPtr<IUnknown>> m_items;
};

// Stands for one correlation of a sequence but has no identity of its own: the model keeps just a
// number, and the object knows which number to lower.
class CCorrelation : public Com<IZekDOCorrelation> {
 public:
  CCorrelation(State state, size_t study, size_t sequence) : m_state(std::move(state)), m_study(study), m_seq(sequence) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder10)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder11)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder12)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder13)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder14)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder15)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder16)() override { return E_NOTIMPL; }
  STDMETHOD(RemoveCorrelation)() override {
    std::lock_guard<std::mutex> lock(m_state->lock);
    int& n = m_state->studies[m_study].correlations[m_seq];
    // Stops at zero, so removing through more objects than there are correlations still succeeds.
    // Calling twice on the same object takes away two, as nothing records that this one is already
    // gone.
    if (n > 0) --n;
    return S_OK;
  }

 private:
  State m_state;
  size_t m_study, m_seq;
};

class CSequence : public Com<IZekDOSequence> {
 public:
  CSequence(State state, size_t study, size_t sequence) : m_state(std::move(state)), m_study(study), m_seq(sequence) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder10)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder11)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder12)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder13)() override { return E_NOTIMPL; }
  // Makes as many correlation objects as the count says at this moment. The lock is held just for
  // reading the count, and the objects are created outside it.
  STDMETHOD(EnumCorrelations)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(m_state->lock);
      n = m_state->studies[m_study].correlations[m_seq];
    }
    std::vector<CComPtr<IUnknown>> items;
    for (int i = 0; i < n; ++i) items.emplace_back(static_cast<IZekDOCorrelation*>(new CCorrelation(m_state, m_study, m_seq)));
    // The Call value is not used here, because GetAll skips the fault check when the state is
    // null.
    return HandOut(new CEnum(nullptr, Call::GetAllSequences, std::move(items)), riid, out);
  }

 private:
  State m_state;
  size_t m_study, m_seq;
};

// A view of one entry in the shared studies, with index 0 for the anchor. Two objects for the same
// index see each other's changes, since nothing is cached. Each faultable method sets its outputs
// or tests its pointers first, then checks the fault, then takes the lock.
class CStudy : public Com<IZekDOStudy> {
 public:
  CStudy(State state, size_t index) : m_state(std::move(state)), m_index(index) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder11)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder12)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder13)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder14)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder15)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder16)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder17)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder18)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder19)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder20)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder21)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder22)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder23)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder24)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder25)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder26)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder27)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder28)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder29)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder30)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder31)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder32)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder33)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder34)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder35)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder36)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder37)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder38)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder39)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder40)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder41)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder42)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder43)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder44)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder45)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder46)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder47)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder48)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder49)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder50)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder51)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder54)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder55)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder56)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder57)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder58)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder59)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder60)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder61)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder62)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder64)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder65)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder66)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder67)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder68)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder69)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder70)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder71)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder72)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder73)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder74)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder75)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder76)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder77)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder78)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder79)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder80)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder81)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder82)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder83)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder84)() override { return E_NOTIMPL; }
  STDMETHOD(GetStudyId)(LONG* id) override {
    if (id == nullptr) return E_POINTER;
    // A fault with a success code returns here without writing *id, so the caller's variable keeps
    // its old value.
    ZEK_FAULT(m_state, Call::GetStudyId, static_cast<int>(m_index), id);
    std::lock_guard<std::mutex> lock(m_state->lock);
    *id = m_state->studies[m_index].id;
    return S_OK;
  }
  STDMETHOD(GetWorkingSetAnnotationServer)(REFIID riid, void** out, LONG) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ZEK_FAULT(m_state, Call::GetWorkingSetAnnotationServer, static_cast<int>(m_index), out);
    std::lock_guard<std::mutex> lock(m_state->lock);
    const auto& server = m_state->studies[m_index].workingSet;
    // A study without a server answers S_OK and a null pointer, so callers must test the pointer
    // as well as the result.
    return server ? server->QueryInterface(riid, out) : S_OK;
  }
  // A null server removes the current one. Any object that offers IZekAnnotationServer is
  // accepted, including those of other implementations; DescribeDisplayProtocol then reports an
  // empty byte list for them.
  STDMETHOD(SetWorkingSetAnnotationServer)(IUnknown* server) override {
    ZEK_FAULT(m_state, Call::SetWorkingSetAnnotationServer, static_cast<int>(m_index), &server);
    CComPtr<IZekAnnotationServer> held;
    // The query runs before the lock is taken, so code of a foreign object is not called while the
    // model is locked, and a refused object leaves the old server in place.
    if (server != nullptr &&
        FAILED(server->QueryInterface(__uuidof(IZekAnnotationServer), reinterpret_cast<void**>(&held))))
      return E_NOINTERFACE;
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_state->studies[m_index].workingSet = held;
    return S_OK;
  }
  STDMETHOD(EnumSequences)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ZEK_FAULT(m_state, Call::EnumSequences, static_cast<int>(m_index), out);
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(m_state->lock);
      n = m_state->studies[m_index].correlations.size();
    }
    std::vector<CComPtr<IUnknown>> items;
    // Each sequence object gets the study's index and its own position, and reads its count from
    // the model when asked. The number of sequences does not change after creation, so i stays
    // valid.
    for (size_t i = 0; i < n; ++i) items.emplace_back(static_cast<IZekDOSequence*>(new CSequence(m_state, m_index, i)));
    return HandOut(new CEnum(m_state, Call::GetAllSequences, std::move(items)), riid, out);
  }
  STDMETHOD(SerializeRegistrationInfo)(ULONG* size, BYTE** data) override {
    if (size == nullptr || data == nullptr) return E_POINTER;
    *size = 0;
    *data = nullptr;
    ZEK_FAULT(m_state, Call::SerializeRegistrationInfo, static_cast<int>(m_index), data);
    std::lock_guard<std::mutex> lock(m_state->lock);
    const std::vector<BYTE>& bytes = m_state->studies[m_index].registration;
    // No registration information is a success with size 0 and a null pointer, not an error.
    // Otherwise the caller receives a copy and must free it with CoTaskMemFree.
    if (bytes.empty()) return S_OK;
    *data = static_cast<BYTE*>(::CoTaskMemAlloc(bytes.size()));
    if (*data == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*data, bytes.data(), bytes.size());
    *size = static_cast<ULONG>(bytes.size());
    return S_OK;
  }
  STDMETHOD(RestoreRegistrationInfo)(ULONG size, BYTE* data) override {
    if (data == nullptr && size != 0) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_state->lock);
    // Size 0 clears the information, with or without a pointer. The bytes are copied, so the
    // caller keeps its buffer.
    m_state->studies[m_index].registration.assign(data, data + size);
    return S_OK;
  }

 private:
  State m_state;
  size_t m_index;
};

// The step between an evaluated element and its study: GetObject makes a new CStudy for the same
// index on each call.
class CStudyElement : public Com<IZekPEStudyElement> {
 public:
  CStudyElement(State state, size_t index) : m_state(std::move(state)), m_index(index) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(GetObject)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The fault index is shifted for children: the study at index 1 is child 0 for ChildGetObject,
    // while its own calls, such as GetStudyId, use 1. A fault aimed at one child must allow for
    // this difference.
    if (m_index == 0)
      ZEK_FAULT(m_state, Call::AnchorGetObject, 0, out);
    else
      ZEK_FAULT(m_state, Call::ChildGetObject, static_cast<int>(m_index) - 1, out);
    return HandOut(new CStudy(m_state, m_index), riid, out);
  }

 private:
  State m_state;
  size_t m_index;
};

// The presentation elements: display protocol, study list addon, its children.
template <class Itf>
class CElement : public Com<Itf> {
 public:
  // Each element takes its own share of the state, so elements may be released in any order.
  explicit CElement(State state) : m_state(std::move(state)) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder5)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder9)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder10)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder11)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder15)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder16)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder17)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder18)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder19)() override { return E_NOTIMPL; }
  // These four answer "not implemented" until a derived class overrides the ones that its place in
  // the tree supports.
  STDMETHOD(Evaluate)(IUnknown*, REFIID, void** out) override { return Nothing(out); }
  STDMETHOD(EvaluateAddon)(REFGUID, REFIID, void** out) override { return Nothing(out); }
  STDMETHOD(GetAddon)(REFGUID, REFIID, void** out, LONG) override { return Nothing(out); }
  STDMETHOD(EnumChildren)(REFIID, void** out) override { return Nothing(out); }

 protected:
  static HRESULT Nothing(void** out) {
    // The output is cleared even on failure, so a caller that releases whatever it got does not
    // act on an old value.
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Replaces Com's test, so Itf itself is no longer accepted by default. CChild and
  // CDisplayProtocol add their own interface to this answer; a new class with another Itf has to
  // do the same or its objects cannot be handed out as that interface.
  bool Answers(REFIID riid) override { return ::IsEqualIID(riid, __uuidof(IZekPEPresentationElement)); }
  State m_state;
};

// A study other than the anchor, as listed by CAddon::EnumChildren. Its index is the position in
// the model, so it starts at 1.
class CChild : public CElement<IZekPEChildElement> {
 public:
  CChild(State state, size_t index) : CElement(std::move(state)), m_index(index) {}

 protected:
  bool Answers(REFIID riid) override {
    return CElement::Answers(riid) || ::IsEqualIID(riid, __uuidof(IZekPEChildElement));
  }

 public:
  STDMETHOD(Evaluate)(IUnknown*, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ZEK_FAULT(m_state, Call::Evaluate, static_cast<int>(m_index) - 1, out);
    return HandOut(new CStudyElement(m_state, m_index), riid, out);
  }

 private:
  size_t m_index;
};

// The study list: the anchor is reached through EvaluateAddon and the other studies through
// EnumChildren. Both read the same studies vector, split between index 0 and the rest.
class CAddon : public CElement<IZekPEPresentationElement> {
 public:
  using CElement::CElement;
  STDMETHOD(EvaluateAddon)(REFGUID role, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The role is tested before the fault, so a call with a wrong role does not use up a fault's
    // count of calls to let pass.
    if (!::IsEqualGUID(role, kAnchorRole)) return E_INVALIDARG;
    ZEK_FAULT(m_state, Call::EvaluateAddon, -1, out);
    {
      std::lock_guard<std::mutex> lock(m_state->lock);
      // A protocol without studies answers S_OK and no object. Without this test, the element made
      // below would refer to a study 0 that does not exist.
      if (m_state->studies.empty()) return S_OK;
    }
    return HandOut(new CStudyElement(m_state, 0), riid, out);
  }
  STDMETHOD(EnumChildren)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ZEK_FAULT(m_state, Call::EnumChildren, -1, out);
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(m_state->lock);
      n = m_state->studies.size();
    }
    std::vector<CComPtr<IUnknown>> items;
    // Starts at 1 because the anchor is not a child: three studies give two children, and one
    // study or none gives an empty enumerator.
    for (size_t i = 1; i < n; ++i) items.emplace_back(static_cast<IZekPEChildElement*>(new CChild(m_state, i)));
    return HandOut(new CEnum(m_state, Call::GetAllChildren, std::move(items)), riid, out);
  }
};

// The root of the tree. GetAddon leads to the study list, and the state is handed to each object
// made on the way down.
class CDisplayProtocol : public CElement<IZekDPDisplayProtocol> {
 public:
  using CElement::CElement;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv != nullptr && ::IsEqualIID(riid, kStateIid)) {
      *ppv = this;  // no reference: the caller holds the display protocol
      return S_OK;
    }
    return CElement::QueryInterface(riid, ppv);
  }
  STDMETHOD(GetAddon)(REFGUID role, REFIID riid, void** out, LONG) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!::IsEqualGUID(role, kStudyListRole)) return E_INVALIDARG;
    ZEK_FAULT(m_state, Call::GetAddon, -1, out);
    return HandOut(new CAddon(m_state), riid, out);
  }
  // For callers that found this object through StateOf. The state stays alive with the object, so
  // a caller that needs it longer must copy the shared_ptr.
  const State& state() const { return m_state; }

 protected:
  bool Answers(REFIID riid) override {
    return CElement::Answers(riid) || ::IsEqualIID(riid, __uuidof(IZekDPDisplayProtocol));
  }
};

// Returns the object rather than its state, or null for a null pointer or a display protocol of
// another kind. The answer carries no reference, so it must not be released, and it lasts as long
// as the caller holds dp.
CDisplayProtocol* StateOf(IUnknown* dp) {
  void* self = nullptr;
  if (dp == nullptr || FAILED(dp->QueryInterface(kStateIid, &self))) return nullptr;
  return static_cast<CDisplayProtocol*>(self);
}

HRESULT MakeDisplayProtocol(State state, REFIID riid, void** out) {
  return HandOut(new CDisplayProtocol(std::move(state)), riid, out);
}

// ---------------------------------------------------------------------------
// Persistent engine. Block: "ZKDP", format 1, the layout (count of UTF-16
// units, the units), the studies (count; each id, sequence count, correlation
// count per sequence); all integers 32-bit little-endian.

constexpr char kMagic[4] = {'Z', 'K', 'D', 'P'};
// Written by EncodeBlock and required by DecodeBlock. It is separate from the version argument of
// the engine's methods, which has to be 2.
constexpr uint32_t kFormat = 1;
constexpr uint32_t kMaxSequenceCorrelations = 1u << 20;
constexpr uint64_t kCorrelationsPerBlockByte = 16;

// Walks a block from front to back and refuses any read that would pass the end. m_pos never
// exceeds m_length, and a refused read leaves it where it was. It does not copy the block, so
// pointers from Bytes last only as long as the block does.
class Reader {
 public:
  Reader(const BYTE* data, uint64_t length) : m_data(data), m_length(length) {}
  bool U32(uint32_t* v) {
    if (m_pos + 4 > m_length) return false;
    *v = GetU32(m_data + m_pos);
    m_pos += 4;
    return true;
  }
  bool Bytes(uint64_t n, const BYTE** p) {
    // Compares with what is left instead of adding n to the position, so that a huge n cannot wrap
    // the sum. The subtraction is sound because m_pos is at most m_length.
    if (n > m_length - m_pos) return false;
    *p = m_data + m_pos;
    m_pos += n;
    return true;
  }
  bool AtEnd() const { return m_pos == m_length; }

 private:
  const BYTE* m_data;
  uint64_t m_length;
  uint64_t m_pos = 0;
};

// Fills a state that nobody else can see yet, so it takes no lock. After a false return the state
// may be half filled and has to be thrown away, as LoadFromBlock does.
bool DecodeBlock(const BYTE* data, ULONG length, DpState* state) {
  Reader r(data, length);
  const BYTE* magic = nullptr;
  uint32_t format = 0, units = 0, count = 0;
  if (!r.Bytes(4, &magic) || std::memcmp(magic, kMagic, 4) != 0 || !r.U32(&format) || format != kFormat) return false;
  const BYTE* text = nullptr;
  // The product is made in 64 bits: 0x80000000 units times 2 would be 0 in 32 bits and pass. The
  // bytes are claimed before the layout is resized, so a false count cannot cause a large
  // allocation.
  if (!r.U32(&units) || !r.Bytes(uint64_t{units} * 2, &text)) return false;
  state->layout.resize(units);
  for (uint32_t i = 0; i < units; ++i) state->layout[i] = static_cast<char16_t>(text[2 * i] | text[2 * i + 1] << 8);
  if (!r.U32(&count)) return false;
  // Each correlation becomes an object when the protocol is walked, so the
  // counts together are held to the block's length (64 stored bytes asking
  // for millions of objects are damaged ones), and each to a sequence's limit.
  uint64_t total = 0;
  // The study count needs no limit of its own: each round consumes at least eight bytes, so an
  // excessive count runs out of block and fails.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, sequences = 0;
    // A sequence takes four bytes, so a block of 32 bytes cannot hold more than 8 of them; a
    // larger number is refused before any is read.
    if (!r.U32(&id) || !r.U32(&sequences) || sequences > length / 4) return false;
    StudyState study;
    study.id = static_cast<LONG>(id);
    for (uint32_t s = 0; s < sequences; ++s) {
      uint32_t correlations = 0;
      if (!r.U32(&correlations) || correlations > kMaxSequenceCorrelations) return false;
      total += correlations;
      // A block of 32 bytes may ask for 32 * 16 = 512 correlations in all. A single sequence at
      // its limit of 1048576 thus needs a block of at least 65536 bytes.
      if (total > uint64_t{length} * kCorrelationsPerBlockByte) return false;
      study.correlations.push_back(static_cast<int>(correlations));
    }
    state->studies.push_back(std::move(study));
  }
  // Bytes left over make the block invalid, so a damaged count that happens to stop early is
  // noticed too.
  return r.AtEnd();
}

// The counterpart of DecodeBlock; fields must be written in the order they are read there.
// Registration bytes and annotation servers are not part of the block, so a caller that wants them
// back has to save and restore them through the studies. With no layout and no studies the result
// is 16 bytes.
std::vector<BYTE> EncodeBlock(DpState& state) {
  std::lock_guard<std::mutex> lock(state.lock);
  std::vector<BYTE> out(kMagic, kMagic + 4);
  PutU32(out, kFormat);
  PutU32(out, static_cast<uint32_t>(state.layout.size()));
  for (char16_t c : state.layout) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  PutU32(out, static_cast<uint32_t>(state.studies.size()));
  for (const StudyState& s : state.studies) {
    // The id is stored as its 32 bits, so a negative one comes back the same after loading.
    PutU32(out, static_cast<uint32_t>(s.id));
    PutU32(out, static_cast<uint32_t>(s.correlations.size()));
    for (int c : s.correlations) PutU32(out, static_cast<uint32_t>(c));
  }
  return out;
}

// Turns a display protocol into a block and back. It keeps no data between calls, and a loaded
// protocol has its own state, independent of the one that was saved.
class CEngine : public Com<IZekPersistentEngine> {
 public:
  STDMETHOD(LoadFromBlock)(REFIID riid, void** out, ZekPEBlock* block, LONG version, LONG) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Wrong arguments give E_INVALIDARG, while a block that cannot be decoded gives E_FAIL, so
    // callers can tell the two apart. A null data pointer is let through with length 0 and then
    // fails in decoding.
    if (block == nullptr || (block->data == nullptr && block->length != 0) || version != 2) return E_INVALIDARG;
    auto state = std::make_shared<DpState>();
    if (!DecodeBlock(block->data, block->length, state.get())) return E_FAIL;
    return MakeDisplayProtocol(std::move(state), riid, out);
  }
  STDMETHOD(SaveToBlock)(IUnknown* object, ZekPEBlock** out, LONG version) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CDisplayProtocol* dp = StateOf(object);
    // Only a display protocol of this module can be saved, as its state is read directly and not
    // through the public interface.
    if (dp == nullptr || version != 2) return E_INVALIDARG;
    std::vector<BYTE> bytes = EncodeBlock(*dp->state());
    auto* block = static_cast<ZekPEBlock*>(::CoTaskMemAlloc(sizeof(ZekPEBlock)));
    BYTE* data = static_cast<BYTE*>(::CoTaskMemAlloc(bytes.size()));
    // Either allocation may have failed; CoTaskMemFree accepts null, so both pointers can be freed
    // without further tests. On success the caller owns two pieces of memory, the data and the
    // block that points to it, and must free both.
    if (block == nullptr || data == nullptr) {
      ::CoTaskMemFree(block);
      ::CoTaskMemFree(data);
      return E_OUTOFMEMORY;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    block->data = data;
    block->length = static_cast<ULONG>(bytes.size());
    *out = block;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Display areas: ZEK_DISPLAY_AREAS holds "left,top,right,bottom,depth" per
// area, separated by ';' ("none": no area); unset, one 1920 by 1080 area of
// depth 32. Entries that do not read as five integers are skipped.

struct AreaDesc {
  RECT rect;
  LONG depth;
};

// Reads the setting anew on each call. Area sizes are not checked, so a rectangle with its right
// edge left of its left edge is passed on as written.
std::vector<AreaDesc> ConfiguredAreas() {
  std::optional<std::string> setting = zek::GetEnvironmentString("ZEK_DISPLAY_AREAS");
  if (!setting) return {AreaDesc{RECT{0, 0, 1920, 1080}, 32}};
  std::vector<AreaDesc> areas;
  std::stringstream all(*setting);
  std::string entry;
  while (std::getline(all, entry, ';')) {
    int v[5] = {};
    char tail = 0;
    // The last %c catches text after the fifth number: "0,0,800,600,32x" converts six items and is
    // skipped, while "0,0,800,600,32 " converts five, since the space before %c absorbs blanks.
    // "none" converts nothing, which leaves the list empty.
    if (std::sscanf(entry.c_str(), " %d , %d , %d , %d , %d %c", &v[0], &v[1], &v[2], &v[3], &v[4], &tail) != 5)
      continue;
    areas.push_back(AreaDesc{RECT{v[0], v[1], v[2], v[3]}, v[4]});
  }
  return areas;
}

// Keeps its own copy of the description, so it does not depend on the enumerator that made it.
class CArea : public Com<IZekSIDisplayAreaInfo> {
 public:
  explicit CArea(AreaDesc desc) : m_desc(desc) {}
  STDMETHOD(Placeholder3)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder6)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder7)() override { return E_NOTIMPL; }
  STDMETHOD(Placeholder8)() override { return E_NOTIMPL; }
  STDMETHOD(GetRect)(RECT* rect) override {
    if (rect == nullptr) return E_POINTER;
    *rect = m_desc.rect;
    return S_OK;
  }
  STDMETHOD(GetColorDepth)(LONG* depth) override {
    if (depth == nullptr) return E_POINTER;
    *depth = m_desc.depth;
    return S_OK;
  }

 private:
  AreaDesc m_desc;
};

class CAreaEnum : public Com<IZekSIEnumDisplayAreaInfo> {
 public:
  // The list is fixed when the enumerator is created; a later change of the variable is seen by
  // new enumerators and by CAreaManager::GetCount, but not by this one.
  CAreaEnum() : m_areas(ConfiguredAreas()) {}
  STDMETHOD(Reset)() override {
    m_next = 0;
    return S_OK;
  }
  STDMETHOD(Placeholder4)() override { return E_NOTIMPL; }
  STDMETHOD(Next)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // fetch_add gives each concurrent caller a different area. The position moves on even if the
    // interface is then refused, so that area is passed over until Reset.
    size_t i = m_next.fetch_add(1);
    // S_FALSE counts as a success for SUCCEEDED, so a loop over the areas has to stop on the null
    // pointer or on a result other than S_OK.
    if (i >= m_areas.size()) return S_FALSE;
    return HandOut(new CArea(m_areas[i]), riid, out);
  }

 private:
  std::vector<AreaDesc> m_areas;
  std::atomic<size_t> m_next{0};
};

class CAreaManager : public Com<IZekSIDisplayAreaInfoManager> {
 public:
  STDMETHOD(GetCount)(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(ConfiguredAreas().size());
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Class objects and module.

template <class T>
HRESULT Make(REFIID riid, void** out) {
  // The creator function given to the class factories; it suits classes with a constructor that
  // takes no arguments.
  return HandOut(new T(), riid, out);
}

}  // namespace
}  // namespace zek::viewer

class CZekViewerModule : public ATL::CAtlDllModuleT<CZekViewerModule> {
 public:
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {
    // The number 1 must match the one in ZEK_REGISTRY_RESOURCE below, which ties it to the
    // embedded registration script.
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(1, bRegister);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    using namespace zek::viewer;
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Function statics are set up once, even when several threads make the first call, and then
    // serve all later requests. A new creatable class needs a factory here and a comparison below.
    static ATL::CZekStaticClassFactory<&Make<CEngine>> engines;
    static ATL::CZekStaticClassFactory<&Make<CAnnotationServerObject>> servers;
    static ATL::CZekStaticClassFactory<&Make<CAreaManager>> managers;
    static ATL::CZekStaticClassFactory<&Make<CAreaEnum>> areas;
    if (::IsEqualCLSID(rclsid, __uuidof(ZekPersistentEngine))) return engines.QueryInterface(riid, ppv);
    if (::IsEqualCLSID(rclsid, __uuidof(ZekAnnotationServer))) return servers.QueryInterface(riid, ppv);
    if (::IsEqualCLSID(rclsid, __uuidof(ZekSIDisplayAreaInfoManager))) return managers.QueryInterface(riid, ppv);
    if (::IsEqualCLSID(rclsid, __uuidof(ZekSIEnumDisplayAreaInfo))) return areas.QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
};

// Has to come after the class and before the two lock functions, which use it by name. As a global
// it exists before ordinary calls into the module can create objects.
CZekViewerModule _AtlModule;
ZEK_REGISTRY_RESOURCE(1, kZekViewerRgs);
ZEK_DLL_EXPORTS(_AtlModule)

namespace zek::viewer {
namespace {
// These feed ATL's module lock count, by which a COM library tells whether it may be unloaded;
// each living object accounts for one lock.
void ModuleLock() { _AtlModule.Lock(); }
void ModuleUnlock() { _AtlModule.Unlock(); }
}  // namespace

HRESULT CreateAnnotationServer(const std::vector<BYTE>& bytes, IZekAnnotationServer** out) {
  auto* server = new CAnnotationServerObject();
  // The bytes go in before the object is handed out, so no caller can see the server empty.
  server->SetBytes(bytes);
  return HandOut(server, __uuidof(IZekAnnotationServer), reinterpret_cast<void**>(out));
}

// Builds the complete state first and creates the protocol object last, so an early failure leaves
// *out null and the state's destructor releases the servers made so far. The model is copied, and
// later changes to it have no effect on the protocol.
HRESULT CreateDisplayProtocol(const DisplayProtocolModel& model, IZekDPDisplayProtocol** out,
                              const std::vector<Fault>& faults) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto state = std::make_shared<DpState>();
  state->layout = model.layout;
  for (const StudyModel& m : model.studies) {
    StudyState s;
    s.id = m.id;
    if (m.workingSet) {
      // Each study gets a server of its own, even where two models hold equal bytes. A model
      // without a working set leaves the pointer null.
      HRESULT hr = CreateAnnotationServer(*m.workingSet, &s.workingSet);
      if (FAILED(hr)) return hr;
    }
    s.registration = m.registration;
    for (const SequenceModel& q : m.sequences) s.correlations.push_back(q.correlations);
    state->studies.push_back(std::move(s));
  }
  for (const Fault& f : faults) state->faults.push_back(FaultState{f, 0});
  // Needs no lock, since the state is not shared yet. It must come after the loop, because it goes
  // through the studies to find their servers.
  state->ApplyServerFaults();
  return MakeDisplayProtocol(std::move(state), __uuidof(IZekDPDisplayProtocol), reinterpret_cast<void**>(out));
}

bool SetFaults(IZekDPDisplayProtocol* dp, const std::vector<Fault>& faults) {
  CDisplayProtocol* self = StateOf(dp);
  if (self == nullptr) return false;
  DpState& state = *self->state();
  // Held across the whole exchange, so another thread's call meets either the old list or the new
  // one. The servers' locks are taken inside this one, and that order must be kept.
  std::lock_guard<std::mutex> lock(state.lock);
  state.faults.clear();
  // New entries start with no calls passed, so setting the same list again also restarts the after
  // counts.
  for (const Fault& f : faults) state.faults.push_back(FaultState{f, 0});
  state.ApplyServerFaults();
  return true;
}

// Reads the model back from the state without going through the COM objects, so faults do not
// affect it. For a fresh protocol the result equals the model it was made from, which lets tests
// compare the two directly.
bool DescribeDisplayProtocol(IZekDPDisplayProtocol* dp, DisplayProtocolModel* out) {
  CDisplayProtocol* self = StateOf(dp);
  if (self == nullptr || out == nullptr) return false;
  DpState& state = *self->state();
  std::lock_guard<std::mutex> lock(state.lock);
  // Filled apart from *out, so that the caller's model is replaced in one move and is left alone
  // when the function returns false.
  DisplayProtocolModel m;
  m.layout = state.layout;
  for (const StudyState& s : state.studies) {
    StudyModel study;
    study.id = s.id;
    if (s.workingSet) {
      CAnnotationServer* server = CAnnotationServer::From(s.workingSet);
      // A foreign server becomes an empty byte list rather than no value, which still shows that
      // the study has one.
      study.workingSet = server ? server->Bytes() : std::vector<BYTE>{};
    }
    study.registration = s.registration;
    for (int c : s.correlations) study.sequences.push_back(SequenceModel{c});
    m.studies.push_back(std::move(study));
  }
  *out = std::move(m);
  return true;
}

long LiveViewerObjects() { return g_live.load(); }

}  // namespace zek::viewer
