#pragma once
// Small additions: ordering any two objects by their descriptions, shared
// number objects and rounding, a notification without an object, and the
// two-valued orientation with localized names (table "ZEKOrientation" of the
// common bundle).
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>

namespace zek::fendral {

// By description (code-unit order); nil orders before anything but nil.
FENDRAL_API int compareObjects(const pdo::Id& a, const pdo::Id& b);
FENDRAL_API int caseInsensitiveCompareObjects(const pdo::Id& a, const pdo::Id& b);
inline std::string className(const pdo::Object& o) { return o.className(); }

// The shared numbers of the slots 0, 1, 9999 and -9999: whichever form asks
// first for a slot decides whether its number is an integer or a float.
FENDRAL_API std::shared_ptr<pdo::Number> numberForYes();
FENDRAL_API std::shared_ptr<pdo::Number> numberForOne();
FENDRAL_API std::shared_ptr<pdo::Number> numberForNo();
FENDRAL_API std::shared_ptr<pdo::Number> numberForZero();
FENDRAL_API std::shared_ptr<pdo::Number> uniqueNumberWithInt(int32_t value);
FENDRAL_API std::shared_ptr<pdo::Number> uniqueNumberWithFloat(float value);
// Half away from zero.
FENDRAL_API int32_t roundedIntValue(const pdo::Number& number);

FENDRAL_API std::shared_ptr<pdo::Notification> notificationWithName(const pdo::StringPtr& name,
                                                                    const pdo::DictionaryPtr& userInfo);

class ZEKOrientation;
using ZEKOrientationPtr = std::shared_ptr<ZEKOrientation>;

// Horizontal or vertical; the two objects live as long as the process.
class FENDRAL_API ZEKOrientation final : public pdo::Object {
 public:
  static ZEKOrientationPtr horizontal();
  static ZEKOrientationPtr vertical();
  // 0: horizontal; anything else: vertical.
  static ZEKOrientationPtr orientationWithInt(int32_t value);
  int32_t intValue() const { return vertical_ ? 1 : 0; }
  std::u16string description() const override;  // the localized long name
  pdo::StringPtr stringValue() const { return pdo::String::make(description()); }
  pdo::StringPtr abbreviation() const;
  std::string className() const override { return "ZEKOrientation"; }

  explicit ZEKOrientation(bool vertical) : vertical_(vertical) {}

 private:
  bool vertical_;
};

}  // namespace zek::fendral
