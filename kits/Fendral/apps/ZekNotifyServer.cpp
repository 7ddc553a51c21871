// ZekNotifyServer: one remote notification centre, served on this process's
// main run loop under the per-host name ("<host>:ZEKNotificationServer") or,
// with --global, under the global server's name for this host.
//
// Exit status: 0 after SIGTERM or SIGINT; 1 for bad options; 2 when the name
// cannot be registered (another server holds it, or the name folder is refused).
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <cfstore/cfstore.h>
#include <druvelle/druvelle.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <win32/clock.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
int g_signalPipe[2] = {-1, -1};
void OnSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

// Whether each file of the site's "servers" group was read now, or is
// missing (or refused for what stands at its name): a failed read (EIO,
// EMFILE ...) says nothing of what the configuration names.
bool ServersGroupRead() {
  for (int level = 0; level <= 2; ++level) {
    const std::string path = zek::cfstore::LevelPath("servers", level);
    int error = 0;
    if (!path.empty()) zek::cfstore::Load(path, error);
    if (error != 0) return false;
  }
  return true;
}

// Waits up to `ms` for SIGTERM or SIGINT; true when one came.
bool StopRequested(int ms) {
  pollfd p{g_signalPipe[0], POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves one remote notification centre: programs register observers with it and post\n"
               "notifications, which it forwards to every observer registered for their name."};
  bool global = false;
  double delay = 0.3;
  int timeout = 180;
  app.add_flag("-g,--global", global,
               "serve as the site's global notification server (name from the \"servers\" "
               "configuration, registrations kept in notifydata.txt in the site data folder)");
  app.add_option("-d,--delay", delay, "seconds waited before each delivery to an observer")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("-t,--timeout", timeout, "time-out of observer connections (connecting, a send the observer reads nothing of, a reply), seconds")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  double hold = ZEKRemoteNotificationCenter::kDefaultPosterHoldSeconds;
  app.add_option("--hold", hold,
                 "seconds a poster is held back at most for an observer whose queue is full (under a poster's "
                 "own 60-second send deadline, whatever the time-out)")
      ->check(CLI::Range(0.01, ZEKRemoteNotificationCenter::kMaxPosterHoldSeconds))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("ZekNotifyServer ") + ZEK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  cf_init();
  ZEKRemoteNotificationCenter::setMessageDelay(delay);
  ZEKRemoteNotificationCenter::setMessageTimeout(timeout);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(hold);
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string host = zek::pdo::HostName();
  if (global) {
    // The global server's name comes from the site's configuration. One that
    // cannot be read is not taken as naming none: the fallback name would be
    // served for the server's life while every client looks for the
    // configured one. It is read again until it can be.
    // Looked at again a second later, then less often (each failed look is
    // traced), ten seconds apart at most.
    int waitMs = 0;
    for (;;) {
      const bool before = ServersGroupRead();
      const bool named = ZEKRemoteNotificationCenter::globalName() != nullptr;
      if (named || (before && ServersGroupRead())) break;
      if (waitMs == 0)
        std::fprintf(stderr, "ZekNotifyServer: the site's configuration cannot be read; reading it again until it "
                             "can\n");
      waitMs = std::min(waitMs == 0 ? 1000 : waitMs * 2, 10000);
      if (StopRequested(waitMs)) return 0;
    }
  }
  auto name = global ? ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(&host)
                     : ZEKRemoteNotificationCenter::nameForCurrentHost();
  int err = 0;
  auto listener = zek::pdo::Listener::registerName(name->utf8(), &err);
  if (!listener) {
    std::fprintf(stderr, "ZekNotifyServer: cannot register \"%s\": %s\n", name->utf8().c_str(),
                 err == EADDRINUSE ? "another server already serves it" : std::strerror(err));
    return 2;
  }
  auto center = std::make_shared<ZEKRemoteNotificationCenter>(global);
  center->serveOn(*listener);

  bool stop = false;
  auto& loop = zek::pdo::RunLoop::current();
  loop.addSource(g_signalPipe[0], [&] { stop = true; }, {zek::pdo::kDefaultRunLoopMode});
  std::printf("ZekNotifyServer: serving \"%s\"%s\n", name->utf8().c_str(), global ? " (global)" : "");
  std::fflush(stdout);
  while (!stop) {
    try {
      loop.runOnce(zek::pdo::kDefaultRunLoopMode, zek::Clock::kNoDeadline);
    } catch (const std::bad_alloc&) {
      // What ran out is given back as it unwound: every other client is served on.
      std::fputs("ZekNotifyServer: out of memory serving a message; serving on\n", stderr);
    }
  }
  listener->invalidate();
  // Deliveries under way may wait on an observer that does not read: the
  // server does not wait for it to end.
  if (!ZEKRemoteNotificationCenter::finishDeliveries(2.0)) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}
