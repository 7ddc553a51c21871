// Test helper: an observer process. Registers NAME and serves
// "handleRemoteNotification:" (and any other selector named after the mode):
//   record  append "<notification>|<sender>|<userInfo>" to FILE for each one
//   hang    record the first, then never read again
//   slowMS  record each, then take MS milliseconds before reading the next
//           (a viewer that reads at its own pace)
//   die     exit at once on the first one, recording nothing
//   noaccept  never accept: its backlog is filled (then "full" in FILE), so
//           connects to it wait
// Usage: ZekNotifyTestObserver NAME FILE [record|hang|die|slowMS|noaccept] [SELECTOR]
#include <pdo/connection.h>
#include <pdo/plist.h>
#include <pdo/runloop.h>
#include <ipc/socket.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <win32/clock.h>

using namespace zek::pdo;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ZekNotifyTestObserver NAME FILE [record|hang|die] [SELECTOR]\n");
    return 1;
  }
  std::string file = argv[2];
  std::string mode = argc > 3 ? argv[3] : "record";
  std::string selector = argc > 4 ? argv[4] : "handleRemoteNotification:";
  int err = 0;
  auto listener = Listener::registerName(argv[1], &err);
  if (!listener) {
    std::fprintf(stderr, "cannot register %s: %s\n", argv[1], std::strerror(err));
    return 2;
  }
  if (mode == "noaccept") {
    std::string folder;
    zek::ipc::NameFolder(&folder);
    std::vector<zek::ipc::Socket> pending;
    for (;;) {
      zek::ipc::Socket s;
      if (zek::ipc::ConnectWithin(zek::ipc::NamePath(folder, argv[1]), 100, &s) != 0) break;
      pending.push_back(std::move(s));
    }
    if (FILE* f = std::fopen(file.c_str(), "a")) {
      std::fputs("full\n", f);  // a connect to it waits from now on
      std::fclose(f);
    }
    for (;;) pause();
  }
  listener->addHandler(selector, [&](const std::vector<Id>& args) -> Id {
    if (mode == "die") _exit(3);
    auto note = args.empty() ? nullptr : As<Notification>(args[0]);
    std::string line = note ? note->name()->utf8() : "(not a notification)";
    line += "|" + (note && note->object() ? note->object()->descriptionUtf8() : std::string("(nil)"));
    std::string info = note && note->userInfo() ? PropertyListText(*note->userInfo()) : "(nil)";
    for (char& c : info)
      if (c == '\n') c = ' ';
    line += "|" + info + "\n";
    FILE* f = std::fopen(file.c_str(), "a");
    if (f) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
    if (mode == "hang")
      for (;;) pause();
    if (mode.rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(mode.c_str() + 4)));
    return nullptr;
  });
  for (;;) RunLoop::current().runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline);
}
