/*
 * Builds synthetic slices for tests and gathers them into an image info set. MakeSliceCollection
 * turns one SliceParams into a collection, sending each record through Put, which can drop the
 * element or add it without its record. CSliceSetBuilder::Add keeps that collection in
 * m_Collections and gives the set a raw pointer to it. SliceNumbers later recognises slices by
 * comparing those pointers.
 */
#include <Volteth/testing/SliceBuilder.h>

#include <algorithm>
#include <cstring>

namespace zek::imaging {

namespace {

bool Listed(const std::vector<tagEZekIPPElementType>& list, tagEZekIPPElementType type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

template <class Record>
void Put(CZekIPPCollection& c, const SliceParams& params, tagEZekIPPElementType type, const Record& record) {
  // A type listed in both `missing` and `withoutRecord` is left out, because this test comes
  // first.
  if (Listed(params.missing, type)) return;
  bool noRecord = Listed(params.withoutRecord, type);
  CZekIPPElement element(type, noRecord ? nullptr : &record, noRecord ? 0 : sizeof(Record));
  c.AddElement(&element, false, false);
}

}  // namespace

std::unique_ptr<CZekIPPCollection> MakeSliceCollection(const SliceParams& params) {
  auto c = std::make_unique<CZekIPPCollection>(true);

  tagSZekIPPFrameOfReference frame{};
  // The struct starts zeroed and the last byte is never written, so a UID that is too long is cut
  // but still terminated.
  std::strncpy(frame.m_szFrameOfReferenceUID, params.frameOfReference.c_str(), sizeof frame.m_szFrameOfReferenceUID - 1);
  Put(*c, params, EZekIPPTypeFrameOfReference, frame);

  tagSZekIPPImagePosition position{};
  position.m_dX = params.position[0];
  position.m_dY = params.position[1];
  position.m_dZ = params.position[2];
  Put(*c, params, EZekIPPTypeImagePosition, position);

  tagSZekIPPImageOrientation orientation{};
  const auto& r = params.row;
  const auto& k = params.column;
  // Without an explicit normal this is row x column: row (1,0,0) and column (0,1,0) give (0,0,1).
  // A given normal is used as it stands, even if it has no length or disagrees with the axes.
  std::array<double, 3> n = params.normal.value_or(
      std::array<double, 3>{r[1] * k[2] - r[2] * k[1], r[2] * k[0] - r[0] * k[2], r[0] * k[1] - r[1] * k[0]});
  for (int i = 0; i < 3; ++i) {
    orientation.m_adRow[i] = r[i];
    orientation.m_adColumn[i] = k[i];
    orientation.m_adNormal[i] = n[i];
  }
  Put(*c, params, EZekIPPTypeImageOrientation, orientation);

  tagSZekIPPCalibration calibration{};
  calibration.m_bCalibrated = params.calibrated;
  // Spacing is turned into its reciprocal, so 0.5 becomes 2 pixels per mm on both axes; it must
  // not be 0.
  calibration.m_dPixelsPerMmX = calibration.m_dPixelsPerMmY = 1.0 / params.pixelSpacing;
  Put(*c, params, EZekIPPTypeCalibration, calibration);

  tagSZekIPPImageInfo info{};
  info.m_nImageType = 4;
  info.m_nRows = params.rows;
  info.m_nColumns = params.columns;
  Put(*c, params, EZekIPPTypeImageInfo, info);

  Put(*c, params, EZekIPPTypePixelInfo, params.pixelInfo);

  // Positional initialisation: each presence flag comes just before its number, in the struct's
  // field order.
  tagSZekIPPImageNumber number{params.imageNumberPresent, params.imageNumber, params.acquisitionNumberPresent,
                               params.acquisitionNumber};
  Put(*c, params, EZekIPPTypeImageNumber, number);
  return c;
}

CSliceSetBuilder::CSliceSetBuilder(bool bOwningSet) : m_pSet(std::make_unique<CZek3DImageInfoSet>(bOwningSet)) {}

CSliceSetBuilder& CSliceSetBuilder::Add(const SliceParams& params) {
  m_Collections.push_back(MakeSliceCollection(params));
  // The collection is stored before its pointer is handed over, since a non-owning set keeps only
  // the pointer and relies on this builder to keep the slice alive.
  m_pSet->AddImageInfo(nullptr, m_Collections.back().get());
  return *this;
}

// Gives, for each slice of `result`, its index in this builder's set, or -1 if it is not there. A
// result holding the third and then the first slice gives {2, 0}. Both sets must hold the same
// objects, as a copy has another address and is not found.
std::vector<int> CSliceSetBuilder::SliceNumbers(const CZek3DImageInfoSet& result) const {
  std::vector<int> numbers;
  for (UINT i = 0; i < result.GetNumberOfImageInfo(); ++i) {
    CZekIPPCollection* wanted = nullptr;
    result.GetOriginalImageInfoAt(i, nullptr, &wanted);
    int found = -1;
    for (UINT j = 0; j < m_pSet->GetNumberOfImageInfo() && found < 0; ++j) {
      CZekIPPCollection* c = nullptr;
      m_pSet->GetOriginalImageInfoAt(j, nullptr, &c);
      if (c == wanted) found = static_cast<int>(j);
    }
    numbers.push_back(found);
  }
  return numbers;
}

}  // namespace zek::imaging
