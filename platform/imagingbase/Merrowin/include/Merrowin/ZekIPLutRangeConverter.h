#pragma once
// The input range a LUT generator element's window covers on an image.
#include <Merrowin/ZekIPData.h>
#include <Tandrell/ZekIPPElement.h>

class CZekIPLutRangeConverter {
 public:
  // low and high of the window of `lut`'s range sub-element (index 0): centre
  // -/+ half the width. False for colour images, a missing range or a window
  // that is not finite or has a negative width; the outputs are then kept.
  static bool GetWindowLevelInputRange(const CZekIPData* image, CZekIPPElement* lut, double& low, double& high);
};
