/*
 * Turns message box calls into notices, shows them through the installed port or the standard
 * error default, and maps the button index that comes back to a Win32 answer. The port pointer is
 * atomic and null stands for the default, so putting back a saved null restores the default.
 */
#include <ui/notice.h>
#include <win32/text.h>
#include <winuser.h>

#include <atomic>
#include <cstdio>

namespace zek::ui {
namespace {

class StderrNoticePort : public NoticePort {
 public:
  int Show(const Notice& notice) override {
    std::fprintf(stderr, "%s\n%s\n", notice.caption.c_str(), notice.text.c_str());
    return 0;
  }
};

StderrNoticePort g_default;
std::atomic<NoticePort*> g_port{nullptr};

}  // namespace

int ShowNotice(const Notice& notice) {
  NoticePort* port = g_port.load();
  return (port ? port : &g_default)->Show(notice);
}

NoticePort* SetNoticePort(NoticePort* port) { return g_port.exchange(port); }

int RecordingNoticePort::Show(const Notice& notice) {
  std::lock_guard<std::mutex> guard(lock_);
  notices_.push_back(notice);
  return answer;
}

std::vector<Notice> RecordingNoticePort::Notices() const {
  std::lock_guard<std::mutex> guard(lock_);
  return notices_;
}

}  // namespace zek::ui

namespace {

int ShowBox(std::string text, std::string caption, UINT type) {
  zek::ui::Notice notice{std::move(caption), std::move(text), {}};
  static const int okCancel[] = {IDOK, IDCANCEL};
  static const int yesNo[] = {IDYES, IDNO};
  const int* answers = nullptr;
  // The low four bits choose the buttons and the icon bits are dropped: MB_YESNO | MB_ICONWARNING
  // is 0x34, which masks to 4.
  switch (type & 0xF) {
    case MB_OKCANCEL:
      notice.buttons = {"OK", "Cancel"};
      answers = okCancel;
      break;
    case MB_YESNO:
      notice.buttons = {"Yes", "No"};
      answers = yesNo;
      break;
    default:
      notice.buttons = {"OK"};
      break;
  }
  int index = zek::ui::ShowNotice(notice);
  if (!answers) return IDOK;
  // Index 1 picks the second answer and every other value the first, so an odd index from a port
  // cannot overrun the table. For Yes/No, index 1 gives IDNO.
  return answers[index == 1 ? 1 : 0];
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  return ShowBox(text ? text : "", caption ? caption : "Error", type);
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  return ShowBox(zek::Utf16ToUtf8(text ? std::u16string_view(text) : u""),
                 caption ? zek::Utf16ToUtf8(caption) : std::string("Error"), type);
}
