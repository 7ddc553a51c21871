#pragma once
// Top-level windows by class, without a screen. A running program that would
// show a main window of a class holds a lock on a file named after the class in
// the user's private temporary folder; "a window of that class is open" means
// that a process of this user holds that lock. No other user can reach the
// file, and asking takes no room from the holder, so however many processes
// ask, the answer stays true while the hold lives. The desktop session
// (environment variable ZEK_UI_SESSION, empty by default) is part of the name,
// as windows belong to one desktop: tests give themselves a private session.
#include <string>
#include <string_view>

namespace zek::ui {

// The file whose lock holds a class in this session; empty when the user has
// no private temporary folder or the name is too long for a file (then no
// class can be held, and none is open).
std::string WindowClassLockPath(std::u16string_view className);

// True when some process of this user holds a window of the class. A lock that
// cannot be asked for, or no private folder to ask in, counts as held, never as
// "not open".
bool IsWindowClassOpen(std::u16string_view className);

// Holds a window of the class while it lives.
class WindowClassHold {
 public:
  explicit WindowClassHold(std::u16string_view className);
  ~WindowClassHold();
  WindowClassHold(const WindowClassHold&) = delete;
  WindowClassHold& operator=(const WindowClassHold&) = delete;
  // False when the lock could not be taken (another holder has it).
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
  int owner_ = 0;  // the process that took the hold
};

}  // namespace zek::ui
