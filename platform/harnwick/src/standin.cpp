// The in-memory report database server and its recordsets.
#include <harnwick/standin.h>

#include <com/function_factory.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace zek::harnwick {
namespace {

// True when the stream says at least `count` bytes lie after its position.
bool StreamHolds(IStream* stm, ULONGLONG count) {
  STATSTG st{};
  // A seek by zero from the current position moves nothing and only reports where the stream
  // stands, so the caller's next read is not disturbed.
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  if (FAILED(stm->Stat(&st, STATFLAG_NONAME)) || FAILED(stm->Seek(zero, STREAM_SEEK_CUR, &at))) return false;
  // The first comparison keeps the unsigned subtraction from wrapping when the position lies past
  // the end. With a size of 10 and a position of 4, a count of 6 passes and 7 does not.
  return st.cbSize.QuadPart >= at.QuadPart && st.cbSize.QuadPart - at.QuadPart >= count;
}

// Shared by both COM classes here. The decision rests on the value this decrement returned, not on
// a second read of refs, so just one thread sees 0 and deletes. After that neither refs nor self
// may be touched, which is why the local n is returned.
template <class Self>
ULONG Unref(std::atomic<ULONG>& refs, Self* self) {
  ULONG n = --refs;
  if (n == 0) delete self;
  return n;
}

// ---------------------------------------------------------------------------
// Recordsets: bytes saved as a 32-bit length and the bytes.

class Recordset final : public IHarnwickRecordset, public IPersistStream {
 public:
  // The most that Load adds to its buffer before it has seen the bytes for it arrive.
  static constexpr size_t kLoadPiece = 64 * 1024;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // The class has two COM bases, so IUnknown is answered through one fixed base: COM compares
    // objects by their IUnknown pointer, which must come out the same however it is asked for.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IHarnwickRecordset)))
      *ppv = static_cast<IHarnwickRecordset*>(this);
    else if (IsEqualIID(riid, __uuidof(IPersistStream)) || IsEqualIID(riid, __uuidof(IPersist)))
      *ppv = static_cast<IPersistStream*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return Unref(refs_, this); }

  // Null data is accepted with a size of 0 and empties the recordset.
  STDMETHOD(SetData)(ULONG size, const BYTE* data) override {
    if (data == nullptr && size != 0) return E_POINTER;
    std::lock_guard lock(mu_);
    bytes_.assign(data, data + size);
    return S_OK;
  }
  // The caller gets a pointer into the recordset's own buffer, not a copy. It holds until the next
  // SetData or Load, or until the object goes; the lock covers only the reading of the two values.
  STDMETHOD(GetData)(ULONG* size, const BYTE** data) override {
    if (size == nullptr || data == nullptr) return E_POINTER;
    std::lock_guard lock(mu_);
    *size = static_cast<ULONG>(bytes_.size());
    *data = bytes_.data();
    return S_OK;
  }

  STDMETHOD(GetClassID)(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = kRecordsetClsid;
    return S_OK;
  }
  STDMETHOD(IsDirty)() override { return S_FALSE; }
  STDMETHOD(Load)(IStream* stm) override {
    if (stm == nullptr) return E_POINTER;
    ULONG size = 0, read = 0;
    HRESULT hr = stm->Read(&size, sizeof size, &read);
    if (FAILED(hr)) return hr;
    if (read != sizeof size) return STG_E_READFAULT;
    // Read a piece at a time: the length is the stream's word, and memory is
    // taken only for the bytes that arrive, not for a length of 4 GiB that a
    // short stream declares. When the stream shows it holds them all, the room
    // is taken once: growing piece by piece reallocated and copied the whole
    // so far, and fresh pages for it, all the way up.
    std::vector<BYTE> bytes;
    // Running out of memory becomes an HRESULT here, so that no exception leaves a COM method.
    try {
      if (StreamHolds(stm, size)) bytes.reserve(size);
      // A length of 150000 is read as 65536, 65536 and 18928 bytes. A length of 0 skips the loop
      // and leaves an empty recordset.
      while (bytes.size() < size) {
        size_t at = bytes.size();
        ULONG want = static_cast<ULONG>(std::min<size_t>(size - at, kLoadPiece));
        bytes.resize(at + want);
        hr = stm->Read(bytes.data() + at, want, &read);
        if (FAILED(hr)) return hr;
        if (read != want) return STG_E_READFAULT;
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // The lock is taken only once the whole content has arrived in the local buffer. A load that
    // fails part way therefore leaves the former bytes in place, and no one waits on the lock
    // while the stream is read.
    std::lock_guard lock(mu_);
    bytes_ = std::move(bytes);
    return S_OK;
  }
  STDMETHOD(Save)(IStream* stm, BOOL) override {
    if (stm == nullptr) return E_POINTER;
    // Held over both writes, so the length written matches the bytes that follow it, in the layout
    // Load expects.
    std::lock_guard lock(mu_);
    ULONG size = static_cast<ULONG>(bytes_.size());
    HRESULT hr = stm->Write(&size, sizeof size, nullptr);
    if (SUCCEEDED(hr)) hr = stm->Write(bytes_.data(), size, nullptr);
    return hr;
  }
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    std::lock_guard lock(mu_);
    // The exact size that Save writes: 5 bytes of content give 9.
    size->QuadPart = sizeof(ULONG) + bytes_.size();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::vector<BYTE> bytes_;
};

using zek::com::NewClassFactory;

// Guards the user count and the cookie below, and is held through registering and revoking, so the
// two cannot interleave.
std::mutex g_recordsetMu;
int g_recordsetUsers = 0;
DWORD g_recordsetCookie = 0;

}  // namespace

// The object starts with a reference count of 1, and that reference passes to the caller, who must
// Release it.
IHarnwickRecordset* NewRecordset(const std::vector<BYTE>& bytes) {
  auto* rs = new Recordset();
  rs->SetData(static_cast<ULONG>(bytes.size()), bytes.data());
  return rs;
}

std::vector<BYTE> RecordsetBytes(IUnknown* recordset) {
  if (recordset == nullptr) return {};
  IHarnwickRecordset* rs = nullptr;
  // Asking by interface rather than casting is what lets any COM object be passed in: one that
  // does not know the interface gives an empty result.
  if (FAILED(recordset->QueryInterface(__uuidof(IHarnwickRecordset), reinterpret_cast<void**>(&rs)))) return {};
  ULONG size = 0;
  const BYTE* data = nullptr;
  rs->GetData(&size, &data);
  // Copied before the Release below, since the pointer is only good while the recordset lives.
  std::vector<BYTE> bytes(data, data + size);
  rs->Release();
  return bytes;
}

void RegisterRecordsetClass() {
  std::lock_guard lock(g_recordsetMu);
  // Only the first user registers the class; later ones just raise the count. After two Registers,
  // the first Unregister leaves the class running and the second takes it down.
  if (g_recordsetUsers++ > 0) return;
  IClassFactory* cf = NewClassFactory([](REFIID riid, void** ppv) -> HRESULT {
    auto* rs = new Recordset();
    HRESULT hr = static_cast<IHarnwickRecordset*>(rs)->QueryInterface(riid, ppv);
    // Drops the creation reference. After a successful QueryInterface the caller's reference
    // remains; after a failed one this deletes the object.
    rs->Release();
    return hr;
  });
  CoRegisterClassObject(kRecordsetClsid, cf, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                        &g_recordsetCookie);
  cf->Release();
  zek::AllowStreamClass(kRecordsetClsid);
}

void UnregisterRecordsetClass() {
  std::lock_guard lock(g_recordsetMu);
  // A call without a matching Register finds the count at 0 and does nothing, so the count cannot
  // go below zero.
  if (g_recordsetUsers == 0 || --g_recordsetUsers > 0) return;
  zek::DisallowStreamClass(kRecordsetClsid);
  CoRevokeClassObject(g_recordsetCookie);
  g_recordsetCookie = 0;
}

// ---------------------------------------------------------------------------
// The server.

struct StandIn::State {
  // Guards every other member. It is not recursive, so a server method must let go of it before it
  // calls Begin, which takes it again.
  mutable std::mutex mu;
  // For each slot, the outcomes still waiting; Begin takes them from the front, one a call.
  std::map<int, std::deque<Outcome>> outcomes;
  std::map<std::pair<int, LONG>, std::vector<BYTE>> recordsets;
  std::vector<Call> calls;
  int created = 0;
  HRESULT creationFailure = S_OK;
  // Shared by all server objects, so ids go on counting from 100 when a client creates a new
  // server.
  LONG nextId = 100;
};

namespace {

// One server object. Each implemented method passes its slot number to Begin, directly or through
// Out, In, Value or Lock, and that number is what FailNext, SetRecordset and CallCount go by. The
// shared pointer keeps the state alive for a server that outlives its StandIn.
class Server final : public IHarnwickServer {
 public:
  Server(std::shared_ptr<StandIn::State> state, int number) : state_(std::move(state)), number_(number) {}

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IHarnwickServer))) {
      *ppv = static_cast<IHarnwickServer*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return Unref(refs_, this); }

// Reserved slots do not go through Begin: their calls are not recorded, and outcomes queued for
// them are not used up.
#define ZEK_RESERVED(n) \
  STDMETHOD(Reserved##n)() override { return E_NOTIMPL; }
  ZEK_RESERVED(3) ZEK_RESERVED(4) ZEK_RESERVED(5) ZEK_RESERVED(6) ZEK_RESERVED(10) ZEK_RESERVED(11)
  ZEK_RESERVED(12) ZEK_RESERVED(13) ZEK_RESERVED(15) ZEK_RESERVED(17) ZEK_RESERVED(20) ZEK_RESERVED(23)
  ZEK_RESERVED(24) ZEK_RESERVED(27) ZEK_RESERVED(28) ZEK_RESERVED(29) ZEK_RESERVED(30) ZEK_RESERVED(31)
  ZEK_RESERVED(34) ZEK_RESERVED(35) ZEK_RESERVED(36) ZEK_RESERVED(38) ZEK_RESERVED(39) ZEK_RESERVED(42)
  ZEK_RESERVED(43) ZEK_RESERVED(44) ZEK_RESERVED(45) ZEK_RESERVED(47) ZEK_RESERVED(49) ZEK_RESERVED(50)
  ZEK_RESERVED(55) ZEK_RESERVED(56) ZEK_RESERVED(57) ZEK_RESERVED(58) ZEK_RESERVED(59) ZEK_RESERVED(60)
  ZEK_RESERVED(67) ZEK_RESERVED(68) ZEK_RESERVED(70) ZEK_RESERVED(72) ZEK_RESERVED(73) ZEK_RESERVED(74)
  ZEK_RESERVED(75) ZEK_RESERVED(76) ZEK_RESERVED(77)
#undef ZEK_RESERVED

  STDMETHOD(GetFormsOfDomain)(LONG d, REFIID riid, IUnknown** out) override { return Out(7, d, riid, out); }
  STDMETHOD(GetFormsOfUser)(LONG u, REFIID riid, IUnknown** out) override { return Out(8, u, riid, out); }
  STDMETHOD(HasForm)(LONG a, LONG b, LONG* val) override { return Value(9, {a, b}, val, 1); }
  STDMETHOD(SaveForm)(REFIID, IUnknown* obj, LONG* id) override { return In(14, obj, id); }
  STDMETHOD(DeleteForm)(LONG id) override { return Begin(16, {id}).hr; }
  STDMETHOD(GetReport)(LONG id, REFIID riid, IUnknown** out) override { return Out(18, id, riid, out); }
  STDMETHOD(GetReportText)(LONG id, REFIID riid, IUnknown** out) override { return Out(19, id, riid, out); }
  STDMETHOD(GetReportAttribute)(LONG report, LONG attr, VARIANT* val) override {
    Outcome o = Begin(21, {report, attr});
    if (FAILED(o.hr) || val == nullptr) return FAILED(o.hr) ? o.hr : E_POINTER;
    val->vt = VT_I4;
    // The value is built from both arguments, so a test can tell which pair was asked for: report
    // 5 with attribute 3 gives 5003.
    val->lVal = report * 1000 + attr;
    return o.hr;
  }
  STDMETHOD(SaveReport)(REFIID, IUnknown* obj, LONG* id) override { return In(22, obj, id); }
  STDMETHOD(StudyHasReport)(LONG id, LONG* val) override { return Value(25, {id}, val, 1); }
  STDMETHOD(GetReportsOfStudy)(LONG id, REFIID riid, IUnknown** out) override { return Out(26, id, riid, out); }
  STDMETHOD(UpdateForm)(REFIID, IUnknown* obj) override { return In(32, obj, nullptr); }
  STDMETHOD(UpdateReport)(REFIID, IUnknown* obj) override { return In(33, obj, nullptr); }
  STDMETHOD(GetForm)(LONG id, REFIID riid, IUnknown** out) override { return Out(37, id, riid, out); }
  // Only the number is recorded; the string argument leaves no trace in the call.
  STDMETHOD(GetFormId)(BSTR, LONG v, LONG* id) override { return Value(40, {v}, id, 42); }
  STDMETHOD(UpdateAudioReport)(REFIID, IUnknown* obj) override { return In(41, obj, nullptr); }
  STDMETHOD(StudyHasAudioReport)(LONG id, LONG* val) override { return Value(46, {id}, val, 1); }
  STDMETHOD(SaveAudioReport)(REFIID, IUnknown* obj, LONG* id) override { return In(48, obj, id); }
  STDMETHOD(GetAudioReport)(LONG id, REFIID riid, IUnknown** out) override { return Out(51, id, riid, out); }
  STDMETHOD(GetAudioData)(LONG id, REFIID riid, IUnknown** out) override { return Out(52, id, riid, out); }
  // Answers one entry as parallel arrays, each its own task-memory block that the caller frees,
  // along with the title string. Study 12 gets report id 120, and the audio counterpart below
  // gives 121, so the two can be told apart. On a failure outcome the out parameters are left
  // untouched.
  STDMETHOD(GetLatestTextReportInfoOfStudy)(LONG study, LONG* len, LONG** ids, BSTR** titles, LONG** status,
                                            LONG** format, DATE** times) override {
    Outcome o = Begin(53, {study});
    if (FAILED(o.hr)) return o.hr;
    *len = 1;
    *ids = One<LONG>(study * 10);
    *titles = One<BSTR>(SysAllocString(u"Report"));
    *status = One<LONG>(2);
    *format = One<LONG>(1);
    *times = One<DATE>(45000.5);
    return o.hr;
  }
  STDMETHOD(GetLatestAudioReportInfoOfStudy)(LONG study, LONG* len, LONG** ids, BSTR** titles,
                                             LONG** users) override {
    Outcome o = Begin(54, {study});
    if (FAILED(o.hr)) return o.hr;
    *len = 1;
    *ids = One<LONG>(study * 10 + 1);
    *titles = One<BSTR>(SysAllocString(u"Audio"));
    *users = One<LONG>(7);
    return o.hr;
  }
  STDMETHOD(LockReport)(LONG id, LONG* user) override { return Lock(61, id, user); }
  STDMETHOD(LockForm)(LONG id, LONG* user) override { return Lock(62, id, user); }
  STDMETHOD(UnlockReport)(LONG id) override { return Begin(63, {id}).hr; }
  STDMETHOD(UnlockForm)(LONG id) override { return Begin(64, {id}).hr; }
  STDMETHOD(GetReportAttributesOfStudy)(LONG id, REFIID riid, IUnknown** out) override {
    return Out(65, id, riid, out);
  }
  STDMETHOD(GetAudioReportAttributesOfStudy)(LONG id, REFIID riid, IUnknown** out) override {
    return Out(66, id, riid, out);
  }
  STDMETHOD(GetCurrentDateTime)(DATE* now) override {
    Outcome o = Begin(69, {});
    if (SUCCEEDED(o.hr)) *now = 45000.25;
    return o.hr;
  }
  STDMETHOD(GetNextLockedReport)(LONG* report, LONG* user) override {
    Outcome o = Begin(71, {});
    if (SUCCEEDED(o.hr)) *report = 5, *user = 7;
    return o.hr;
  }
  // All four arguments are recorded, but only the first one is the key by which a recordset is
  // looked up.
  STDMETHOD(GetFormsOfDomainLang)(LONG a, LONG b, LONG c, LONG d, IUnknown** out) override {
    return Out(78, a, __uuidof(IUnknown), out, {a, b, c, d});
  }
  STDMETHOD(GetFormsOfUserLang)(LONG a, LONG b, LONG c, LONG d, IUnknown** out) override {
    return Out(79, a, __uuidof(IUnknown), out, {a, b, c, d});
  }

 private:
  template <class T>
  static T* One(T value) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T)));
    if (p) *p = value;
    return p;
  }

  // Every implemented call passes here: it is recorded first, then its outcome is chosen, so calls
  // told to fail are recorded too. If slot 18 is given a failure and then a success without a
  // recordset, its first call fails, the second returns no recordset and the third answers as
  // usual.
  Outcome Begin(int slot, std::vector<LONG> ids, IUnknown* object = nullptr, bool withObject = false) {
    Call call{slot, number_, std::move(ids), {}, false};
    if (withObject) {
      call.objectNull = object == nullptr;
      // Done before the lock is taken, because it calls into the caller's object, whose code
      // should not run under the state's lock.
      call.object = RecordsetBytes(object);
    }
    std::lock_guard lock(state_->mu);
    state_->calls.push_back(std::move(call));
    auto& queue = state_->outcomes[slot];
    if (queue.empty()) return {};
    Outcome o = queue.front();
    queue.pop_front();
    return o;
  }

  // A null out is refused before Begin, so such a call is neither recorded nor uses up an outcome.
  // Otherwise the pointer is cleared first, and a failure or a success without a recordset leaves
  // it null.
  HRESULT Out(int slot, LONG key, REFIID riid, IUnknown** out, std::vector<LONG> ids = {}) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Outcome o = Begin(slot, ids.empty() ? std::vector<LONG>{key} : std::move(ids));
    if (FAILED(o.hr) || o.nullRecordset) return o.hr;
    std::vector<BYTE> bytes;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->recordsets.find({slot, key});
      if (it != state_->recordsets.end()) {
        bytes = it->second;
      } else {
        // Key 5 of slot 18 holds the text "18:5" unless SetRecordset gave it other bytes.
        std::string text = std::to_string(slot) + ":" + std::to_string(key);
        bytes.assign(text.begin(), text.end());
      }
    }
    IHarnwickRecordset* rs = NewRecordset(bytes);
    HRESULT hr = rs->QueryInterface(riid, reinterpret_cast<void**>(out));
    rs->Release();
    // A success code set through FailNext is passed on as it is, not turned into S_OK.
    return FAILED(hr) ? hr : o.hr;
  }

  // The object's bytes are recorded even when the call is told to fail. Updates pass a null newId
  // and so draw no id from the counter.
  HRESULT In(int slot, IUnknown* object, LONG* newId) {
    Outcome o = Begin(slot, {}, object, true);
    if (FAILED(o.hr)) return o.hr;
    if (newId) {
      std::lock_guard lock(state_->mu);
      *newId = state_->nextId++;
    }
    return o.hr;
  }

  HRESULT Value(int slot, std::vector<LONG> ids, LONG* out, LONG value) {
    Outcome o = Begin(slot, std::move(ids));
    if (FAILED(o.hr)) return o.hr;
    // Checked after Begin, unlike in Out: a call with a null out is recorded and uses up its
    // outcome.
    if (out == nullptr) return E_POINTER;
    *out = value;
    return o.hr;
  }

  HRESULT Lock(int slot, LONG id, LONG* user) {
    if (user == nullptr) return E_POINTER;
    // The user argument goes both ways: the value passed in is recorded as the second id, then
    // overwritten with the holder on success.
    Outcome o = Begin(slot, {id, *user});
    if (SUCCEEDED(o.hr)) *user = 7;  // the user holding the lock
    return o.hr;
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<StandIn::State> state_;
  int number_;
};

}  // namespace

StandIn::StandIn() : state_(std::make_shared<State>()) {
  // The class object holds the state only weakly, so it does not keep it alive: once the StandIn
  // and its servers are gone, a creation through a class object still held elsewhere answers
  // CO_E_SERVER_STOPPING.
  std::weak_ptr<State> weak = state_;
  factory_ = NewClassFactory([weak](REFIID riid, void** ppv) -> HRESULT {
    auto state = weak.lock();
    if (!state) return CO_E_SERVER_STOPPING;
    int number = 0;
    {
      std::lock_guard lock(state->mu);
      // Checked before the counter moves, so a refused creation takes no number and is not
      // counted.
      if (FAILED(state->creationFailure)) return state->creationFailure;
      number = ++state->created;
    }
    auto* server = new Server(state, number);
    HRESULT hr = server->QueryInterface(riid, ppv);
    server->Release();
    return hr;
  });
}

// Activation is withdrawn, by class and by host, before the StandIn's own reference to the class
// object is given up.
StandIn::~StandIn() {
  Revoke();
  if (!host_.empty()) zek::RemoveStandInHost(host_);
  factory_->Release();
}

HRESULT StandIn::Register() {
  // A cookie of 0 means not registered. A second Register keeps the standing registration and
  // answers S_FALSE, so one Revoke is enough.
  if (cookie_ != 0) return S_FALSE;
  return CoRegisterClassObject(kServerClsid, factory_, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                               &cookie_);
}

void StandIn::Revoke() {
  if (cookie_ != 0) CoRevokeClassObject(cookie_);
  cookie_ = 0;
}

// Only one host is served at a time; a new name replaces the former one.
void StandIn::ServeHost(const std::u16string& host) {
  if (!host_.empty()) zek::RemoveStandInHost(host_);
  host_ = host;
  zek::AddStandInHost(host_);
}

void StandIn::FailNext(int slot, std::vector<Outcome> outcomes) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->outcomes[slot];
  // Added behind outcomes still waiting, so repeated calls queue up rather than replace each
  // other.
  queue.insert(queue.end(), outcomes.begin(), outcomes.end());
}

// Passing S_OK lets creations succeed again; servers already created are not affected.
void StandIn::FailCreation(HRESULT hr) {
  std::lock_guard lock(state_->mu);
  state_->creationFailure = hr;
}

void StandIn::SetRecordset(int slot, LONG key, std::vector<BYTE> bytes) {
  std::lock_guard lock(state_->mu);
  state_->recordsets[{slot, key}] = std::move(bytes);
}

// Returns a copy made under the lock, which later calls do not change.
std::vector<Call> StandIn::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

int StandIn::CallCount(int slot) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const Call& c : state_->calls) n += c.slot == slot;
  return n;
}

int StandIn::ServersCreated() const {
  std::lock_guard lock(state_->mu);
  return state_->created;
}

// Forgets the recorded calls only: waiting outcomes, set recordsets, the id counter and the number
// of servers created stay.
void StandIn::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

}  // namespace zek::harnwick
