// Ostrev: ends the SAL server six seconds after the viewer has gone.
#include <Ostrev/Watchdog.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help") {
    std::fputs(
        "Usage: Ostrev <viewer process id> <SAL server process id>\n"
        "       Ostrev --help | --version\n"
        "\n"
        "Waits while the viewer (Pomvrey) runs, then six seconds more, and ends the\n"
        "SAL server (Kalvorn) if it still runs. A process id that names another\n"
        "program is left alone. Nothing is reported: the exit status is always 0.\n",
        stdout);
    return 0;
  }
  if (first == "--version") {
    std::puts("Ostrev " ZEK_VERSION);
    return 0;
  }
  // The program's command line as the system hands it over: the arguments
  // after the program's name, one blank between them.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  ostrev::WatchdogHost host;
  return ostrev::RunWatchdog(commandLine, host);
}
