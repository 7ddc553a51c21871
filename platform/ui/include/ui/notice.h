#pragma once
// The notice port: where dialogs and message boxes go when there is no screen.
// The default port prints the caption and the text on standard error and
// answers with the first button; tests install a RecordingNoticePort.
#include <mutex>
#include <string>
#include <vector>

namespace zek::ui {

struct Notice {
  std::string caption;               // UTF-8
  std::string text;                  // UTF-8, lines separated by \n
  std::vector<std::string> buttons;  // labels in order; the first is the default
};

class NoticePort {
 public:
  virtual ~NoticePort() = default;
  // Shows the notice until the user closes it; the answer is the index of the
  // button that closed it.
  virtual int Show(const Notice& notice) = 0;
};

// Shows a notice through the current port.
int ShowNotice(const Notice& notice);

// Installs a port for the process (nullptr restores the default); returns the
// one it replaces. The port must outlive its installation.
NoticePort* SetNoticePort(NoticePort* port);

// Records every notice and answers with a fixed button index.
class RecordingNoticePort : public NoticePort {
 public:
  int Show(const Notice& notice) override;
  std::vector<Notice> Notices() const;
  int answer = 0;

 private:
  mutable std::mutex lock_;
  std::vector<Notice> notices_;
};

// Installs a port for the life of a scope.
class ScopedNoticePort {
 public:
  explicit ScopedNoticePort(NoticePort* port) : previous_(SetNoticePort(port)) {}
  ~ScopedNoticePort() { SetNoticePort(previous_); }
  ScopedNoticePort(const ScopedNoticePort&) = delete;
  ScopedNoticePort& operator=(const ScopedNoticePort&) = delete;

 private:
  NoticePort* previous_;
};

}  // namespace zek::ui
