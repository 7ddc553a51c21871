// Skelto: starts the disc's viewer from a current cache on the hard disk (or
// from the medium), refusing while the workstation runs.
#include <Skelto/DiscLauncherApp.h>

#include <cstdio>

namespace {

// Printed on stdout for --help and on stderr after an unknown argument. The exit statuses listed
// at its end repeat the values of LauncherExit, so a change to either has to be made in both.
const char kUsage[] =
    "Usage: Skelto [/LAUNCH | /DELETE | /REPAIR | /HELP | /?]\n"
    "       Skelto --help | --version\n"
    "\n"
    "Starts the disc's viewer. The launcher lies two folders below the medium's\n"
    "root; the viewer runs from a current copy on the hard disk when the medium\n"
    "is a CD-ROM, copying it there first when needed, else from the medium.\n"
    "The launch is refused while the workstation's viewer or servers run (the\n"
    "disc's own SAL server, run from this medium or a viewer copy, does not count).\n"
    "\n"
    "  (none), /LAUNCH  start the viewer\n"
    "  /DELETE          delete every viewer copy on the hard disk, saying which\n"
    "  /REPAIR          delete every copy, then copy the viewer from the medium\n"
    "                   again (it does not start the viewer)\n"
    "  /HELP, /?        show the commands in a message\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "Any other argument is refused with this text. The words are case-insensitive.\n"
    "\n"
    "Exit status: 0 done, 1 the repair failed or a copy could not be deleted,\n"
    "2 refused: the workstation is running, a viewer runs from a cache (delete,\n"
    "repair), or another launch held the caches for 60 s, 3 the viewer could\n"
    "not be started, 4 an unknown argument.\n";

}  // namespace

// Usage, version and unknown arguments are answered here, before a host or app exists; every other
// command, /HELP included, goes to Run, whose result becomes the exit status.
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
  if (command == skelto::LauncherCommand::Unknown) {
    // args[1] exists only if an argument was given, so this relies on Unknown never being returned
    // for a bare "Skelto", where args holds just the program's name.
    std::fprintf(stderr, "Skelto: unknown argument %s\n%s", args[1].c_str(), kUsage);
    return skelto::kExitBadCommand;
  }
  // Declared before the app, which keeps a reference to it: locals are destroyed in reverse order,
  // so the host outlives the app's destructor.
  skelto::LauncherHost host;
  skelto::CDiscLauncherApp app(host);
  return app.Run(command);
}
