// The SAL server program: a COM local server. Its command line is the one COM
// gives it (/RegServer, /UnregServer or nothing); --help and --version answer
// people.
#include <Kalvorn/Module.h>

#include <win32/message.h>
#include <win32/process.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What the command line asks, as the module reads it: the first /RegServer or
// /UnregServer (either with "-" too, in any case); null to serve.
const char* Asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '/' && a[0] != '-') continue;
    if (::strcasecmp(a + 1, "UnregServer") == 0) return "removing its registration from the registry store";
    if (::strcasecmp(a + 1, "RegServer") == 0) return "registering the server in the registry store";
  }
  return nullptr;
}

// "0x80070070: There is not enough space on the disk."
std::string Explain(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  WCHAR text[512] = {};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, text, 512, nullptr);
  std::string said = n ? zek::Utf16ToUtf8(std::u16string_view(text, n)) : std::string();
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
  return said.empty() ? std::string(code) : std::string(code) + ": " + said;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: Kalvorn [/RegServer | /UnregServer]\n"
          "The SAL server, a COM local server started by COM on a client's activation.\n"
          "/RegServer and /UnregServer write or remove its registration and end;\n"
          "without them it serves until it has been idle for 5 s after its last client,\n"
          "then stops taking activations and ends after a pause of 1 s more.\n"
          "Exit status: 0 on success, 1 to 127 for a failure.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Kalvorn 1.0.0\n");
      return 0;
    }
  }
  // COM starts the server with -Embedding; a person who starts it with no
  // argument would otherwise see a program that waits without a word.
  if (argc == 1)
    std::fprintf(stderr,
                 "Kalvorn: the SAL server is a COM local server, started by its clients through COM; "
                 "it now serves until idle after its last client (Kalvorn --help)\n");
  const int result = _AtlModule.Main(zek::atl::ProcessCommandLine().c_str());
  // COM starts the server with no stream to write to; a person who registers
  // it, or starts it by hand, is told what failed.
  if (result < 0) {
    const char* asked = Asked(argc, argv);
    if (result == -1)
      std::fprintf(stderr, "Kalvorn: %s failed: the server could not be initialised\n",
                   asked ? asked : "starting the server");
    else if (asked)
      std::fprintf(stderr, "Kalvorn: %s %s failed with %s\n", asked, zek::RegistryFolder().c_str(),
                   Explain(static_cast<HRESULT>(result)).c_str());
    else
      std::fprintf(stderr, "Kalvorn: serving failed with %s\n", Explain(static_cast<HRESULT>(result)).c_str());
  }
  return zek::ExitCodeFromHResult(result);
}
