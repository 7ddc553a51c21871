// Skelto: starts the disc's viewer from a current cache on the hard disk (or
// from the medium), refusing while the workstation runs.
#include <Skelto/DiscLauncherApp.h>

#include <cstdio>

namespace {

const char kUsage[] =
    "Usage: Skelto [/LAUNCH | /DELETE | /REPAIR | /HELP | /?]\n"
    "       Skelto --help | --version\n"
    "\n"
    "Starts the disc's viewer. The launcher lies two folders below the medium's\n"
    "root; the viewer runs from a current copy on the hard disk when the medium\n"
    "is a CD-ROM, copying it there first when needed, else from the medium.\n"
    "\n"
    "  (none), /LAUNCH  start the viewer (any other argument does the same)\n"
    "  /DELETE          delete every viewer copy on the hard disk\n"
    "  /REPAIR          delete every copy, then copy the viewer from the medium again\n"
    "  /HELP, /?        show the commands in a message\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 done, 1 the repair failed, 2 the workstation is running (the\n"
    "launch was refused), 3 the viewer could not be started.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  skelto::LauncherCommand command = skelto::ParseLauncherCommand(args);
  if (command == skelto::LauncherCommand::Usage) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == skelto::LauncherCommand::Version) {
    std::puts("Skelto " ZEK_VERSION);
    return 0;
  }
  skelto::LauncherHost host;
  skelto::CDiscLauncherApp app(host);
  int code = app.Run(command);
  if (code == skelto::kExitViewerNotStarted) std::fputs("Skelto: the viewer could not be started\n", stderr);
  return code;
}
