#pragma once
// The decoding chain's last steps, shared by the chain and RowResize.
#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Vesketh/ZekIPControllers.h>

namespace zek::imrisk {

// Activates the interaction controller on the initial presentation and takes
// the pipeline's output, cropped to its rectangle, as a new image. With
// `inputIsOurs` the output may share the input's pixels.
bool RenderInitialPresentation(CZekIPInteractionController& interaction, CZekIPPipelineController& pipeline,
                               const CZekIPPCollection* initial, bool inputIsOurs, CZekIPData** out, CZekIVReturnMessage& msg,
                               const char* method);

}  // namespace zek::imrisk
