// Test helper: posts one notification and ends.
// Usage: ZekNotifyTestPoster [--repeat N [--interval MS]] (--global | --center REGISTERED-NAME) NOTIFICATION
//        [SENDER [KEY=VALUE...]]
// A value "*N" stands for N letters x. --repeat: N posts over one connection, back to
// back (--interval: MS milliseconds apart), the sender of each being its number
// (1 to N). --observe NAME FILE (after
// --repeat): the poster also serves NAME, registers it as an observer of
// NOTIFICATION, reads nothing during its posts, then records what it gets to
// FILE until it has them all.
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/druvelle.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace zek::pdo;

int main(int argc, char** argv) {
  long repeat = 0;
  if (argc > 2 && std::strcmp(argv[1], "--repeat") == 0) {
    repeat = std::strtol(argv[2], nullptr, 10);
    argc -= 2;
    argv += 2;
  }
  long intervalMs = 0;
  if (argc > 2 && std::strcmp(argv[1], "--interval") == 0) {
    intervalMs = std::strtol(argv[2], nullptr, 10);
    argc -= 2;
    argv += 2;
  }
  const char* observeName = nullptr;
  const char* observeFile = nullptr;
  if (argc > 3 && std::strcmp(argv[1], "--observe") == 0) {
    observeName = argv[2];
    observeFile = argv[3];
    argc -= 3;
    argv += 3;
  }
  if (argc < 3 || (std::strcmp(argv[1], "--global") == 0 ? argc < 3 : argc < 4)) {
    std::fprintf(stderr, "usage: ZekNotifyTestPoster (--global | --center NAME) NOTIFICATION [SENDER [K=V...]]\n");
    return 1;
  }
  cf_init();
  int at = 1;
  try {
    std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;
    if (std::strcmp(argv[at], "--global") == 0) {
      center = ZEKRemoteNotificationCenter::globalNotificationCenter();
      at += 1;
    } else {
      auto proxy = RootProxyForConnectionWithRegisteredName(argv[at + 1], "");
      if (!proxy) throw Exception("Missing Notification Server", argv[at + 1]);
      proxy->setProtocolForProxy(std::make_shared<Protocol>(Protocol{"p", {zek_notify::kPostNameSenderInfo}}));
      center = std::make_shared<ZEKRemoteNotificationCenterProxy>(proxy);
      at += 2;
    }
    auto name = Str(argv[at++]);
    StringPtr sender = at < argc ? Str(argv[at++]) : nullptr;
    DictionaryPtr info;
    for (; at < argc; ++at) {
      const char* eq = std::strchr(argv[at], '=');
      if (!eq) continue;
      if (!info) info = Dictionary::make();
      // "KEY=*N": a value of N letters, larger than a command line may carry.
      std::string value = eq[1] == '*' ? std::string(std::strtoul(eq + 2, nullptr, 10), 'x') : std::string(eq + 1);
      info->setObject(Str(value), Str(std::string_view(argv[at], static_cast<size_t>(eq - argv[at]))));
    }
    std::shared_ptr<Listener> self;
    long got = 0;
    if (observeName) {
      self = Listener::registerName(observeName);
      if (!self) throw Exception("Cannot register", observeName);
      self->addHandler("handleRemoteNotification:", [&](const std::vector<Id>& a) -> Id {
        auto note = a.empty() ? nullptr : As<Notification>(a[0]);
        if (FILE* f = std::fopen(observeFile, "a")) {
          std::fprintf(f, "%s\n", note && note->object() ? note->object()->descriptionUtf8().c_str() : "(nil)");
          std::fclose(f);
        }
        ++got;
        return nullptr;
      });
      center->doAddObserver(Str(observeName), Str(HostName()), Str("handleRemoteNotification:"), name);
    }
    if (repeat == 0) center->doPostNotificationName(name, sender, info);
    for (long i = 1; i <= repeat; ++i) {
      center->doPostNotificationName(name, Str(std::to_string(i)), info);
      if (intervalMs > 0) usleep(static_cast<useconds_t>(intervalMs) * 1000);
    }
    // Ends (status 4) once nothing more has come for 30 seconds.
    for (long had = -1; self && got < std::max(repeat, 1L) && got != had;) {
      had = got;
      const uint64_t until = zek::CurrentClock().NowNs() + 30'000'000'000ull;
      while (got == had && zek::CurrentClock().NowNs() < until) RunLoop::current().runOnce(kDefaultRunLoopMode, until);
    }
    if (self && got < std::max(repeat, 1L)) return 4;
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.name().c_str(), e.reason().c_str());
    return 2;
  }
  return 0;
}
