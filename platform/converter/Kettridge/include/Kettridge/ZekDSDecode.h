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
// What a thumbnail of the file is made from, the file read once: the first
// item of its Icon Image Sequence when there is one (`icon` true), else its
// first frame. `error` empty on failure: the file could not be read.
KETTRIDGE_API bool ZekDSDecodeThumbnailSource(const char* file, bool& icon, ZekDSDecodedImage& out, std::string& error);
