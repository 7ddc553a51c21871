// Test helper: a back-end server speaking the servers' generic interface.
// Registers NAME ("host:tag"), answers its log file name LOGNAME and that it
// is alive, and appends each notice it gets to FILE ("size N", "level N",
// "shutdown"); ends after the shutdown notice.
// Usage: ZekCommTestServer NAME FILE LOGNAME
#include <pdo/connection.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace zek::pdo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ZekCommTestServer NAME FILE LOGNAME\n");
    return 1;
  }
  std::string file = argv[2], logName = argv[3];
  int err = 0;
  auto listener = Listener::registerName(argv[1], &err);
  if (!listener) {
    std::fprintf(stderr, "cannot register %s: %s\n", argv[1], std::strerror(err));
    return 2;
  }
  auto note = [&](const std::string& line) {
    if (FILE* f = std::fopen(file.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  };
  auto number = [](const std::vector<Id>& a) {
    auto n = a.empty() ? nullptr : As<Number>(a[0]);
    return n ? std::to_string(n->intValue()) : std::string("(none)");
  };
  bool done = false;
  listener->addHandler("doWhatIsYourLogFileName", [&](const std::vector<Id>&) -> Id { return Str(logName); });
  listener->addHandler("areYouAlive", [](const std::vector<Id>&) -> Id { return Number::makeBool(true); });
  listener->addHandler("noticeOfNewLogFileSize:", [&](const std::vector<Id>& a) -> Id {
    note("size " + number(a));
    return nullptr;
  });
  listener->addHandler("noticeOfNewTraceLevel:", [&](const std::vector<Id>& a) -> Id {
    note("level " + number(a));
    return nullptr;
  });
  listener->addHandler("noticeOfShutdown", [&](const std::vector<Id>&) -> Id {
    note("shutdown");
    done = true;
    return nullptr;
  });
  while (!done) RunLoop::current().runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline);
  return 0;
}
