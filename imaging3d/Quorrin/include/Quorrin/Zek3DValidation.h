#pragma once
// Splits one image information set into the subsets that can each be stacked
// into a volume: same frame of reference, calibration, image size and pixel
// layout, no skewed slices, parallel slices, evenly spaced origins along one
// direction, optionally sorted. The results point into the validated set, which
// must stay alive and unchanged while they are read.
#include <memory>
#include <vector>

#include <Quorrin/Zek3DImageInfoBinSetOperation.h>
#include <Zek3DValidationInfo.h>

// The most slices one validation takes; a larger set is refused with "Too
// many slices to validate at once". The viewer's call waits for the run, and
// every slice is copied into the bins of each operation.
inline constexpr UINT kZek3DMaxValidationSlices = 65536;

class QUORRIN_API CZek3DValidation {
 public:
  CZek3DValidation();
  explicit CZek3DValidation(const tagSZek3DValidationInfo& info);
  // Copies take the settings only; results and operations are their own.
  CZek3DValidation(const CZek3DValidation& other);
  CZek3DValidation& operator=(const CZek3DValidation& other);
  virtual ~CZek3DValidation();

  // Takes the settings; a skew tolerance of 0 becomes 0.001. Always true.
  virtual bool Initialize(tagSZek3DValidationInfo info);
  virtual bool Validate(const CZek3DImageInfoSet* set);
  // The number of result bins (0 before a run and after a failed one).
  virtual int GetOutputCollectionCount() const;
  // Clears `target` and fills it with result `index`'s slices.
  virtual bool GetOutputImageInfoSetAt(int index, CZek3DImageInfoSet* target) const;

  const tagSZek3DValidationInfo& GetInfo() const { return m_Info; }

 protected:
  bool InitializeInfoBinSets(const CZek3DImageInfoSet* set);
  bool InitializeOperationSequence();
  bool ExecuteOperationSequence();
  bool ExecuteOperation(CZek3DImageInfoBinSetOperation* operation);
  void ClearInputBinSetAndSwapWithOutputBinSet();

 private:
  // Whether every slice carries the image-number flag the sort type needs.
  bool SortNumbersPresent(bool& present) const;

  tagSZek3DValidationInfo m_Info;
  std::unique_ptr<CZek3DImageInfoBinSet> m_pInput;
  std::unique_ptr<CZek3DImageInfoBinSet> m_pOutput;
  std::vector<std::unique_ptr<CZek3DImageInfoBinSetOperation>> m_Operations;
};
