// Rectangle functions.
#include <Fendral/ZEKRect.h>

#include <algorithm>
#include <charconv>
#include <cstring>

using namespace zek::pdo;

namespace zek::fendral {

bool ZEKRectValue::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const ZEKRectValue*>(&other);
  return o != nullptr && o->rect_ == rect_;
}

uint32_t ZEKRectValue::hash() const { return HashBytes(&rect_, sizeof rect_); }

// Floats are written by to_chars in their shortest round-trip form, whatever the locale: x=1,
// y=2.5, width=3, height=4 gives "{{1, 2.5}, {3, 4}}".
std::u16string ZEKRectValue::description() const {
  auto num = [](float f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::u16string(buf, r.ptr);
  };
  return u"{{" + num(rect_.x) + u", " + num(rect_.y) + u"}, {" + num(rect_.width) + u", " + num(rect_.height) +
         u"}}";
}

ZEKRect ZEKIntersectionRect(ZEKRect a, ZEKRect b) {
  float x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
  float y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
  // Edges that only touch (x1 == x0) give the default rectangle; the negated form also catches a
  // NaN in x0 or x1.
  if (!(x1 > x0) || !(y1 > y0)) return ZEKRect{};
  return ZEKRect{x0, y0, x1 - x0, y1 - y0};
}

// Shared edges count as enclosed, so a rectangle encloses itself.
int ZEKEnclosesRect(ZEKRect outer, ZEKRect inner) {
  return outer.minX() <= inner.minX() && outer.minY() <= inner.minY() && inner.maxX() <= outer.maxX() &&
                 inner.maxY() <= outer.maxY()
             ? 1
             : 0;
}

// Null means r or h was empty; an h covering all of r gives an empty array instead.
ArrayPtr ZEKRectsOutsideOfRect(ZEKRect r, ZEKRect h) {
  if (r.isEmpty() || h.isEmpty()) return nullptr;
  ZEKRect i = ZEKIntersectionRect(r, h);
  if (i.isEmpty()) return Array::make({ZEKRectValue::valueWithRect(r)});
  auto out = Array::make();
  // The pieces turn around the hole without overlapping. For r={0,0,10,10} and h={2,3,4,5}:
  // {0,0,6,3}, {0,3,2,7}, {2,8,8,2}, {6,0,4,8}, areas 18+14+16+32 = 100-20.
  const ZEKRect pieces[] = {
      {r.minX(), r.minY(), i.maxX() - r.minX(), i.minY() - r.minY()},  // below
      {r.minX(), i.minY(), i.minX() - r.minX(), r.maxY() - i.minY()},  // left
      {i.minX(), i.maxY(), r.maxX() - i.minX(), r.maxY() - i.maxY()},  // above
      {i.maxX(), r.minY(), r.maxX() - i.maxX(), i.maxY() - r.minY()},  // right
  };
  for (const auto& p : pieces)
    if (!p.isEmpty()) out->add(ZEKRectValue::valueWithRect(p));
  return out;
}

}  // namespace zek::fendral
