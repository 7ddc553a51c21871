// The client object a named-host activation of the report distributor gets: each
// call is one request frame and one reply frame on its own TCP connection.
#include <rptdistributor/client.h>
#include <rptdistributor/wire.h>

#include <RptDistributor.h>
#include <druvelle/druvelle.h>
#include <objbase.h>
#include <oleauto.h>
#include <win32/text.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace zek::rptdistributor {
namespace {

thread_local DWORD t_connectTimeout = 0;

// A setting of the servers group: the site's value, or the fallback where it
// has none (or one that is not a number). Nothing when the group could not be
// read just now: the call fails rather than go to a port the site did not name.
std::optional<int32_t> Setting(const char* name, int32_t fallback) {
  int32_t value = fallback;
  int type = 0;
  const int r = cf_get_simple(cf_SITE_DOMAIN, "servers", name, &type, &value, cf_TYPE_INTEGER, 0);
  if (r == 0) return value;
  if (r < 0 && cf_is_init()) {
    int count = 0;
    char* values[cf_MAX_VALUES] = {};
    const int read = cf_get(cf_SITE_DOMAIN, "servers", name, &type, &count, values);
    if (read == 0) cf_free(values, count);
    if (read < 0) return std::nullopt;
  }
  return fallback;
}

std::string Utf8(BSTR s) { return s ? zek::Utf16ToUtf8(zek::WideView(s)) : std::string(); }

BSTR NewBstr(const std::string& utf8) {
  std::u16string w = zek::Utf8ToUtf16(utf8);
  return ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Reference counting for the two small objects here.
template <class Itf>
class RefCounted : public Itf {
 public:
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class CClient final : public RefCounted<IRptDistributorServer> {
 public:
  CClient(int fd, int replyTimeoutMs) : fd_(fd), replyTimeoutMs_(replyTimeoutMs) {}

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, __uuidof(IRptDistributorServer)))
      return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IRptDistributorServer*>(this);
    return S_OK;
  }
  // Calls come through the vtable; there is no type information to dispatch by.
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (count) *count = 0;
    return count ? S_OK : E_POINTER;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHOD(AreYouAlive)() override {
    rptwire::Writer w;
    w.U32(rptwire::kAreYouAlive);
    return Call(w, {}, nullptr);
  }
  STDMETHOD(ExportReport)(BSTR a, BSTR b, BSTR c, LONG d, LONG e, LONG f, LONG g, BSTR h, BSTR i, BSTR j, BSTR k,
                          BSTR l, ULONG size, BYTE* data) override {
    return Submit(rptwire::kExportReport, a, b, c, d, e, f, g, h, i, j, k, l, size, data);
  }
  STDMETHOD(PrintReport)(BSTR a, BSTR b, BSTR c, LONG d, LONG e, LONG f, LONG g, BSTR h, BSTR i, BSTR j, BSTR k,
                         BSTR l, ULONG size, BYTE* data) override {
    return Submit(rptwire::kPrintReport, a, b, c, d, e, f, g, h, i, j, k, l, size, data);
  }
  STDMETHOD(EmailReport)(BSTR a, BSTR b, BSTR c, LONG d, LONG e, LONG f, LONG g, BSTR h, BSTR i, BSTR j, BSTR k,
                         BSTR l, ULONG size, BYTE* data) override {
    return Submit(rptwire::kEmailReport, a, b, c, d, e, f, g, h, i, j, k, l, size, data);
  }
  STDMETHOD(GetEnterprisePrinters)(LONG* count, RptDistributorPrinter** printers) override {
    if (count == nullptr || printers == nullptr) return E_POINTER;
    *count = 0;
    *printers = nullptr;
    rptwire::Writer w;
    w.U32(rptwire::kGetEnterprisePrinters);
    std::string reply;
    HRESULT hr = Call(w, {}, &reply);
    if (FAILED(hr)) return hr;
    // The server's count is checked against the limit and the pairs it sent
    // before anything is sized by it.
    rptwire::Reader r(reply);
    int32_t n = 0;
    if (!r.I32(n) || n < 0 || n > rptwire::kMaxPrinters) return Broken(kBadStubData);
    size_t bytes = static_cast<size_t>(n) * sizeof(RptDistributorPrinter);
    auto* out = static_cast<RptDistributorPrinter*>(::CoTaskMemAlloc(bytes));
    if (out == nullptr) return E_OUTOFMEMORY;
    LONG filled = 0;
    bool ok = true;
    for (; filled < n && ok; ++filled) {
      std::string t1, t2;
      ok = r.Text(t1) && r.Text(t2);
      if (!ok) break;
      out[filled].Text1 = NewBstr(t1);
      out[filled].Text2 = NewBstr(t2);
    }
    if (!ok || !r.AtEnd()) {
      for (LONG i = 0; i < filled; ++i) {
        ::SysFreeString(out[i].Text1);
        ::SysFreeString(out[i].Text2);
      }
      ::CoTaskMemFree(out);
      return Broken(kBadStubData);
    }
    *count = n;
    *printers = out;
    return hr;
  }

 private:
  ~CClient() override {
    if (fd_ >= 0) ::close(fd_);
  }

  HRESULT Submit(rptwire::Method method, BSTR client, BSTR process, BSTR user, LONG userId, LONG studyId,
                 LONG patientId, LONG reportId, BSTR clientName, BSTR destination, BSTR o1, BSTR o2, BSTR o3,
                 ULONG size, BYTE* data) {
    if (size != 0 && data == nullptr) return E_POINTER;
    rptwire::Writer w;
    w.U32(method);
    w.Text(Utf8(client));
    w.Text(Utf8(process));
    w.Text(Utf8(user));
    w.I32(userId);
    w.I32(studyId);
    w.I32(patientId);
    w.I32(reportId);
    w.Text(Utf8(clientName));
    w.Text(Utf8(destination));
    w.Text(Utf8(o1));
    w.Text(Utf8(o2));
    w.Text(Utf8(o3));
    w.BytesCount(size);
    if (w.payload().size() + size > rptwire::kMaxRequestPayload) return E_INVALIDARG;
    return Call(w, std::string_view(reinterpret_cast<const char*>(data), size), nullptr);
  }

  HRESULT Broken(HRESULT hr) {
    std::lock_guard lock(mu_);
    broken_ = true;
    return hr;
  }

  // One request (method id and arguments, then the data block) and its reply;
  // `reply` receives the outputs after the result.
  HRESULT Call(rptwire::Writer& request, std::string_view data, std::string* reply) {
    std::lock_guard lock(mu_);
    if (broken_) return RPC_S_CALL_FAILED_HR;
    // A reply carries no request id: bytes that came after the last reply (a
    // reply sent twice, a late one) would be read as this call's answer. They
    // break the protocol, as a malformed reply does.
    char unread = 0;
    if (::recv(fd_, &unread, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      broken_ = true;
      return kBadStubData;
    }
    // Bytes that come while this call waits (a copy sent after this request
    // went out) are told apart by the number the reply must carry back.
    const uint32_t number = ++requests_;
    rptwire::Writer head;
    head.U32(number);
    head.payload() += request.payload();
    rptwire::FrameType type{};
    std::string answer;
    int e = rptwire::SendFrame(fd_, rptwire::kRequest, head.payload(), data, replyTimeoutMs_);
    if (e == 0) e = rptwire::RecvFrame(fd_, &type, &answer, rptwire::kMaxReplyPayload, replyTimeoutMs_);
    if (e != 0) {
      broken_ = true;
      return e == EPROTO || e == EMSGSIZE ? kBadStubData : RPC_S_CALL_FAILED_HR;
    }
    rptwire::Reader r(answer);
    uint32_t answered = 0;
    int32_t hr = 0;
    if (type != rptwire::kReply || !r.U32(answered) || answered != number || !r.I32(hr)) {
      broken_ = true;
      return kBadStubData;
    }
    if (reply) {
      if (SUCCEEDED(hr)) reply->assign(answer.substr(8));
    } else if (!r.AtEnd()) {
      broken_ = true;
      return kBadStubData;
    }
    return hr;
  }

  std::mutex mu_;
  int fd_;
  int replyTimeoutMs_;
  bool broken_ = false;
  uint32_t requests_ = 0;  // the number of the last request sent
};

// Connects when asked for an instance: the activation's host and time-out.
class CFactory final : public RefCounted<IClassFactory> {
 public:
  explicit CFactory(std::string host) : host_(std::move(host)) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    const std::optional<int32_t> port = Setting("REPORT_DISTRIBUTOR_PORT", rptwire::kDefaultPort);
    const std::optional<int32_t> connect = t_connectTimeout != 0 && t_connectTimeout < 0x7FFFFFFF
                                               ? std::optional<int32_t>(static_cast<int32_t>(t_connectTimeout))
                                               : Setting("REPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS", 30000);
    const std::optional<int32_t> replyLimit = Setting("REPORT_DISTRIBUTOR_REPLY_TIMEOUT_MS", 120000);
    if (!port || !connect || !replyLimit || *port <= 0 || *port > 65535) return RPC_S_SERVER_UNAVAILABLE_HR;
    const int timeout = *connect, reply = *replyLimit;
    int fd = rptwire::Connect(host_, static_cast<uint16_t>(*port), timeout);
    if (fd < 0) return RPC_S_SERVER_UNAVAILABLE_HR;
    // The hello: the server answers S_OK when it speaks this version.
    rptwire::FrameType type{};
    std::string answer;
    int e = rptwire::SendFrame(fd, rptwire::kHello, {}, timeout);
    if (e == 0) e = rptwire::RecvFrame(fd, &type, &answer, 64, timeout);
    rptwire::Reader r(answer);
    int32_t hr = 0;
    if (e != 0 || type != rptwire::kHelloReply || !r.I32(hr) || FAILED(hr)) {
      ::close(fd);
      return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    rptwire::SetTimeouts(fd, reply);
    auto* client = new (std::nothrow) CClient(fd, reply < 0 ? -1 : reply);
    if (client == nullptr) {
      ::close(fd);
      return E_OUTOFMEMORY;
    }
    HRESULT q = client->QueryInterface(riid, ppv);
    client->Release();
    return q;
  }

 private:
  std::string host_;
};

}  // namespace

void RegisterClientProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    zek::AddClassObjectProvider([](REFCLSID clsid, DWORD, const COSERVERINFO* info, REFIID riid, void** ppv) -> HRESULT {
      if (!IsEqualCLSID(clsid, __uuidof(RptDistributorServer)) || info == nullptr || info->pwszName == nullptr ||
          info->pwszName[0] == 0)
        return REGDB_E_CLASSNOTREG;
      auto* factory = new (std::nothrow) CFactory(zek::Utf16ToUtf8(zek::WideView(info->pwszName)));
      if (factory == nullptr) return E_OUTOFMEMORY;
      HRESULT hr = factory->QueryInterface(riid, ppv);
      factory->Release();
      return hr;
    });
  });
}

void SetConnectTimeoutForThisThread(DWORD milliseconds) { t_connectTimeout = milliseconds; }

}  // namespace zek::rptdistributor
