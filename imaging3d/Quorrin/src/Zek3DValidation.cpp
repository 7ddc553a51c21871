/*
 * Finds the volumes in a set of slices by putting them all in one bin and passing that through a
 * fixed sequence of filters, partitions and an optional sort. Two bin sets take turns: each
 * operation reads m_pInput and writes m_pOutput, then the input is cleared and the two are
 * swapped. Validate builds the sets before the sequence, because the choice of sort looks at the
 * slices, and its last swap puts the volumes where the getters read them.
 */
#include <Quorrin/Zek3DValidation.h>

#include <utility>

#include <Wrothe/Wrothe.h>

namespace {

void Report(const WCHAR* location, const WCHAR* message) { g_ZekIPError.SetError(location, message, eWrotheError); }

// Settings given to the constructor or to Initialize pass through here. Just an exact 0 is
// replaced; a negative value stays, and the skew filter uses its magnitude.
tagSZek3DValidationInfo WithSkewRule(tagSZek3DValidationInfo info) {
  if (info.m_dImageOrientationSkewTolerance == 0) info.m_dImageOrientationSkewTolerance = 0.001;
  return info;
}

}  // namespace

CZek3DValidation::CZek3DValidation() : m_Info{} {}

CZek3DValidation::CZek3DValidation(const tagSZek3DValidationInfo& info) : m_Info(WithSkewRule(info)) {}

CZek3DValidation::CZek3DValidation(const CZek3DValidation& other) : m_Info(other.m_Info) {}

// Takes the settings alone; results of an earlier run stay in this object until its next Validate.
CZek3DValidation& CZek3DValidation::operator=(const CZek3DValidation& other) {
  m_Info = other.m_Info;
  return *this;
}

CZek3DValidation::~CZek3DValidation() = default;

bool CZek3DValidation::Initialize(tagSZek3DValidationInfo info) {
  m_Info = WithSkewRule(info);
  return true;
}

bool CZek3DValidation::Validate(const CZek3DImageInfoSet* set) {
  if (!InitializeInfoBinSets(set) || !InitializeOperationSequence() || !ExecuteOperationSequence()) {
    // A failed run leaves no partial result behind to be read as a volume.
    if (m_pOutput) m_pOutput->Clear(true);
    if (m_pInput) m_pInput->Clear(true);
    return false;
  }
  // The swap after the last operation left the result in m_pInput; this one moves it to m_pOutput
  // for the getters.
  std::swap(m_pInput, m_pOutput);
  return true;
}

int CZek3DValidation::GetOutputCollectionCount() const {
  return m_pOutput ? static_cast<int>(m_pOutput->GetSize()) : 0;
}

bool CZek3DValidation::GetOutputImageInfoSetAt(int index, CZek3DImageInfoSet* target) const {
  if (!target || index < 0 || index >= GetOutputCollectionCount()) return false;
  return CZek3DImageInfoSetBinAdaptor(target).Populate(m_pOutput->GetImageInfoBinAt(static_cast<UINT>(index)));
}

bool CZek3DValidation::InitializeInfoBinSets(const CZek3DImageInfoSet* set) {
  if (!set) {
    Report(u"CZek3DValidation::InitializeInfoBinSets", u"Invalid input set");
    return false;
  }
  if (set->GetNumberOfImageInfo() > kZek3DMaxValidationSlices) {
    Report(u"CZek3DValidation::InitializeInfoBinSets", u"Too many slices to validate at once");
    return false;
  }
  if (!m_pInput) m_pInput = std::make_unique<CZek3DImageInfoBinSet>();
  if (!m_pOutput) m_pOutput = std::make_unique<CZek3DImageInfoBinSet>();
  m_pInput->Clear(true);
  m_pOutput->Clear(true);
  // The bin of every slice goes in whole: its records move rather than copy.
  CZek3DImageInfoBin all(set);
  CZek3DImageInfoBin* input = m_pInput->AddEmptyBin(&all);
  if (!input) return false;
  // AddEmptyBin took over the keys but no slices; splicing relinks the list nodes and leaves `all`
  // empty.
  input->Images().splice(input->Images().end(), all.Images());
  return true;
}

// The return value tells whether the bins could be read; `present` tells whether each slice
// carries the number to sort by. This runs before any filter, so a slice that would be removed
// later still counts.
bool CZek3DValidation::SortNumbersPresent(bool& present) const {
  static const WCHAR* const kLocation = u"CZek3DValidation::InitializeOperationSequence";
  present = true;
  for (UINT i = 0; i < m_pInput->GetSize(); ++i) {
    const CZek3DImageInfoBin* bin = m_pInput->GetImageInfoBinAt(i);
    if (!bin) {
      Report(kLocation, u"Invalid input bin");
      return false;
    }
    for (const CZek3DImageInfo& info : bin->Images()) {
      const auto* number = ZekIPPRecord<tagSZekIPPImageNumber>(info.GetIPPElement(EZekIPPTypeImageNumber));
      bool flag = number && (m_Info.m_eSortType == eSortByImageNumber ? number->m_bImageNumberPresent
                                                                       : number->m_bAcquisitionNumberPresent);
      if (!flag) {
        present = false;
        return true;
      }
    }
  }
  return true;
}

bool CZek3DValidation::InitializeOperationSequence() {
  static const WCHAR* const kLocation = u"CZek3DValidation::InitializeOperationSequence";
  if (!m_pInput) {
    Report(kLocation, u"Invalid input set pointer");
    return false;
  }
  m_Operations.clear();
  m_Operations.reserve(30);
  const double skew = m_Info.m_dImageOrientationSkewTolerance;
  const double angle = m_Info.m_dVectorAngleAbsolutePrecisionTolerance;
  auto add = [this](CZek3DImageInfoBinSetOperation* op) { m_Operations.emplace_back(op); };

  add(new CZek3DImageInfoBinSetFilterMissingIPPElement(EZekIPPTypeFrameOfReference));
  // Also removes slices without an orientation, which the orientation and slice-origin partitions
  // treat as an error.
  add(new CZek3DImageInfoBinSetFilterSkewedImages(skew));
  add(new CZek3DImageInfoBinSetFilterMissingIPPElement(EZekIPPTypeCalibration));
  add(new CZek3DImageInfoBinSetFilterMissingIPPElement(EZekIPPTypeImagePosition));
  // Must stand between the filters and the element partition, which fails on an empty bin.
  add(new CZek3DImageInfoBinSetFilterEmptyBin);
  add(new CZek3DImageInfoBinSetIPPElementPartition(EZekIPPTypeFrameOfReference));
  add(new CZek3DImageInfoBinSetOrientationPartition(angle, skew));
  add(new CZek3DImageInfoBinSetIPPElementPartition(EZekIPPTypeCalibration));
  add(new CZek3DImageInfoBinSetFilterEmptyBin);
  add(new CZek3DImageInfoBinSetIPPElementPartition(EZekIPPTypeImageInfo));
  add(new CZek3DImageInfoBinSetIPPElementPartition(EZekIPPTypePixelInfo));
  add(new CZek3DImageInfoBinSetFilterEmptyBin);

  const bool ascending = m_Info.m_bSortAscending != 0;
  // Sorting precedes the slice-origin partition because that one compares neighbours: positions 5,
  // 1, 3 have steps -4 and 2, but sorted descending they are 5, 3, 1 with two steps of -2.
  switch (m_Info.m_eSortType) {
    case eSortByImagePosition:
      add(new CZek3DImageInfoBinSetSortByIPPElement(EZekIPPTypeImagePosition, m_Info.m_eSortType, ascending));
      break;
    case eSortByImageNumber:
    case eSortByImageAcquisitionNumber: {
      bool present = false;
      if (!SortNumbersPresent(present)) {
        m_Operations.clear();
        return false;
      }
      // One slice without its number cancels the sort, and the input order stands.
      if (present) add(new CZek3DImageInfoBinSetSortByIPPElement(EZekIPPTypeImageNumber, m_Info.m_eSortType, ascending));
      break;
    }
    default:
      break;
  }

  add(new CZek3DImageInfoBinSetSliceOriginDiffPartition(m_Info.m_dVectorModuleAbsolutePrecisionTolerance, angle,
                                                        m_Info.m_bAcceptGantryTilt != 0,
                                                        m_Info.m_dGantryTiltAnglePrecisionTolerance, skew));
  // Removes the single-slice runs that the slice-origin partition can leave.
  add(new CZek3DImageInfoBinSetFilterEmptyBin);

  for (const auto& op : m_Operations) {
    if (!op) {
      Report(kLocation, u"Null operation pointer in operation sequence");
      m_Operations.clear();
      return false;
    }
  }
  return true;
}

bool CZek3DValidation::ExecuteOperationSequence() {
  if (!m_pInput || !m_pOutput) return false;
  for (const auto& op : m_Operations) {
    if (!ExecuteOperation(op.get())) return false;
  }
  return true;
}

bool CZek3DValidation::ExecuteOperation(CZek3DImageInfoBinSetOperation* operation) {
  if (!operation || !m_pInput || !m_pOutput) {
    Report(u"CZek3DValidation::ExecuteOperation", u"Invalid parameters");
    return false;
  }
  // Set again for each operation, since the two sets change roles after every step.
  operation->SetInputBinSet(m_pInput.get());
  operation->SetOutputBinSet(m_pOutput.get());
  if (!operation->Execute()) return false;
  ClearInputBinSetAndSwapWithOutputBinSet();
  return true;
}

void CZek3DValidation::ClearInputBinSetAndSwapWithOutputBinSet() {
  // Clearing comes first: after the swap m_pInput holds the new result, and the emptied set is
  // ready to be written.
  m_pInput->Clear(true);
  std::swap(m_pInput, m_pOutput);
}
