// A client of the SAL server for the tests between processes: it activates the
// server, advises a sink for the server's events, writes its pid to <file> and
// waits to be stopped or killed. The sink answers at once, or, given
// <slow-ms>, after that long, and then adds a line to <file>.events. Given
// <clients>, that many such processes run, forked before COM starts (cheaper
// than starting the program again): the first writes <file>, the others
// <file>.1, <file>.2 and so on.
//
//   ZekAdvisingClient <file> [<slow-ms> [<clients>]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <VyKSalServer.h>
#include <atlbase.h>
#include <atlcom.h>

namespace {

class CSink : public CComObjectRootEx<CComMultiThreadModel>, public IVyKSalServerEvents {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IVyKSalServerEvents)
  END_COM_MAP()
  STDMETHOD(OnAuthenticationEvent)(LONG, BYTE*, LONG, LONG, GUID) override {
    if (slowMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
      if (FILE* f = std::fopen(events.c_str(), "a")) {
        std::fputs("event\n", f);
        std::fclose(f);
      }
    }
    return S_OK;
  }
  int slowMs = 0;
  std::string events;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 1;
  std::string file = argv[1];
  const int clients = argc == 4 ? std::atoi(argv[3]) : 1;
  for (int i = 1; i < clients; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 8;
    if (pid == 0) {
      file += "." + std::to_string(i);
      break;
    }
  }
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
  if (argc >= 3) sink->slowMs = std::atoi(argv[2]);
  sink->events = file + ".events";
  DWORD cookie = 0;
  if (FAILED(point->Advise(sink, &cookie))) return 6;
  std::string tmp = file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 7;
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  std::fclose(f);
  std::rename(tmp.c_str(), file.c_str());
  for (;;) pause();
}
