// Object, number and orientation additions.
#include <Fendral/ZEKObjectPlus.h>
#include <druvelle/bundle.h>

#include <cmath>
#include <mutex>

#include "text_util.h"

using namespace zek::pdo;

namespace zek::fendral {
namespace {

// Gives null-tolerant comparison of objects by description, shared numbers for a few common
// values, rounding to int32_t, and the two orientation objects with their localized names. Both
// compare functions run through this template, which puts nil before any object and treats two
// nils as equal. The number functions map a value to one of four slots and fall back to a new
// Number for the rest. Orientations are told apart by address, so the texts depend on horizontal()
// and vertical() returning the same object each time.
template <class Cmp>
int CompareDescriptions(const Id& a, const Id& b, Cmp cmp) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return cmp(a->description(), b->description());
}

// Slots 0, 1, 9999, -9999.
std::shared_ptr<Number> Slot(int index, bool asFloat) {
  static std::mutex mu;
  static std::shared_ptr<Number> slots[4];
  static constexpr int64_t kValues[4] = {0, 1, 9999, -9999};
  std::lock_guard lock(mu);
  auto& s = slots[index];
  if (!s) s = asFloat ? Number::makeDouble(static_cast<double>(kValues[index])) : Number::make(kValues[index]);
  return s;
}
// The indexes returned must match the order of kValues in Slot. Negative zero lands in slot 0, and
// NaN matches nothing and gives -1.
int SlotOf(double v) { return v == 0 ? 0 : v == 1 ? 1 : v == 9999 ? 2 : v == -9999 ? 3 : -1; }

// The defaults are set once, before the first lookup, by the initialization of a static, which is
// also safe when threads arrive together.
StringPtr Name(const char* key, const char* fallback) {
  static const bool once = [] {
    ZEKCommonBundle().setDefaults("ZEKOrientation", {{"HORIZONTAL", "Horizontal"},
                                                     {"HORIZONTAL_SHORT", "Horiz"},
                                                     {"VERTICAL", "Vertical"},
                                                     {"VERTICAL_SHORT", "Vert"},
                                                     {"UNKNOWN_ORIENT", "Unknown orientation instance"},
                                                     {"UNKNOWN_ORIENT_SHORT", "Unknown"}});
    return true;
  }();
  (void)once;
  return ZEKCommonBundle().localizedString("ZEKOrientation", key, fallback);
}

}  // namespace

// Compares UTF-16 code units, not by language rules, so "Z" comes before "a". The result is
// brought to exactly -1, 0 or 1.
int compareObjects(const Id& a, const Id& b) {
  return CompareDescriptions(a, b, [](const std::u16string& x, const std::u16string& y) {
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  });
}

int caseInsensitiveCompareObjects(const Id& a, const Id& b) {
  return CompareDescriptions(a, b, [](const std::u16string& x, const std::u16string& y) {
    return text::CaseFoldedCompare(x, y);
  });
}

std::shared_ptr<Number> numberForYes() { return Slot(1, false); }
std::shared_ptr<Number> numberForOne() { return Slot(1, false); }
std::shared_ptr<Number> numberForNo() { return Slot(0, false); }
std::shared_ptr<Number> numberForZero() { return Slot(0, false); }

std::shared_ptr<Number> uniqueNumberWithInt(int32_t value) {
  int slot = SlotOf(value);
  return slot >= 0 ? Slot(slot, false) : Number::make(int64_t{value});
}

std::shared_ptr<Number> uniqueNumberWithFloat(float value) {
  int slot = SlotOf(value);
  return slot >= 0 ? Slot(slot, true) : Number::makeDouble(static_cast<double>(value));
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Results out of range are clamped to the
// int32_t limits. The first test is written negated so that NaN, which fails every comparison,
// also ends there as INT32_MIN and never reaches the cast.
int32_t roundedIntValue(const Number& number) {
  double d = number.doubleValue();
  double r = d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
  if (!(r >= INT32_MIN)) return INT32_MIN;
  return r > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r);
}

std::shared_ptr<Notification> notificationWithName(const StringPtr& name, const DictionaryPtr& userInfo) {
  return Notification::make(name, nullptr, userInfo);
}

// The pointer is allocated and never freed, so the shared object stays usable while other statics
// are destroyed at exit.
ZEKOrientationPtr ZEKOrientation::horizontal() {
  static const auto* h = new ZEKOrientationPtr(std::make_shared<ZEKOrientation>(false));
  return *h;
}
ZEKOrientationPtr ZEKOrientation::vertical() {
  static const auto* v = new ZEKOrientationPtr(std::make_shared<ZEKOrientation>(true));
  return *v;
}
// Any value other than 0, negative ones included, gives vertical.
ZEKOrientationPtr ZEKOrientation::orientationWithInt(int32_t value) { return value == 0 ? horizontal() : vertical(); }

std::u16string ZEKOrientation::description() const {
  if (this == horizontal().get()) return Name("HORIZONTAL", "Horizontal")->text();
  if (this == vertical().get()) return Name("VERTICAL", "Vertical")->text();
  return Name("UNKNOWN_ORIENT", "Unknown orientation instance")->text();
}

StringPtr ZEKOrientation::abbreviation() const {
  if (this == horizontal().get()) return Name("HORIZONTAL_SHORT", "Horiz");
  if (this == vertical().get()) return Name("VERTICAL_SHORT", "Vert");
  return Name("UNKNOWN_ORIENT_SHORT", "Unknown");
}

}  // namespace zek::fendral
