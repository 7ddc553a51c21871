// A stand-in for an outside program (the viewer, the SAL server, the
// workstation's server), for the launcher's and the watchdog's tests.
//   ZEK_FAKE_RECORD=<file>  write the arguments and the working folder there
//   ZEK_FAKE_WAIT=1         print "ready" and stay until standard input closes
// Started as Pomvrey with ZEK_FAKE_WAIT, it holds the viewer's window class.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <ui/window_class.h>
#include <win32/env.h>

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.find_last_of('/') + 1);
  if (const std::string record = zek::GetEnvironmentString("ZEK_FAKE_RECORD").value_or(""); !record.empty()) {
    std::string temp = record + ".part";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
      for (int i = 0; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
      char cwd[4096];
      std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
      std::fclose(f);
      std::rename(temp.c_str(), record.c_str());
    }
  }
  if (zek::GetEnvironmentString("ZEK_FAKE_WAIT") != "1") return 0;
  std::unique_ptr<zek::ui::WindowClassHold> window;
  if (name == "Pomvrey") window = std::make_unique<zek::ui::WindowClassHold>(u"Tesquel ImageViewer");
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
