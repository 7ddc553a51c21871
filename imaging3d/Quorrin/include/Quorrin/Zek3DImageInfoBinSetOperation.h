#pragma once
// The validation's operations: each reads an input bin set and writes an output
// bin set. Filters drop slices, partitions split bins so that each holds slices
// that can form one volume, the sort orders the slices of each bin.
#include <functional>
#include <memory>

#include <Quorrin/Zek3DImageInfoBin.h>

class QUORRIN_API CZek3DImageInfoBinSetOperation {
 public:
  virtual ~CZek3DImageInfoBinSetOperation();
  virtual bool Execute() = 0;
  void SetInputBinSet(CZek3DImageInfoBinSet* input) { m_pInput = input; }
  void SetOutputBinSet(CZek3DImageInfoBinSet* output) { m_pOutput = output; }

 protected:
  // The loop every operation runs: refuses ("Uninitialized members call
  // Setxxx first") unless both bin sets are set and `ready`, then hands each
  // input bin to `each` in order; a bin that cannot be fetched is reported with
  // `missing` at `missingLevel` and skipped. False at the first false of `each`.
  bool ForEachInputBin(const WCHAR* location, bool ready, const WCHAR* missing, int missingLevel,
                       const std::function<bool(const CZek3DImageInfoBin&)>& each);

  CZek3DImageInfoBinSet* m_pInput = nullptr;   // not owned
  CZek3DImageInfoBinSet* m_pOutput = nullptr;  // not owned
};

// ---- predicates ----

class QUORRIN_API CZek3DBinFilterPredicate {
 public:
  virtual ~CZek3DBinFilterPredicate();
  // True: the slice is removed.
  virtual bool operator()(const CZek3DImageInfo& info) = 0;
};

class QUORRIN_API CZek3DBinSortPredicate {
 public:
  virtual ~CZek3DBinSortPredicate();
  // True: a goes before b.
  virtual bool operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b) = 0;
};

class QUORRIN_API CZek3DBinFilterPredicateAdapter {
 public:
  explicit CZek3DBinFilterPredicateAdapter(CZek3DBinFilterPredicate& p) : m_Predicate(p) {}
  bool operator()(const CZek3DImageInfo& info) const { return m_Predicate(info); }

 private:
  CZek3DBinFilterPredicate& m_Predicate;
};

class QUORRIN_API CZek3DBinSortPredicateAdapter {
 public:
  explicit CZek3DBinSortPredicateAdapter(CZek3DBinSortPredicate& p) : m_Predicate(p) {}
  bool operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b) const { return m_Predicate(a, b); }

 private:
  CZek3DBinSortPredicate& m_Predicate;
};

// ---- filters ----

class QUORRIN_API CZek3DImageInfoBinSetFilter : public CZek3DImageInfoBinSetOperation {
 public:
  explicit CZek3DImageInfoBinSetFilter(std::unique_ptr<CZek3DBinFilterPredicate> predicate);
  ~CZek3DImageInfoBinSetFilter() override;
  bool Execute() override;

 protected:
  std::unique_ptr<CZek3DBinFilterPredicate> m_pPredicate;
};

class QUORRIN_API CZek3DImageInfoBinSetFilterMissingIPPElement : public CZek3DImageInfoBinSetFilter {
 public:
  // Slices without the element; for calibration also uncalibrated ones.
  class QUORRIN_API CZek3DBinFilterMissingIPPElementPredicate : public CZek3DBinFilterPredicate {
   public:
    explicit CZek3DBinFilterMissingIPPElementPredicate(tagEZekIPPElementType type) : m_eType(type) {}
    bool operator()(const CZek3DImageInfo& info) override;

   private:
    tagEZekIPPElementType m_eType;
  };
  explicit CZek3DImageInfoBinSetFilterMissingIPPElement(tagEZekIPPElementType type);
};

class QUORRIN_API CZek3DImageInfoBinSetFilterSkewedImages : public CZek3DImageInfoBinSetFilter {
 public:
  // Slices whose row and column are not perpendicular within the tolerance.
  class QUORRIN_API CZek3DImageInfoBinSetFilterSkewedImagesPredicate : public CZek3DBinFilterPredicate {
   public:
    explicit CZek3DImageInfoBinSetFilterSkewedImagesPredicate(double tolerance) : m_dTolerance(tolerance) {}
    bool operator()(const CZek3DImageInfo& info) override;

   private:
    double m_dTolerance;
  };
  explicit CZek3DImageInfoBinSetFilterSkewedImages(double tolerance);
};

// Drops bins of fewer than two slices.
class QUORRIN_API CZek3DImageInfoBinSetFilterEmptyBin : public CZek3DImageInfoBinSetOperation {
 public:
  bool Execute() override;
};

// ---- partitions ----

// Splits bins by the value of one element (key equality), in order of first
// appearance.
class QUORRIN_API CZek3DImageInfoBinSetIPPElementPartition : public CZek3DImageInfoBinSetOperation {
 public:
  explicit CZek3DImageInfoBinSetIPPElementPartition(tagEZekIPPElementType type) : m_eType(type) {}
  bool Execute() override;

 protected:
  bool InsertImageInfo(const CZek3DImageInfoBin* bin, const CZek3DImageInfo* info, CZek3DImageInfoBinSet* target);

 private:
  tagEZekIPPElementType m_eType;
};

// Unit directions of a slice: row, column, normal.
struct SZek3DVersors {
  double row[3];
  double column[3];
  double normal[3];
};

class QUORRIN_API CZek3DBinSliceNotParallelPredicate {
 public:
  CZek3DBinSliceNotParallelPredicate(const SZek3DVersors& reference, double angleTolerance, double overunityTolerance);
  // True when the slice is not parallel to the reference within what is left of
  // each axis's angle budget; the budgets shrink by the angles passed.
  bool operator()(const CZek3DImageInfo& info);

 private:
  SZek3DVersors m_Reference;
  double m_dOverunity;
  double m_adBudget[3];
};

class QUORRIN_API CZek3DImageInfoBinSetOrientationPartition : public CZek3DImageInfoBinSetOperation {
 public:
  CZek3DImageInfoBinSetOrientationPartition(double angleTolerance, double overunityTolerance)
      : m_dAngleTolerance(angleTolerance), m_dOverunityTolerance(overunityTolerance) {}
  bool Execute() override;

 protected:
  bool PartitionBin(const CZek3DImageInfoBin* bin);
  bool GetImageVersors(const CZek3DImageInfo& info, SZek3DVersors& versors);

 private:
  double m_dAngleTolerance;
  double m_dOverunityTolerance;
};

class QUORRIN_API CZek3DBinSliceOriginDiffPredicate {
 public:
  CZek3DBinSliceOriginDiffPredicate(const double* referenceStep, const tagSZekIPPImageOrientation& orientation,
                                    double lengthTolerance, double angleTolerance, bool bAcceptGantryTilt,
                                    double gantryTolerance, double overunityTolerance);
  // True when the step from a to b breaks the run: its length or direction
  // drifts beyond what is left of the budgets, or it leans too far from the
  // slice normal (or, with gantry tilt, too close to the slice plane).
  bool operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b);

 private:
  double m_adReference[3];
  double m_adNormal[3];
  double m_dLengthBudget;
  double m_dAngleBudget;
  bool m_bAcceptGantryTilt;
  double m_dGantryTolerance;
  double m_dOverunity;
};

class QUORRIN_API CZek3DImageInfoBinSetSliceOriginDiffPartition : public CZek3DImageInfoBinSetOperation {
 public:
  CZek3DImageInfoBinSetSliceOriginDiffPartition(double lengthTolerance, double angleTolerance, bool bAcceptGantryTilt,
                                                double gantryTolerance, double overunityTolerance)
      : m_dLengthTolerance(lengthTolerance),
        m_dAngleTolerance(angleTolerance),
        m_bAcceptGantryTilt(bAcceptGantryTilt),
        m_dGantryTolerance(gantryTolerance),
        m_dOverunityTolerance(overunityTolerance) {}
  bool Execute() override;

 protected:
  bool PartitionBin(const CZek3DImageInfoBin* bin);
  // position(b) - position(a).
  static bool GetImagePositionDifference(const CZek3DImageInfo& a, const CZek3DImageInfo& b, double* step);

 private:
  double m_dLengthTolerance;
  double m_dAngleTolerance;
  bool m_bAcceptGantryTilt;
  double m_dGantryTolerance;
  double m_dOverunityTolerance;
};

// ---- sorts ----

class QUORRIN_API CZek3DImageInfoBinSetSort : public CZek3DImageInfoBinSetOperation {
 public:
  explicit CZek3DImageInfoBinSetSort(std::unique_ptr<CZek3DBinSortPredicate> predicate);
  ~CZek3DImageInfoBinSetSort() override;
  // Copies every bin and sorts the copy's slices (stable).
  bool Execute() override;

 protected:
  std::unique_ptr<CZek3DBinSortPredicate> m_pPredicate;
};

class QUORRIN_API CZek3DBinSortByIPPElementPredicate : public CZek3DBinSortPredicate {
 public:
  // Image number (sort type 1: image numbers, 2: acquisition numbers) or
  // position (x, then y, then z, compared exactly).
  CZek3DBinSortByIPPElementPredicate(tagEZekIPPElementType type, int sortType, bool bAscending)
      : m_eType(type), m_nSortType(sortType), m_bAscending(bAscending) {}
  bool operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b) override;

 private:
  tagEZekIPPElementType m_eType;
  int m_nSortType;
  bool m_bAscending;
};

class QUORRIN_API CZek3DImageInfoBinSetSortByIPPElement : public CZek3DImageInfoBinSetSort {
 public:
  CZek3DImageInfoBinSetSortByIPPElement(tagEZekIPPElementType type, int sortType, bool bAscending);
};
