#pragma once
// Recompression of an object already read: the steps of
// ConvertDicomBlobToDicomBlob after the import, so the entry point reads each
// input once.
#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>

namespace zek::imrisk {

// Into the options' output format (8 to 13); success with no output when the
// image already lost more than the asked ratio. The object is changed.
bool RecompressDicomObject(ZekDSMetaInfo* meta, ZekDSDicomObject* object, const CZekIVImageConverterOptions& options, char** out,
                           int* outLength, CZekIVReturnMessage& msg);

}  // namespace zek::imrisk
