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

struct SliceSpec {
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

  // Chained changes for tables of slices: SliceSpec().At(0, 0, 2).Without(...).
  SliceSpec At(double x, double y, double z) const { return With([&](SliceSpec& s) { s.position = {x, y, z}; }); }
  SliceSpec Oriented(std::array<double, 3> r, std::array<double, 3> c) const {
    return With([&](SliceSpec& s) { s.row = r, s.column = c; });
  }
  SliceSpec Normal(std::array<double, 3> n) const { return With([&](SliceSpec& s) { s.normal = n; }); }
  SliceSpec Frame(std::string uid) const { return With([&](SliceSpec& s) { s.frameOfReference = uid; }); }
  SliceSpec Spacing(double mm) const { return With([&](SliceSpec& s) { s.pixelSpacing = mm; }); }
  SliceSpec Calibrated(int flag) const { return With([&](SliceSpec& s) { s.calibrated = flag; }); }
  SliceSpec Size(int r, int c) const { return With([&](SliceSpec& s) { s.rows = r, s.columns = c; }); }
  SliceSpec Pixels(tagSZekIPPPixelInfo p) const { return With([&](SliceSpec& s) { s.pixelInfo = p; }); }
  SliceSpec Number(int present, int n) const {
    return With([&](SliceSpec& s) { s.imageNumberPresent = present, s.imageNumber = n; });
  }
  SliceSpec Acquisition(int present, int n) const {
    return With([&](SliceSpec& s) { s.acquisitionNumberPresent = present, s.acquisitionNumber = n; });
  }
  SliceSpec Without(tagEZekIPPElementType t) const { return With([&](SliceSpec& s) { s.missing.push_back(t); }); }
  SliceSpec NoRecord(tagEZekIPPElementType t) const {
    return With([&](SliceSpec& s) { s.withoutRecord.push_back(t); });
  }

 private:
  template <class F>
  SliceSpec With(F f) const {
    SliceSpec s = *this;
    f(s);
    return s;
  }
};

// The slice's collection: frame of reference, position, orientation,
// calibration, image information, pixel information, image number.
std::unique_ptr<CZekIPPCollection> MakeSliceCollection(const SliceSpec& spec);

// Keeps the collections and a set over them (non-owning: the set holds the
// builder's collections; owning: its own copies).
class CSliceSetBuilder {
 public:
  explicit CSliceSetBuilder(bool bOwningSet = false);
  CSliceSetBuilder& Add(const SliceSpec& spec);
  CZek3DImageInfoSet& Set() { return *m_pSet; }
  // Slice numbers (positions in Set()) of the collections a result set holds;
  // -1 for one that is not from Set().
  std::vector<int> SliceNumbers(const CZek3DImageInfoSet& result) const;

 private:
  std::vector<std::unique_ptr<CZekIPPCollection>> m_Collections;
  std::unique_ptr<CZek3DImageInfoSet> m_pSet;
};

}  // namespace zek::imaging
