#pragma once
// Rectangle bookkeeping for screen areas: enclosure, and a rectangle minus
// another as at most four rectangles. y grows upwards; a rectangle is empty
// when its width or height is not above 0.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

namespace zek::fendral {

struct ZEKRect {
  float x = 0, y = 0, width = 0, height = 0;
  float minX() const { return x; }
  float minY() const { return y; }
  float maxX() const { return x + width; }
  float maxY() const { return y + height; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const ZEKRect&) const = default;
};

// A value object holding one rectangle.
class FENDRAL_API ZEKRectValue final : public pdo::Object {
 public:
  explicit ZEKRectValue(ZEKRect r) : rect_(r) {}
  static std::shared_ptr<ZEKRectValue> valueWithRect(ZEKRect r) { return std::make_shared<ZEKRectValue>(r); }
  const ZEKRect& rectValue() const { return rect_; }
  std::string className() const override { return "NSValue"; }
  bool isEqual(const pdo::Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override;  // {{x, y}, {w, h}}

 private:
  ZEKRect rect_;
};

// The intersection; an empty rectangle at 0 when they do not overlap.
FENDRAL_API ZEKRect ZEKIntersectionRect(ZEKRect a, ZEKRect b);
// 1 when inner lies inside outer, shared edges included; else 0.
FENDRAL_API int ZEKEnclosesRect(ZEKRect outer, ZEKRect inner);
// r minus h as pieces below, left, above and right of their intersection (empty
// pieces left out): nil when r or h is empty; r alone when they do not meet;
// empty when h covers r.
FENDRAL_API pdo::ArrayPtr ZEKRectsOutsideOfRect(ZEKRect r, ZEKRect h);

}  // namespace zek::fendral
