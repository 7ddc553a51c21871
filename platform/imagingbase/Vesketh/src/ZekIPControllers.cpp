/*
 * Renders an input image into an output of a requested size, and lets a second controller trigger
 * that rendering. The pipeline expects Initialize, then SetInputImage, then SetOutputRect, then
 * Render; a new input or rectangle drops the earlier output. The interaction controller borrows
 * both the pipeline and the presentation, and activation succeeds only if Render does.
 */
#include <Vesketh/ZekIPControllers.h>

#include <cmath>

#include "ZekIPResample.h"

bool CZekIPPipelineController::Initialize(bool, const tagSZekIPDataBuildInfo&, const tagSZekIPCBuildInfo&, bool) {
  m_bInitialized = true;
  return true;
}

bool CZekIPPipelineController::SetInputImage(const CZekIPData* image) {
  if (!m_bInitialized || image == nullptr || !image->IsValid()) return false;
  m_pInput = std::make_unique<CZekIPData>(*image, CZekIPData::kShareBody);
  m_pOutput.reset();
  m_bOutputIsInput = false;
  return true;
}

bool CZekIPPipelineController::SetOutputRect(const tagSZekIPRectD& rect) {
  if (!m_pInput) return false;
  // Only the extent counts, cut to whole pixels: edges 0.5 and 300.9 give a width of 300.
  const double width = std::trunc(rect.m_dRight - rect.m_dLeft), height = std::trunc(rect.m_dBottom - rect.m_dTop);
  // Written as a negated range so that NaN, which fails every comparison, is refused before the
  // casts below.
  if (!(width >= 1 && width <= 65535 && height >= 1 && height <= 65535)) return false;
  // Multiplied in 64 bits: 65535 x 65535 values of two bytes are 8589672450, more than 32 bits
  // hold.
  const unsigned long long bytes = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) *
                                   m_pInput->GetPlanes() * m_pInput->GetSamplesPerPixel() * m_pInput->GetBytesPerValue();
  if (bytes > kMaxOutputBytes) return false;
  m_nColumns = static_cast<int>(width);
  m_nRows = static_cast<int>(height);
  m_pOutput.reset();
  m_bOutputIsInput = false;
  return true;
}

bool CZekIPPipelineController::SetMappingMode(int nMode, bool) {
  if (!m_bInitialized) return false;
  m_nMappingMode = nMode;
  return true;
}

bool CZekIPPipelineController::SetProcessingMode(int nMode) {
  if (!m_bInitialized) return false;
  m_nProcessingMode = nMode;
  return true;
}

bool CZekIPPipelineController::Render() {
  if (!m_pInput || m_nRows < 1 || m_nColumns < 1) return false;
  // Equal sizes need no resampling, so the output shares the input's pixels.
  if (m_nRows == m_pInput->GetRows() && m_nColumns == m_pInput->GetColumns()) {
    m_pOutput = std::make_unique<CZekIPData>(*m_pInput, CZekIPData::kShareBody);
    m_bOutputIsInput = true;
    return true;
  }
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = m_pInput->GetUsedBits();
  auto output = std::make_unique<CZekIPData>(m_pInput->GetImageType(), m_nRows, m_nColumns, m_pInput->GetPlanes(), build, true);
  // Works on a local image, so a failure here or below leaves the previous output in place.
  if (!output->IsValid() || !zek::vesketh::Resample(*m_pInput, *output)) return false;
  output->InvertGrayLevels(m_pInput->IsInverted());
  // A zoom keeps what the values mean (a mapped slice's units).
  WCHAR units[CZekIPData::UNITS_NAME_LENGTH];
  double slope = 1, offset = 0;
  if (m_pInput->GetUnits(units, slope, offset) && !output->SetUnits(units, slope, offset)) return false;
  m_pOutput = std::move(output);
  m_bOutputIsInput = false;
  return true;
}

// The pointer handed out lasts until the next successful Render, SetInputImage or SetOutputRect,
// each of which releases the image.
bool CZekIPPipelineController::GetOutputImage(const CZekIPData** ppImage) const {
  if (ppImage == nullptr || !m_pOutput) return false;
  *ppImage = m_pOutput.get();
  return true;
}

bool CZekIPPipelineController::GetOutputRect(tagSZekIPRectD& rect, bool) const {
  if (!m_pOutput) return false;
  // The origin is always 0, 0: a rectangle set from 100 to 400 comes back as 0 to 300.
  rect = {0, 0, static_cast<double>(m_pOutput->GetColumns()), static_cast<double>(m_pOutput->GetRows())};
  return true;
}

bool CZekIPInteractionController::Initialize(CZekIPPipelineController* pipeline, const tagSZekIPICConfig&) {
  if (pipeline == nullptr) return false;
  m_pPipeline = pipeline;
  return true;
}

bool CZekIPInteractionController::UpdateState(tagEZekIPICCommand command) {
  if (m_pPipeline == nullptr) return false;
  if (command == eZekIPICDeactivate) {
    m_bActive = false;
    return true;
  }
  // Tested left to right, so nothing is rendered without a presentation. Activating while active
  // renders again.
  if (command != eZekIPICActivate || m_pPresentation == nullptr || !m_pPipeline->Render()) return false;
  m_bActive = true;
  return true;
}

bool CZekIPInteractionController::SetPresentationCollection(const CZekIPPCollection* presentation) {
  // The presentation cannot be swapped while active; deactivate first.
  if (m_pPipeline == nullptr || presentation == nullptr || m_bActive) return false;
  m_pPresentation = presentation;
  return true;
}
