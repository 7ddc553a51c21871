// ZekNotifyPeer: an observer or a poster of this host's notification server
// (ZekNotifyServer), each a process of its own, to try the server and the
// bridge with real peers.
//
//   ZekNotifyPeer observe NAME FILE NOTIFICATION... [--host HOST] [--delay MS[-MS]]
//     serves the registered name NAME, registers it with the server as an
//     observer of each NOTIFICATION (reached on HOST: this host by default, or
//     another host's name such as 127.0.0.1, reached through that host's
//     bridge), appends "<notification>|<sender>" to FILE for each one it gets,
//     prints "ready" on stdout once registered, and serves until it is ended;
//     with --delay it takes MS milliseconds over each notification (a random
//     time in the range MS-MS), as a viewer that reads slowly; with --global
//     it registers with the site's global server (kept in its notifydata.txt).
//   ZekNotifyPeer post NOTIFICATION --tag TAG [--count N] [--interval MS] [--size BYTES]
//     posts N notifications over one connection, the sender of each being
//     "TAG:<number>" (1 to N), MS milliseconds apart; with --size each carries
//     user info of BYTES bytes ("payload"), as a large post.
//
// Exit codes: 0 done (a poster) or ended by a signal (an observer); 1 bad
// command line; 2 the server or the name could not be reached or a post failed
// (the text says which post).
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/druvelle.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zek::pdo;

namespace {

constexpr const char* kSelector = "handleRemoteNotification:";

int Observe(const std::string& name, const std::string& file, const std::vector<std::string>& notifications,
            std::string host, int delayMs, int delayMostMs, bool global) {
  FILE* out = std::fopen(file.c_str(), "a");
  if (!out) {
    std::fprintf(stderr, "ZekNotifyPeer: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return 2;
  }
  int err = 0;
  auto listener = Listener::registerName(name, &err);
  if (!listener) {
    std::fprintf(stderr, "ZekNotifyPeer: cannot register %s: %s\n", name.c_str(), std::strerror(err));
    return 2;
  }
  std::mt19937 random(std::random_device{}());
  listener->addHandler(kSelector, [out, delayMs, delayMostMs, &random](const std::vector<Id>& args) -> Id {
    auto note = args.empty() ? nullptr : As<Notification>(args[0]);
    std::string line = note && note->name() ? note->name()->utf8() : "(not a notification)";
    line += "|" + (note && note->object() ? note->object()->descriptionUtf8() : std::string("(nil)")) + "\n";
    // One write per line, flushed at once: a reader sees whole lines, and a
    // killed observer loses nothing it took.
    std::fputs(line.c_str(), out);
    std::fflush(out);
    if (delayMostMs > 0)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(delayMs, delayMostMs)(random)));
    return nullptr;
  });
  if (host.empty()) host = HostName();
  try {
    auto center = global ? ZEKRemoteNotificationCenter::globalNotificationCenter()
                         : ZEKRemoteNotificationCenter::notificationCenterForCurrentHost();
    for (const std::string& n : notifications) center->doAddObserver(Str(name), Str(host), Str(kSelector), Str(n));
  } catch (const Exception& e) {
    std::fprintf(stderr, "ZekNotifyPeer: registering %s failed: %s: %s\n", name.c_str(), e.name().c_str(),
                 e.reason().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) RunLoop::current().runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline);
}

int Post(const std::string& notification, const std::string& tag, long count, int intervalMs, long size) {
  long at = 0;
  try {
    auto center = ZEKRemoteNotificationCenter::notificationCenterForCurrentHost();
    DictionaryPtr info;
    if (size > 0) {
      info = Dictionary::make();
      info->setObject(Data::make(std::vector<uint8_t>(static_cast<size_t>(size), 'x')), "payload");
    }
    for (at = 1; at <= count; ++at) {
      center->doPostNotificationName(Str(notification), Str(tag + ":" + std::to_string(at)), info);
      if (intervalMs > 0 && at < count) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "ZekNotifyPeer: post %s:%ld of %ld failed: %s: %s\n", tag.c_str(), at, count,
                 e.name().c_str(), e.reason().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"An observer or a poster of this host's notification server (ZekNotifyServer).\n"
               "Exit codes: 0 done, 1 bad command line, 2 the server or the name could not be reached or a "
               "post failed."};
  app.set_version_flag("--version", std::string("ZekNotifyPeer ") + ZEK_VERSION);
  app.require_subcommand(1);

  std::string name, file, host;
  std::vector<std::string> notifications;
  CLI::App* observe = app.add_subcommand("observe", "observe notifications and append them to a file");
  observe->add_option("name", name, "the registered name to serve")->required();
  observe->add_option("file", file, "the file each notification is appended to, \"<name>|<sender>\"")->required();
  observe->add_option("notification", notifications, "the notifications to observe")->required();
  observe->add_option("--host", host,
                      "the host the server reaches this observer on (default this host; 127.0.0.1 goes "
                      "through the bridge)");
  std::string delay;
  observe->add_option("--delay", delay, "milliseconds taken over each notification, MS or a range MS-MS (a slow reader)");
  bool global = false;
  observe->add_flag("--global", global, "register with the site's global server (its registrations are kept)");

  std::string notification, tag;
  long count = 1;
  int intervalMs = 0;
  CLI::App* post = app.add_subcommand("post", "post numbered notifications over one connection");
  post->add_option("notification", notification, "the notification's name")->required();
  post->add_option("--tag", tag, "the sender of each post is <tag>:<number>")->required();
  post->add_option("--count", count, "how many to post")->check(CLI::Range(1L, 100000000L))->capture_default_str();
  post->add_option("--interval", intervalMs, "milliseconds between two posts")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  long size = 0;
  post->add_option("--size", size, "bytes of user info each post carries (a large post)")
      ->check(CLI::Range(0L, 1L << 30));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  cf_init();
  if (*observe) {
    int least = 0, most = 0;
    if (!delay.empty()) {
      char dash = 0;
      int n = std::sscanf(delay.c_str(), "%d%c%d", &least, &dash, &most);
      if (n == 1) most = least;
      if ((n != 1 && (n != 3 || dash != '-')) || least < 0 || most < least || most > 600000) {
        std::fprintf(stderr, "ZekNotifyPeer: --delay: want MS or MS-MS (0 to 600000), not %s\n", delay.c_str());
        return 1;
      }
    }
    return Observe(name, file, notifications, host, least, most, global);
  }
  return Post(notification, tag, count, intervalMs, size);
}
