#pragma once
// Top-level windows by class, without a screen. A running program that would
// show a main window of a class holds an abstract Unix socket named after the
// class and the user's uid, listening; "a window of that class is open" means
// that a process of this user holds that name (another user's process that
// bound it first does not count). The desktop session (environment variable ZEK_UI_SESSION, empty by
// default) is part of the name, as windows belong to one desktop: tests give
// themselves a private session.
#include <string>
#include <string_view>

namespace zek::ui {

// The abstract socket name (without its leading NUL) for a class.
std::string WindowClassSocketName(std::u16string_view className);

// True when some process holds a window of the class.
bool IsWindowClassOpen(std::u16string_view className);

// Holds a window of the class while it lives.
class WindowClassHold {
 public:
  explicit WindowClassHold(std::u16string_view className);
  ~WindowClassHold();
  WindowClassHold(const WindowClassHold&) = delete;
  WindowClassHold& operator=(const WindowClassHold&) = delete;
  // False when the name could not be bound (another holder has it).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zek::ui
