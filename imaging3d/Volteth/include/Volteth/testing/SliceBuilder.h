#pragma once
// Test support: builds image information sets slice by slice from a few
// geometric and descriptive values, the way a viewer would fill one.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Volteth/Zek3DImageInfoSet.h>

namespace zek::imaging {

struct SliceParams {
  std::array<double, 3> position{0, 0, 0};
  std::array<double, 3> row{1, 0, 0};
  std::array<double, 3> column{0, 1, 0};
  std::optional<std::array<double, 3>> normal;  // row x column unless given
  double pixelSpacing = 0.5;                    // mm, both directions
  std::string frameOfReference = "1.2.840.10008.1";
  int calibrated = 1;  // first field of the calibration record
  int rows = 64;
  int columns = 64;
  tagSZekIPPPixelInfo pixelInfo{16, 12, 11, 0, 1, 0};
  int imageNumberPresent = 1;
  int imageNumber = 0;
  int acquisitionNumberPresent = 1;
  int acquisitionNumber = 0;
  // Elements left out, and elements present without a record.
  std::vector<tagEZekIPPElementType> missing;
  std::vector<tagEZekIPPElementType> withoutRecord;

  // Chained changes for tables of slices: SliceParams().At(0, 0, 2).Without(...).
  SliceParams At(double x, double y, double z) const { return With([&](SliceParams& s) { s.position = {x, y, z}; }); }
  SliceParams Oriented(std::array<double, 3> r, std::array<double, 3> c) const {
    return With([&](SliceParams& s) { s.row = r, s.column = c; });
  }
  SliceParams Normal(std::array<double, 3> n) const { return With([&](SliceParams& s) { s.normal = n; }); }
  SliceParams Frame(std::string uid) const { return With([&](SliceParams& s) { s.frameOfReference = uid; }); }
  SliceParams Spacing(double mm) const { return With([&](SliceParams& s) { s.pixelSpacing = mm; }); }
  SliceParams Calibrated(int flag) const { return With([&](SliceParams& s) { s.calibrated = flag; }); }
  SliceParams Size(int r, int c) const { return With([&](SliceParams& s) { s.rows = r, s.columns = c; }); }
  SliceParams Pixels(tagSZekIPPPixelInfo p) const { return With([&](SliceParams& s) { s.pixelInfo = p; }); }
  SliceParams Number(int present, int n) const {
    return With([&](SliceParams& s) { s.imageNumberPresent = present, s.imageNumber = n; });
  }
  SliceParams Acquisition(int present, int n) const {
    return With([&](SliceParams& s) { s.acquisitionNumberPresent = present, s.acquisitionNumber = n; });
  }
  SliceParams Without(tagEZekIPPElementType t) const { return With([&](SliceParams& s) { s.missing.push_back(t); }); }
  SliceParams NoRecord(tagEZekIPPElementType t) const {
    return With([&](SliceParams& s) { s.withoutRecord.push_back(t); });
  }

 private:
  template <class F>
  SliceParams With(F f) const {
    SliceParams s = *this;
    f(s);
    return s;
  }
};

// The slice's collection: frame of reference, position, orientation,
// calibration, image information, pixel information, image number.
std::unique_ptr<CZekIPPCollection> MakeSliceCollection(const SliceParams& params);

// Keeps the collections and a set over them (non-owning: the set holds the
// builder's collections; owning: its own copies).
class CSliceSetBuilder {
 public:
  explicit CSliceSetBuilder(bool bOwningSet = false);
  CSliceSetBuilder& Add(const SliceParams& params);
  CZek3DImageInfoSet& Set() { return *m_pSet; }
  // Slice numbers (positions in Set()) of the collections a result set holds;
  // -1 for one that is not from Set().
  std::vector<int> SliceNumbers(const CZek3DImageInfoSet& result) const;

 private:
  std::vector<std::unique_ptr<CZekIPPCollection>> m_Collections;
  std::unique_ptr<CZek3DImageInfoSet> m_pSet;
};

}  // namespace zek::imaging
