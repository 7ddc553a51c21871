#pragma once
// Decoding a DICOM image into an image of the imaging base, on DCMTK's image
// toolkit: modality values for grey, RGB for colour and palettes, the first
// window of the object when it has one.
#include <cstdint>
#include <functional>
#include <string>

#include <Kettridge/ZekDSDicomConverter.h>

class CZekIPData;

struct ZekDSDecodedImage {
  CZekIPData* pImage = nullptr;  // the receiver deletes it
  bool bHasWindow = false;
  double dCenter = 0;
  double dWidth = 0;
};

// Given the object's rows and columns, gives the output rows and columns, or
// false (with the caller's own report) to stop.
using ZekDSOutputSize = std::function<bool(int rows, int columns, int& outRows, int& outColumns)>;

// The first frame of a DICOM stream. `error` says why on failure; a refusal of
// `size` fails with an empty error.
KETTRIDGE_API bool ZekDSDecodeDicomImage(const uint8_t* blob, int length, const ZekDSOutputSize& size, ZekDSDecodedImage& out,
                                         std::string& error);
// The same from a file.
KETTRIDGE_API bool ZekDSDecodeDicomFile(const char* file, const ZekDSOutputSize& size, ZekDSDecodedImage& out,
                                        std::string& error);
// The first item of the file's Icon Image Sequence as an image, when there is
// one: true with `found` telling.
KETTRIDGE_API bool ZekDSGetIconImage(const char* file, bool& found, ZekDSDecodedImage& out, std::string& error);
