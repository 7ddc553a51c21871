// A client of the SAL server for the tests between processes: it activates the
// server, advises a sink for the server's events (one that answers at once),
// writes its pid to <file> and waits to be stopped or killed.
//
//   ZekAdvisingClient <file>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <VyKSalServer.h>
#include <atlbase.h>
#include <atlcom.h>

namespace {

class CSink : public CComObjectRootEx<CComMultiThreadModel>, public IVyKSalServerEvents {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IVyKSalServerEvents)
  END_COM_MAP()
  STDMETHOD(OnAuthenticationEvent)(LONG, BYTE*, LONG, LONG, GUID) override { return S_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(u"VyKSal.VyKSalServer", &clsid))) return 2;
  CComPtr<IConnectionPointContainer> container;
  if (FAILED(container.CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER))) return 3;
  CComPtr<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point))) return 4;
  CComObject<CSink>* sink = nullptr;
  if (FAILED(CComObject<CSink>::CreateInstance(&sink))) return 5;
  CComPtr<IVyKSalServerEvents> keep(sink);
  DWORD cookie = 0;
  if (FAILED(point->Advise(sink, &cookie))) return 6;
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 7;
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  std::fclose(f);
  std::rename(tmp.c_str(), argv[1]);
  for (;;) pause();
}
