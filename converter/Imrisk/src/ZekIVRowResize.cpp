// Resizing an image to a row count through the image controllers, as the
// decoding chain renders its initial presentation.
#include <memory>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Tandrell/ZekIPPElement.h>

#include "DecodingChain.h"
#include "Report.h"

using namespace zek::imrisk;

bool CZekIVImageConverterEngine::RowResize(const CZekIPData* image, int rows, CZekIPData** out, CZekIVReturnMessage& msg) {
  const char* kMethod = "RowResize";
  if (out == nullptr) return false;
  CZekIVImageConverterOptions options;
  options.SetOutputRows(rows);
  CZekIPPipelineController* pc = nullptr;
  if (!BuildPipelineController(image, options, &pc)) return Fail(msg, kMethod, "Failed to create the pipeline controller");
  std::unique_ptr<CZekIPPipelineController> pipeline(pc);
  CZekIPInteractionController* ic = nullptr;
  if (!BuildInteractionController(pipeline.get(), &ic)) return Fail(msg, kMethod, "Failed to create interaction controller");
  std::unique_ptr<CZekIPInteractionController> interaction(ic);
  // The image alone: no VOI collection. Its window is of no use here.
  CZekIVReturnMessage ignored;
  CZekIPPCollection* i = nullptr;
  if (!GenerateInitialPresentationCollection(image, nullptr, options, &i, ignored))
    return Fail(msg, kMethod, "Failed to create presentation collection");
  std::unique_ptr<CZekIPPCollection> initial(i);
  return RenderInitialPresentation(*interaction, *pipeline, initial.get(), false, out, msg, kMethod);
}
