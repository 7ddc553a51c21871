// Notification names and keys. Names built per call live in per-thread slots.
#include <Hollin/Hollin.h>

#include <string>

namespace {

// One slot per numbered function; new images with and without a study id share one.
enum Slot { kOpen, kClose, kNewImages, kSlots };

const char* Keep(Slot slot, std::string text) {
  thread_local std::string slots[kSlots];
  slots[slot] = std::move(text);
  return slots[slot].c_str();
}

Slot SlotOf(const char* word) {
  std::string w(word);
  return w == "STUDYOPEN:" ? kOpen : w == "STUDYCLOSE:" ? kClose : kNewImages;
}

}  // namespace

extern "C" {

// NEWIMAGES brings its own colon through ":%d"; the others end in one.
#define HOLLIN_DEFINE_NUMBERED(fn, word)                                                   \
  const char* fn(int32_t number) {                                                         \
    std::string w(word);                                                                   \
    return Keep(SlotOf(word), w.back() == ':' ? w + std::to_string(number)                 \
                                              : w + ":" + std::to_string(number));         \
  }
#define HOLLIN_DEFINE_FIXED(fn, text) \
  const char* fn(void) { return text; }
HOLLIN_NUMBERED_NAMES(HOLLIN_DEFINE_NUMBERED)
HOLLIN_FIXED_NAMES(HOLLIN_DEFINE_FIXED)
HOLLIN_KEYS(HOLLIN_DEFINE_FIXED)

const char* pacs_notification_name_new_images_with_no_studyid(void) { return Keep(kNewImages, "NEWIMAGES"); }

}  // extern "C"
