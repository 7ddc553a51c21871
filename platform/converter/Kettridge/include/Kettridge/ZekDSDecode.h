#pragma once
// Decoding a DICOM object's pixels into an image of the imaging base, on
// DCMTK: grey as modality values, colour and palettes as RGB.
#include <string>

#include <Kettridge/ZekDSAttributes.h>

// Decodes the frame of `attributes` from the bytes loaded for `buffer`: grey
// as modality values (MONOCHROME1 as an inverted image), colour and palettes
// as RGB. `error` says why on failure.
KETTRIDGE_API bool ZekDSDecodePixels(const CZekDSAttributeCollection& attributes, const tagSZekIPPLoadableBuffer& buffer,
                                     CZekIPData** out, std::string& error);
// The first item of the object's Icon Image Sequence as an image; false with
// an empty error when there is none.
KETTRIDGE_API bool ZekDSDecodeIcon(const CZekDSAttributeCollection& attributes, CZekIPData** out, std::string& error);
