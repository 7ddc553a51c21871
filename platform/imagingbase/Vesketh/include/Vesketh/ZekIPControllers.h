#pragma once
// Stand-ins for the image controllers: a pipeline controller renders its
// input image into an output rectangle (resampled when the sizes differ); an
// interaction controller drives a pipeline from a presentation collection and
// renders when it is activated.
#include <memory>

#include <Merrowin/ZekIPData.h>
#include <Tandrell/ZekIPPElement.h>

struct tagSZekIPCBuildInfo {
  INT m_bLutFirst;
  INT m_nThreadPriorityBoost;
  INT m_bDefaultOutputRect;
  INT m_anReserved[5];
};

struct tagSZekIPRectD {
  double m_dLeft;
  double m_dTop;
  double m_dRight;
  double m_dBottom;
};

class CZekIPPipelineController {
 public:
  CZekIPPipelineController() = default;
  virtual ~CZekIPPipelineController() = default;

  bool Initialize(bool bShared, const tagSZekIPDataBuildInfo& build, const tagSZekIPCBuildInfo& info, bool bAllocate);
  // Keeps a handle on the image's pixels (no copy); false for an image
  // without pixels.
  bool SetInputImage(const CZekIPData* image);
  // The output size is right - left by bottom - top, whole pixels. Refused
  // before an input image, when empty, above 65535 either way or above
  // kMaxOutputBytes.
  bool SetOutputRect(const tagSZekIPRectD& rect);
  bool SetMappingMode(int nMode, bool bUpdate);
  bool SetProcessingMode(int nMode);
  // Makes the output image; the interaction controller calls it.
  bool Render();
  // The output image stays the controller's; null before Render.
  bool GetOutputImage(const CZekIPData** ppImage) const;
  bool GetOutputRect(tagSZekIPRectD& rect, bool bImageCoordinates) const;
  // Ours: whether the output is a handle on the input image itself.
  bool IsOutputInput() const { return m_bOutputIsInput; }

  static constexpr unsigned long long kMaxOutputBytes = 512ull << 20;

 private:
  bool m_bInitialized = false;
  std::unique_ptr<CZekIPData> m_pInput;
  std::unique_ptr<CZekIPData> m_pOutput;
  bool m_bOutputIsInput = false;
  int m_nRows = 0;
  int m_nColumns = 0;
  int m_nMappingMode = 0;
  int m_nProcessingMode = 0;
};

struct tagSZekIPICConfig {
  double m_dZoomStep;
  double m_dPanStep;
  INT m_bEnabled;
  INT m_anReserved[5];
};

enum tagEZekIPICCommand : INT { eZekIPICDeactivate = 0, eZekIPICActivate = 1 };

class CZekIPInteractionController {
 public:
  CZekIPInteractionController() = default;
  virtual ~CZekIPInteractionController() = default;

  // The pipeline stays the caller's and must outlive this controller.
  bool Initialize(CZekIPPipelineController* pipeline, const tagSZekIPICConfig& config);
  // Activating renders the pipeline; it needs a presentation collection.
  bool UpdateState(tagEZekIPICCommand command);
  // The collection stays the caller's and must outlive this controller.
  bool SetPresentationCollection(const CZekIPPCollection* presentation);

 private:
  CZekIPPipelineController* m_pPipeline = nullptr;
  const CZekIPPCollection* m_pPresentation = nullptr;
  bool m_bActive = false;
};
