/*
 * Turns the window stored as a LUT generator's first sub-element into the low and high input
 * values for a single-sample, single-plane image.
 */
#include <Merrowin/ZekIPLutRangeConverter.h>

#include <cmath>

bool CZekIPLutRangeConverter::GetWindowLevelInputRange(const CZekIPData* image, CZekIPPElement* lut, double& low,
                                                       double& high) {
  if (image == nullptr || !image->IsGood() || image->GetSamplesPerPixel() != 1 || image->GetPlanes() != 1 || lut == nullptr ||
      lut->GetType() != EZekIPPTypeLutGeneratorInfo)
    return false;
  const auto* range = ZekIPPRecord<tagSZekIPPLutRangeInfo>(lut->GetElement(0, false));
  if (range == nullptr || !std::isfinite(range->m_dWidth) || !std::isfinite(range->m_dCenter) || range->m_dWidth < 0) return false;
  // Width 400 around centre 40 gives -160 to 240; width 0 makes both ends equal.
  low = range->m_dCenter - range->m_dWidth * 0.5;
  high = range->m_dCenter + range->m_dWidth * 0.5;
  return true;
}
