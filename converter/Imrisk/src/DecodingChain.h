#pragma once
// The decoding chain's last steps, shared by the chain and RowResize.
#include <memory>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSAttributes.h>
#include <Vesketh/ZekIPControllers.h>

namespace zek::imrisk {

// Loaded bytes are forgotten (and freed where owned) on every path.
struct DiscardOnExit {
  CZekIPPCollection* presentation;
  ~DiscardOnExit() {
    if (presentation != nullptr) CZekDSAttributeGenerator::DiscardLoadableDataBuffers(presentation);
  }
};

// The normalised image of a presentation whose buffers are loaded.
bool NormalizeLoadedImage(CZekIPPCollection* presentation, CZekDSAttributeCollection* attributes,
                          std::unique_ptr<CZekIPData>& image, CZekIVReturnMessage& msg, const char* method);

// Preprocesses `image`; an image the preprocessor returns replaces it.
bool PreprocessNormalizedImage(CZekIPPCollection* presentation, CZekDSAttributeCollection* attributes,
                               std::unique_ptr<CZekIPData>& image, CZekIVReturnMessage& msg, const char* method);

// Activates the interaction controller on the initial presentation and takes
// the pipeline's output, cropped to its rectangle, as a new image. With
// `inputIsOurs` the output may share the input's pixels.
bool RenderInitialPresentation(CZekIPInteractionController& interaction, CZekIPPipelineController& pipeline,
                               const CZekIPPCollection* initial, bool inputIsOurs, CZekIPData** out, CZekIVReturnMessage& msg,
                               const char* method);

}  // namespace zek::imrisk
