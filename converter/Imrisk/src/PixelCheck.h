#pragma once
// Checks made on DICOM input before any codec reads its pixels.

namespace zek::imrisk {

inline constexpr char kMalformedPixelData[] = "DICOM pixel data is malformed";

// False when the object's pixel data element is not pixel data (another VR
// read under its tag), or is RLE whose fragment headers point outside their
// fragments (or that does not hold one fragment per frame). Any other object,
// and one that does not parse, passes: the conversion steps report those
// themselves.
bool PixelDataWellFormed(const char* blob, int length);
bool PixelDataWellFormedInFile(const char* path);

}  // namespace zek::imrisk
