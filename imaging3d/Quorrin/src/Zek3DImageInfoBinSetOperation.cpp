/*
 * Turns an input set of slice bins into an output set by filtering, splitting or sorting. Each
 * Execute hands a per-bin step to ForEachInputBin, which checks that both sets are assigned, and
 * writes to the output while the input bins stay as they are. The orientation and slice-origin
 * partitions build a fresh predicate for each run of slices. Accepted slices use up its tolerance
 * budgets, so it must be asked once per slice, in order. When Execute returns false, the output
 * may hold a partial result.
 */
#include <Quorrin/Zek3DImageInfoBinSetOperation.h>

#include <cmath>
#include <utility>
#include <vector>

#include <Wrothe/Wrothe.h>

namespace {

constexpr double kPi = 3.141592653589793;
const WCHAR* const kUninitialized = u"Uninitialized members call Setxxx first";
const WCHAR* const kCorruptedBinSet = u"Corrupted input binset";

void Report(const WCHAR* location, const WCHAR* message, int level = eWrotheError) {
  g_ZekIPError.SetError(location, message, level);
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Length(const double* v) { return std::sqrt(Dot(v, v)); }

// NaN and infinity make every comparison of the predicates false (and turn
// their budgets into NaN), so geometry that is not finite never joins a run.
bool Finite(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// v / |v|, or (1, 1, 1) for a vector of no length.
void Unit(const double* v, double* out) {
  double length = Length(v);
  for (int i = 0; i < 3; ++i) out[i] = length == 0 ? 1.0 : v[i] / length;
}

// The lengths cancel, so this is the cosine of the angle: (2, 0, 0) and (3, 3, 0) give about
// 0.707. Rounding can take it just past 1, hence ClampCosine in the callers.
double UnitDot(const double* a, const double* b) {
  double ua[3], ub[3];
  Unit(a, ua);
  Unit(b, ub);
  return Dot(ua, ub);
}

// Pulls a cosine just past +-1 back onto it; false (with "Overunity cosine")
// when it lies further out than the tolerance.
bool ClampCosine(double& c, double tolerance, const WCHAR* location) {
  if (std::fabs(c) > 1) {
    if (std::fabs(c) - 1 > tolerance) {
      Report(location, u"Overunity cosine");
      return false;
    }
    c = c > 0 ? 1.0 : -1.0;
  }
  return true;
}

// Needs a clamped cosine: std::acos gives NaN outside -1 to 1, and a NaN angle would slip through
// the callers' "greater than budget" tests.
double Degrees(double c) { return std::acos(c) * 180 / kPi; }

const double* Axis(const tagSZekIPPImageOrientation& o, int k) {
  return k == 0 ? o.m_adRow : k == 1 ? o.m_adColumn : o.m_adNormal;
}

const double* Axis(const SZek3DVersors& v, int k) { return k == 0 ? v.row : k == 1 ? v.column : v.normal; }

const tagSZekIPPImageOrientation* OrientationOf(const CZek3DImageInfo& info) {
  return ZekIPPRecord<tagSZekIPPImageOrientation>(info.GetIPPElement(EZekIPPTypeImageOrientation));
}

}  // namespace

CZek3DImageInfoBinSetOperation::~CZek3DImageInfoBinSetOperation() = default;

// `ready` carries a subclass's own precondition, such as having a predicate. A null input bin is
// reported at missingLevel and skipped, but false from `each` ends the walk at once, with the bins
// written so far still in the output. An empty input set succeeds.
bool CZek3DImageInfoBinSetOperation::ForEachInputBin(const WCHAR* location, bool ready, const WCHAR* missing,
                                                     int missingLevel,
                                                     const std::function<bool(const CZek3DImageInfoBin&)>& each) {
  if (!m_pInput || !m_pOutput || !ready) {
    Report(location, kUninitialized);
    return false;
  }
  for (UINT i = 0; i < m_pInput->GetSize(); ++i) {
    const CZek3DImageInfoBin* bin = m_pInput->GetImageInfoBinAt(i);
    if (!bin) {
      Report(location, missing, missingLevel);
      continue;
    }
    if (!each(*bin)) return false;
  }
  return true;
}
CZek3DBinFilterPredicate::~CZek3DBinFilterPredicate() = default;
CZek3DBinSortPredicate::~CZek3DBinSortPredicate() = default;

// ---- filters ----

CZek3DImageInfoBinSetFilter::CZek3DImageInfoBinSetFilter(std::unique_ptr<CZek3DBinFilterPredicate> predicate)
    : m_pPredicate(std::move(predicate)) {}

CZek3DImageInfoBinSetFilter::~CZek3DImageInfoBinSetFilter() = default;

bool CZek3DImageInfoBinSetFilter::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetFilter::Execute";
  // The bin is copied to the output first and thinned there, so the input keeps its slices. A copy
  // that loses its last slice stays behind as an empty bin for CZek3DImageInfoBinSetFilterEmptyBin
  // to drop.
  return ForEachInputBin(kLocation, m_pPredicate != nullptr, u"Null input bin", eWrotheError,
                         [&](const CZek3DImageInfoBin& bin) {
                           CZek3DImageInfoBin* copy = m_pOutput->AddExistingBin(&bin);
                           if (!copy) {
                             Report(kLocation, u"Null output bin");
                             return false;
                           }
                           copy->Images().remove_if(CZek3DBinFilterPredicateAdapter(*m_pPredicate));
                           return true;
                         });
}

bool CZek3DImageInfoBinSetFilterMissingIPPElement::CZek3DBinFilterMissingIPPElementPredicate::operator()(
    const CZek3DImageInfo& info) {
  const CZekIPPElement* element = info.GetIPPElement(m_eType);
  if (!element) return true;
  // A calibration without a record, or with the value 0, counts as missing. For other types the
  // presence of the element decides, whatever its record.
  if (m_eType == EZekIPPTypeCalibration) {
    const auto* calibration = ZekIPPRecord<INT>(element);
    return !calibration || *calibration == 0;
  }
  return false;
}

CZek3DImageInfoBinSetFilterMissingIPPElement::CZek3DImageInfoBinSetFilterMissingIPPElement(
    tagEZekIPPElementType type)
    : CZek3DImageInfoBinSetFilter(std::make_unique<CZek3DBinFilterMissingIPPElementPredicate>(type)) {}

// For unit axes the dot product is the cosine between row and column, 0 when they are
// perpendicular. Row (1, 0, 0) with column (0.002, 1, 0) gives 0.002: removed at a tolerance of
// 0.001, kept at 0.01.
bool CZek3DImageInfoBinSetFilterSkewedImages::CZek3DImageInfoBinSetFilterSkewedImagesPredicate::operator()(
    const CZek3DImageInfo& info) {
  const tagSZekIPPImageOrientation* o = OrientationOf(info);
  // Slices without an orientation go too; the orientation partition would fail on one that starts
  // a run.
  if (!o) return true;
  // Written so that a NaN counts as skewed.
  return !(std::fabs(Dot(o->m_adRow, o->m_adColumn)) <= m_dTolerance);
}

// The sign is dropped, so -0.01 works as 0.01; a negative limit would remove every slice.
CZek3DImageInfoBinSetFilterSkewedImages::CZek3DImageInfoBinSetFilterSkewedImages(double tolerance)
    : CZek3DImageInfoBinSetFilter(
          std::make_unique<CZek3DImageInfoBinSetFilterSkewedImagesPredicate>(std::fabs(tolerance))) {}

// Bins of one slice are dropped along with empty ones, since a volume needs a step between two
// slices.
bool CZek3DImageInfoBinSetFilterEmptyBin::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetFilterEmptyBin::Execute";
  return ForEachInputBin(kLocation, true, u"Null input bin", eWrotheError, [&](const CZek3DImageInfoBin& bin) {
    if (bin.GetSize() >= 2 && !m_pOutput->AddExistingBin(&bin)) {
      Report(kLocation, u"Null output bin");
      return false;
    }
    return true;
  });
}

// ---- element partition ----

bool CZek3DImageInfoBinSetIPPElementPartition::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetIPPElementPartition::Execute";
  return ForEachInputBin(kLocation, true, kCorruptedBinSet, eWrotheWarning, [&](const CZek3DImageInfoBin& bin) {
    // An empty bin fails the whole operation, so a filter that can empty bins needs an empty-bin
    // filter between it and this partition.
    if (bin.GetSize() == 0) {
      Report(kLocation, u"Corrupted input bin");
      return false;
    }
    // A partial set per input bin keeps the look-ups inside that bin. Searching m_pOutput instead
    // could join slices that an earlier partition had separated but that share this value.
    CZek3DImageInfoBinSet partial;
    for (const CZek3DImageInfo& info : bin.Images()) {
      if (!InsertImageInfo(&bin, &info, &partial)) return false;
    }
    // The partial set is thrown away next, so its bins move instead of being copied.
    if (!m_pOutput->AppendBinSet(std::move(partial))) {
      Report(kLocation, u"Unable to add partition partial result");
      return false;
    }
    return true;
  });
}

bool CZek3DImageInfoBinSetIPPElementPartition::InsertImageInfo(const CZek3DImageInfoBin* bin,
                                                               const CZek3DImageInfo* info,
                                                               CZek3DImageInfoBinSet* target) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetIPPElementPartition::InsertImageInfo";
  if (!bin || !info || !target) {
    Report(kLocation, u"Invalid parameters");
    return false;
  }
  const CZekIPPElement* value = info->GetIPPElement(m_eType);
  // Values match by key equality, not byte for byte: image records that differ just in the frame
  // number share a bin. A missing element is never a key, so a slice without it gets a bin of its
  // own.
  if (CZek3DImageInfoBin* found = target->FindBinByKey(value)) return found->AddImageInfo(info, EZekIPPTypeAll);
  // The new bin inherits the keys of the source bin but none of its slices; this partition's value
  // joins them with the first slice below.
  CZek3DImageInfoBin* fresh = target->AddEmptyBin(bin);
  if (!fresh) {
    Report(kLocation, u"Unable to retrieve insertion bin");
    return false;
  }
  return fresh->AddImageInfo(info, m_eType);
}

// ---- orientation partition ----

CZek3DBinSliceNotParallelPredicate::CZek3DBinSliceNotParallelPredicate(const SZek3DVersors& reference,
                                                                       double angleTolerance,
                                                                       double overunityTolerance)
    : m_Reference(reference), m_dOverunity(overunityTolerance) {
  for (double& budget : m_adBudget) budget = angleTolerance;
}

// True ends the run. Angles to the reference add up, so the tolerance limits their sum over the
// run: with 1 degree, a row turned by 0.4 leaves 0.6, and the next at 0.8 from the reference is
// refused. Each axis has its own budget.
bool CZek3DBinSliceNotParallelPredicate::operator()(const CZek3DImageInfo& info) {
  static const WCHAR* const kLocation = u"CZek3DBinSliceNotParallelPredicate::operator ()";
  const tagSZekIPPImageOrientation* o = OrientationOf(info);
  if (!o) return true;
  // Must come before the angles, as NaN would compare as within budget. A reference that is not
  // finite thus stays alone in its run.
  for (int k = 0; k < 3; ++k)
    if (!Finite(Axis(*o, k)) || !Finite(Axis(m_Reference, k))) return true;
  for (int k = 0; k < 3; ++k) {
    double c = UnitDot(Axis(*o, k), Axis(m_Reference, k));
    if (!ClampCosine(c, m_dOverunity, kLocation)) return true;
    double angle = Degrees(c);
    if (angle > m_adBudget[k]) return true;
    m_adBudget[k] -= angle;
  }
  return false;
}

bool CZek3DImageInfoBinSetOrientationPartition::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetOrientationPartition::Execute";
  return ForEachInputBin(kLocation, true, kCorruptedBinSet, eWrotheWarning, [&](const CZek3DImageInfoBin& bin) {
    if (bin.GetSize() >= 2 && !PartitionBin(&bin)) {
      Report(kLocation, u"Unable partition bin");
      return false;
    }
    return true;
  });
}

bool CZek3DImageInfoBinSetOrientationPartition::GetImageVersors(const CZek3DImageInfo& info, SZek3DVersors& versors) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetOrientationPartition::GetImageVersors";
  const CZekIPPElement* element = info.GetIPPElement(EZekIPPTypeImageOrientation);
  if (!element) {
    Report(kLocation, u"Invalid parameters");
    return false;
  }
  const auto* o = ZekIPPRecord<tagSZekIPPImageOrientation>(element);
  if (!o) {
    Report(kLocation, u"Invalid orientation info from parameters");
    return false;
  }
  Unit(o->m_adRow, versors.row);
  Unit(o->m_adColumn, versors.column);
  Unit(o->m_adNormal, versors.normal);
  return true;
}

// Cuts the bin into runs of consecutive slices and does not gather equal orientations from further
// on: P, P, Q, P gives three runs. A run may be a single slice.
bool CZek3DImageInfoBinSetOrientationPartition::PartitionBin(const CZek3DImageInfoBin* bin) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetOrientationPartition::PartitionBin";
  auto it = bin->Images().begin();
  const auto end = bin->Images().end();
  while (it != end) {
    SZek3DVersors reference;
    if (!GetImageVersors(*it, reference)) {
      Report(kLocation, u"Unable to get reference orientation");
      return false;
    }
    CZek3DImageInfoBin* run = m_pOutput->AddEmptyBin(bin);
    if (!run) {
      Report(kLocation, u"Unable to add empty bin");
      return false;
    }
    run->AddImageInfo(&*it, EZekIPPTypeAll);
    // Built anew for each run, so that it starts with full budgets and its own reference.
    CZek3DBinSliceNotParallelPredicate notParallel(reference, m_dAngleTolerance, m_dOverunityTolerance);
    // When the predicate ends the run, `it` stays on the slice that broke it, and that slice
    // becomes the next reference. The end test comes first because the predicate reads *it.
    for (++it; it != end && !notParallel(*it); ++it) run->AddImageInfo(&*it, EZekIPPTypeAll);
  }
  return true;
}

// ---- slice-origin partition ----

CZek3DBinSliceOriginDiffPredicate::CZek3DBinSliceOriginDiffPredicate(
    const double* referenceStep, const tagSZekIPPImageOrientation& orientation, double lengthTolerance,
    double angleTolerance, bool bAcceptGantryTilt, double gantryTolerance, double overunityTolerance)
    : m_dLengthBudget(lengthTolerance),
      m_dAngleBudget(angleTolerance),
      m_bAcceptGantryTilt(bAcceptGantryTilt),
      m_dGantryTolerance(gantryTolerance),
      m_dOverunity(overunityTolerance) {
  for (int i = 0; i < 3; ++i) m_adReference[i] = referenceStep[i];
  Unit(orientation.m_adNormal, m_adNormal);
}

// Compares the step from a to its neighbour b with the first step of the run; true ends the run.
// On the first call both are the same step, so there it is the lean against the normal that
// matters.
bool CZek3DBinSliceOriginDiffPredicate::operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b) {
  static const WCHAR* const kLocation = u"CZek3DBinSliceOriginDiffPredicate::operator ()";
  const CZekIPPElement* ea = a.GetIPPElement(EZekIPPTypeImagePosition);
  const CZekIPPElement* eb = b.GetIPPElement(EZekIPPTypeImagePosition);
  if (!ea) return eb != nullptr;
  if (!eb) return false;
  const auto* pa = ZekIPPRecord<tagSZekIPPImagePosition>(ea);
  const auto* pb = ZekIPPRecord<tagSZekIPPImagePosition>(eb);
  if (!pa || !pb) return false;
  const double step[3] = {pb->m_dX - pa->m_dX, pb->m_dY - pa->m_dY, pb->m_dZ - pa->m_dZ};
  if (!Finite(step) || !Finite(m_adReference) || !Finite(m_adNormal)) return true;

  double d = std::fabs(Length(step) - Length(m_adReference));
  // The differences add up over the run. With a reference of 1 and a tolerance of 0.1, a step of
  // 1.04 leaves 0.06, so a later step of 1.07 ends the run.
  if (d > m_dLengthBudget) return true;
  m_dLengthBudget -= d;

  double c = UnitDot(step, m_adReference);
  if (!ClampCosine(c, m_dOverunity, kLocation)) return true;
  double angle = Degrees(c);
  if (angle > m_dAngleBudget) return true;
  m_dAngleBudget -= angle;

  double unitStep[3];
  Unit(step, unitStep);
  // The absolute value lets a stack advance along the normal or against it.
  double e = std::fabs(Dot(unitStep, m_adNormal));
  if (!ClampCosine(e, m_dOverunity, kLocation)) return true;
  double lean = Degrees(e);  // 0 to 90 degrees away from the normal
  // With tilt accepted, the tolerance is the least angle between step and slice plane; without it,
  // the greatest between step and normal. A step of (0, 0.5, 1) with the normal along z leans 26.6
  // degrees: at a tolerance of 10 it passes here, as 90 - 26.6 = 63.4, and fails below. A step in
  // the slice plane leans 90 and ends the run either way.
  if (m_bAcceptGantryTilt) return std::fabs(m_dGantryTolerance) > 90 - lean;
  return lean > std::fabs(m_dGantryTolerance);
}

bool CZek3DImageInfoBinSetSliceOriginDiffPartition::GetImagePositionDifference(const CZek3DImageInfo& a,
                                                                                const CZek3DImageInfo& b,
                                                                                double* step) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetSliceOriginDiffPartition::GetImagePositionDifference";
  const CZekIPPElement* ea = a.GetIPPElement(EZekIPPTypeImagePosition);
  const CZekIPPElement* eb = b.GetIPPElement(EZekIPPTypeImagePosition);
  if (!ea || !eb) {
    Report(kLocation, u"Invalid parameters");
    return false;
  }
  const auto* pa = ZekIPPRecord<tagSZekIPPImagePosition>(ea);
  const auto* pb = ZekIPPRecord<tagSZekIPPImagePosition>(eb);
  if (!pa || !pb) {
    Report(kLocation, u"Invalid positions from parameters");
    return false;
  }
  step[0] = pb->m_dX - pa->m_dX;
  step[1] = pb->m_dY - pa->m_dY;
  step[2] = pb->m_dZ - pa->m_dZ;
  return true;
}

bool CZek3DImageInfoBinSetSliceOriginDiffPartition::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetSliceOriginDiffPartition::Execute";
  return ForEachInputBin(kLocation, true, kCorruptedBinSet, eWrotheWarning, [&](const CZek3DImageInfoBin& bin) {
    // A bin of two has a single step and no other to compare it with, so it passes whole if that
    // step is finite and not zero. Smaller bins are dropped without a message.
    if (bin.GetSize() >= 3) {
      if (!PartitionBin(&bin)) {
        Report(kLocation, u"Unable partition bin");
        return false;
      }
    } else if (bin.GetSize() == 2) {
      double step[3];
      if (!GetImagePositionDifference(bin.Images().front(), bin.Images().back(), step)) {
        Report(kLocation, u"Unable to get reference vector");
        return false;
      }
      // A step that is not finite is no spacing: the pair is dropped too.
      if (Finite(step) && Length(step) != 0 && !m_pOutput->AddExistingBin(&bin)) {
        Report(kLocation, u"Unable to add partition partial result");
        return false;
      }
    }
    return true;
  });
}

// Cuts the slices, in their present order, into runs of even step length and direction, so any
// sorting has to come before this.
bool CZek3DImageInfoBinSetSliceOriginDiffPartition::PartitionBin(const CZek3DImageInfoBin* bin) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetSliceOriginDiffPartition::PartitionBin";
  std::vector<const CZek3DImageInfo*> slices;
  slices.reserve(bin->GetSize());
  for (const CZek3DImageInfo& info : bin->Images()) slices.push_back(&info);
  const std::size_t n = slices.size();
  std::size_t current = 0;
  bool firstRun = true;
  for (;;) {
    // Skip slices that sit on their successor's origin.
    double reference[3];
    for (;;) {
      if (current + 1 >= n) return true;
      if (!GetImagePositionDifference(*slices[current], *slices[current + 1], reference)) {
        Report(kLocation, u"Unable to get reference vector");
        return false;
      }
      // A NaN length differs from 0 as well and leaves the loop; the predicate then rejects the
      // step, and the slice stays alone in its run.
      if (Length(reference) != 0) break;
      // Only duplicates ahead of the first run are reported. Positions 0, 0, 1, 2 drop slice 0
      // with this warning and make one run of the other three.
      if (firstRun) {
        Report(kLocation, u"Interslice distance 0 or less then tolerance. Skipping image.", eWrotheWarning);
      }
      ++current;
    }
    const CZekIPPElement* orientationElement = slices[current]->GetIPPElement(EZekIPPTypeImageOrientation);
    if (!orientationElement) {
      Report(kLocation, u"Missing image orientation");
      return false;
    }
    const auto* orientation = ZekIPPRecord<tagSZekIPPImageOrientation>(orientationElement);
    if (!orientation) {
      Report(kLocation, u"Invalid orientation info");
      return false;
    }
    CZek3DImageInfoBin* run = m_pOutput->AddEmptyBin(bin);
    if (!run) {
      Report(kLocation, u"Unable to add empty bin");
      return false;
    }
    CZek3DBinSliceOriginDiffPredicate breaksRun(reference, *orientation, m_dLengthTolerance, m_dAngleTolerance,
                                                m_bAcceptGantryTilt, m_dGantryTolerance, m_dOverunityTolerance);
    run->AddImageInfo(slices[current], EZekIPPTypeAll);
    // Steps are taken between neighbours, not from the start of the run. For 0, 1, 1, 2 and a
    // small tolerance, the zero step ends the run {0, 1}, and slices 2 and 3 form the next.
    while (current + 1 < n && !breaksRun(*slices[current], *slices[current + 1])) {
      ++current;
      run->AddImageInfo(slices[current], EZekIPPTypeAll);
    }
    if (current + 1 >= n) return true;
    // The next run starts at the slice that broke this one; alone at the end
    // it is dropped.
    ++current;
    if (current + 1 >= n) return true;
    firstRun = false;
  }
}

// ---- sorts ----

CZek3DImageInfoBinSetSort::CZek3DImageInfoBinSetSort(std::unique_ptr<CZek3DBinSortPredicate> predicate)
    : m_pPredicate(std::move(predicate)) {}

CZek3DImageInfoBinSetSort::~CZek3DImageInfoBinSetSort() = default;

bool CZek3DImageInfoBinSetSort::Execute() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoBinSetSort::Execute";
  return ForEachInputBin(kLocation, m_pPredicate != nullptr, kCorruptedBinSet, eWrotheWarning,
                         [&](const CZek3DImageInfoBin& bin) {
                           CZek3DImageInfoBin* copy = m_pOutput->AddExistingBin(&bin);
                           if (!copy) {
                             Report(kLocation, u"Unable to add partition partial result");
                             return false;
                           }
                           // Slices for which the predicate is false both ways are ties and keep
                           // their input order.
                           copy->Images().sort(CZek3DBinSortPredicateAdapter(*m_pPredicate));  // stable
                           return true;
                         });
}

bool CZek3DBinSortByIPPElementPredicate::operator()(const CZek3DImageInfo& a, const CZek3DImageInfo& b) {
  static const WCHAR* const kLocation = u"CZek3DBinSortByIPPElementPredicate::operator ()";
  const CZekIPPElement* ea = a.GetIPPElement(m_eType);
  const CZekIPPElement* eb = b.GetIPPElement(m_eType);
  if (!ea || !eb) {
    Report(kLocation, u"Invalid parameters");
    // This holds for ascending and descending sorts alike; two slices without the element are a
    // tie.
    return !ea && eb;  // slices without the element go first
  }
  if (m_eType == EZekIPPTypeImageNumber) {
    const auto* na = ZekIPPRecord<tagSZekIPPImageNumber>(ea);
    const auto* nb = ZekIPPRecord<tagSZekIPPImageNumber>(eb);
    if (!na || !nb) {
      Report(kLocation, u"Invalid image number structures");
      return false;
    }
    int x, y;
    if (m_nSortType == 1) {
      x = na->m_nImageNumber, y = nb->m_nImageNumber;
    } else if (m_nSortType == 2) {
      x = na->m_nAcquisitionNumber, y = nb->m_nAcquisitionNumber;
    } else {
      // Any other sort type makes each pair a tie, so nothing moves.
      return false;
    }
    return m_bAscending ? x < y : x > y;
  }
  if (m_eType == EZekIPPTypeImagePosition) {
    const auto* pa = ZekIPPRecord<tagSZekIPPImagePosition>(ea);
    const auto* pb = ZekIPPRecord<tagSZekIPPImagePosition>(eb);
    if (!pa || !pb) {
      Report(kLocation, u"Invalid position structures");
      return false;
    }
    const double xa[3] = {pa->m_dX, pa->m_dY, pa->m_dZ};
    const double xb[3] = {pb->m_dX, pb->m_dY, pb->m_dZ};
    // The first coordinate that differs decides: ascending, (0, 5, 0) comes before (1, 0, 0)
    // without a look at y.
    for (int i = 0; i < 3; ++i) {
      if (xa[i] != xb[i]) return m_bAscending ? xa[i] < xb[i] : xa[i] > xb[i];
    }
    return false;
  }
  return false;
}

CZek3DImageInfoBinSetSortByIPPElement::CZek3DImageInfoBinSetSortByIPPElement(tagEZekIPPElementType type, int sortType,
                                                                             bool bAscending)
    : CZek3DImageInfoBinSetSort(std::make_unique<CZek3DBinSortByIPPElementPredicate>(type, sortType, bAscending)) {}
