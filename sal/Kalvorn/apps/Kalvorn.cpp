// The SAL server program: a COM local server. Its command line is the one COM
// gives it (/RegServer, /UnregServer or nothing); --help and --version answer
// people.
#include <Kalvorn/Module.h>

#include <win32/process.h>

#include <cstdio>
#include <cstring>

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
  return zek::ExitCodeFromHResult(_AtlModule.Main(zek::atl::ProcessCommandLine().c_str()));
}
