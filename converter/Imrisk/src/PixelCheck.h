#pragma once
// Checks made on DICOM input before any codec reads its pixels.

namespace zek::imrisk {

inline constexpr char kMalformedRle[] = "Encapsulated RLE pixel data is malformed";

// False when the object's pixel data is RLE whose fragment headers point
// outside their fragments (or that does not hold one fragment per frame). Any
// other object, and one that does not parse, passes: the conversion steps
// report those themselves.
bool RlePixelDataWellFormed(const char* blob, int length);
bool RlePixelDataWellFormedInFile(const char* path);

}  // namespace zek::imrisk
