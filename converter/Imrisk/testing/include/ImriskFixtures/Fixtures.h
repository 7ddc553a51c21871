#pragma once
// Test and benchmark support: DICOM objects and image streams made on the fly
// with DCMTK.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class DcmFileFormat;

namespace zek::imrisk::testing {

struct DicomSpec {
  int rows = 64;
  int columns = 64;
  int bitsAllocated = 8;
  int bitsStored = 8;
  int samples = 1;
  int frames = 1;
  bool signedPixels = false;
  bool cine = false;
  int recordedLossyRatio = 0;  // 0: never lossy compressed
  std::string transferSyntax = "1.2.840.10008.1.2.1";
  std::string photometric;  // empty: MONOCHROME2 or RGB by the samples
  double windowCenter = 0;  // with a width above 0: a VOI window
  double windowWidth = 0;
  int iconRows = 0;         // above 0: an icon of iconRows x iconColumns
  int iconColumns = 0;
  int iconBitsAllocated = 8;  // 8 or 16, all bits stored
  int iconDeclaredRows = 0;     // above 0: the icon's Rows and Columns, whatever
  int iconDeclaredColumns = 0;  // its pixel data holds
  // Smooth values: a ramp from rampLow (first column) to rampHigh (last)
  // instead of the default pattern, when rampHigh > rampLow (below 0 for
  // signed pixels: two's complement in the stored bits).
  int rampLow = 0;
  int rampHigh = 0;
  bool rescale = false;  // with Rescale Slope and Intercept
  double rescaleSlope = 1;
  double rescaleIntercept = 0;
  std::string imageType;  // empty: none
  std::string pixelSpacing;  // empty: none
  // Written after the pixel data, so the pixel data keeps its own size:
  int declaredRows = 0;     // above 0: Rows
  int declaredColumns = 0;  // above 0: Columns
  int highBit = -1;         // 0 and above: High Bit (else bits stored - 1); values are
                            // stored in the bits that end there
  // PALETTE COLOR with 256-entry 16-bit tables whose data holds this many entries.
  int paletteDataEntries = 0;
};

// The pixel value MakeDicom stores at sample `index` of frame `frame`.
unsigned FixtureValue(const DicomSpec& spec, size_t index, int frame);

// A whole DICOM file (preamble, "DICM", meta, dataset) in memory.
std::vector<char> MakeDicom(const DicomSpec& spec);
// The first fragment of a compressed object's pixel data (e.g. a JPEG stream).
std::vector<char> FirstFragment(const std::vector<char>& dicom);
// The same encapsulated object with an empty offset table and every fragment
// split in two.
std::vector<char> SplitFragments(const std::vector<char>& dicom);
// The fragments `change` makes of fragment `index` (from 0) of an object's
// pixel data, into `parts`; false to give up.
using FragmentChange =
    std::function<bool(size_t index, const std::vector<uint8_t>& fragment, std::vector<std::vector<uint8_t>>& parts)>;
// The same encapsulated object with an empty offset table and each fragment
// replaced by what `change` makes of it (odd ones padded to even length);
// empty when the object is not encapsulated or `change` gives up.
std::vector<char> RebuildFragments(const std::vector<char>& dicom, const FragmentChange& change);
// A whole DICOM file in memory read into `file`; false when DCMTK refuses it.
bool ParseDicom(const std::vector<char>& dicom, DcmFileFormat& file);

struct DicomFacts {
  std::string transferSyntax;
  int rows = 0;
  int columns = 0;
  int frames = 0;
  std::string lossy;       // Lossy Image Compression
  std::string modality;
  std::string sopClass;
  int bitsStored = 0;
  int highBit = 0;
  int pixelRepresentation = 0;
  std::string rescaleIntercept;
  std::string rescaleSlope;
  std::string windowCenter;
  std::string imageType;
  std::vector<unsigned char> pixels;  // decompressed pixel bytes, all frames
};
// Reads a DICOM stream back (decompressing its pixels); false when unreadable.
bool ReadDicom(const std::vector<char>& dicom, DicomFacts& facts);

// What ZekIVConvertImage answered; the output only on success.
struct Result {
  int rc = -1;
  std::vector<char> output;
  std::string explanation;
};
Result Convert(const std::vector<char>& input, const std::string& command);

// Decodes a JPEG stream with the IJG codecs (8 bits per sample when `bits` is
// 8, else 16-bit samples in machine order); empty when it does not decode.
std::vector<unsigned char> DecodeJpeg(const std::vector<char>& jpeg, int bits, int rows, int columns, int samples);

// Decodes a JPEG 2000 codestream with OpenJPEG's own decoder (not ours): the
// first component's samples, row by row; empty when it does not decode.
std::vector<int> DecodeJ2k(const std::vector<char>& codestream);

}  // namespace zek::imrisk::testing
