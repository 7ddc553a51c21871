// A client of the SAL server for the tests between processes that hands the
// server a session object of its own making: it gets study <study> with it,
// writes its pid to <file>, and saves a sequence order with it. Asked for
// IConnectionPointContainer, the session holds the asker <hold-ms> first
// (writing <file>.asked on entry, <file>.released once it lets go). Once the
// save has returned it writes <file>.saved, and waits to be killed.
//
//   ZekOwnSessionClient <file> <study> <hold-ms>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <atlbase.h>
#include <atlcom.h>

namespace {

void Mark(const std::string& file, long value) {
  std::string tmp = file + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%ld\n", value);
    std::fclose(f);
    std::rename(tmp.c_str(), file.c_str());
  }
}

class OwnSession : public IVyKSalSession {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalSession))) {
      *out = static_cast<IVyKSalSession*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(riid, __uuidof(IConnectionPointContainer))) {
      Mark(file + ".asked", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      Mark(file + ".released", 1);
    }
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }  // lives as long as the process
  STDMETHOD(GetSessionUser)(IVyKSalUser**) override { return E_NOTIMPL; }
  STDMETHOD(GetSessionType)(LONG* type) override {
    if (type) *type = 0;
    return S_OK;
  }
  std::string file;
  int holdMs = 0;
  std::atomic<ULONG> refs{1};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  static OwnSession session;
  session.file = argv[1];
  session.holdMs = std::atoi(argv[3]);
  const LONG study = std::atoi(argv[2]);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(u"VyKSal.VyKSalServer", &clsid))) return 2;
  CComPtr<IVyKSalServer> server;
  if (FAILED(server.CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER))) return 3;
  CComPtr<IVyKSalStudy> salStudy;
  if (FAILED(server->GetStudyWithId(&session, study, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&salStudy))) ||
      !salStudy)
    return 4;
  Mark(session.file, static_cast<long>(getpid()));
  tagSeqOrderDescriptor order{};
  CoCreateGuid(&order.cacheId_);
  order.pwsFileName_ = const_cast<WCHAR*>(u"own.seq");
  BYTE body[] = {'o', 'r', 'd', 'e', 'r'};
  const HRESULT hr = salStudy->SaveSeqOrderWithData(&session, order, body, sizeof body);
  Mark(session.file + ".saved", static_cast<long>(hr));
  for (;;) pause();
}
