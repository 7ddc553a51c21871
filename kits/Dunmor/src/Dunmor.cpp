// The archive notification kit with notifications off (its default): each call
// is traced and the files are counted. The posting of the site's progress
// notification comes with the kit's class.
#include <Dunmor/Dunmor.h>
#include <Dunmor/testing.h>

#include <druvelle/druvelle.h>

#include <mutex>

namespace {

// The one lock guards every field, so reports from several threads keep the count and the call
// list whole.
struct State {
  std::mutex lock;
  int32_t file_count = 0;
  int32_t total = 0;
  bool recording = false;
  std::vector<std::string> calls;
};

State& S() {
  static State* state = new State;  // lives for the process
  return *state;
}

// Takes the lock itself and lets it go on return. The mutex is not recursive, so a caller must not
// hold it: the entry points below record first and lock afterwards.
void Record(std::string call) {
  State& s = S();
  std::lock_guard guard(s.lock);
  if (s.recording) s.calls.push_back(std::move(call));
}

}  // namespace

extern "C" void archive_notif_send_notif(const char* file_name) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_send_notif (\"%s\") called.", file_name ? file_name : "(null)");
  // A null name is recorded as an empty one, giving "send_notif()", while the trace shows
  // "(null)".
  Record(std::string("send_notif(") + (file_name ? file_name : "") + ")");
  State& s = S();
  std::lock_guard guard(s.lock);
  ++s.file_count;
  tr_trace(__FILE__, __LINE__, 101, "Notification is not enabled.");
}

extern "C" void archive_notif_set_total_file_count(int32_t count) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_set_total_file_count (%d) called.", count);
  Record("set_total_file_count(" + std::to_string(count) + ")");
  State& s = S();
  std::lock_guard guard(s.lock);
  s.total = count;
}

extern "C" int32_t archive_notif_reset_file_count(void) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_reset_file_count() called.");
  Record("reset_file_count()");
  State& s = S();
  std::lock_guard guard(s.lock);
  // Read and zeroed under one lock, so a file reported meanwhile falls into this count or the
  // next, never both.
  int32_t count = s.file_count;
  s.file_count = 0;
  return count;
}

namespace zek::dunmor {

void StartRecording() {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.recording = true;
  s.calls.clear();
}

std::vector<std::string> TakeCalls() {
  State& s = S();
  std::lock_guard guard(s.lock);
  // The move leaves the list empty while recording stays on, so a later take returns just the
  // newer calls.
  return std::move(s.calls);
}

void StopRecording() {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.recording = false;
  s.calls.clear();
}

}  // namespace zek::dunmor
