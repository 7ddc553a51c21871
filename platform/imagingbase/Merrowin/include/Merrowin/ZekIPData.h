#pragma once
// Stand-in for the maker's image class: one image of 8- or 16-bit values, one or
// three samples per pixel, in one or more planes, each row followed by optional
// padding columns. The pixels and the image's state (calibration, units,
// inversion, value ranges) live in a reference-counted body: the plain copy
// constructor hands out a second handle on the same body (changes through one
// are seen through the other), the copy constructor with a rectangle makes new
// pixels and nothing else.
#include <cstddef>
#include <memory>

#include <windows.h>

enum tagEZekIPImageType : INT {
  UnknownImageType = 0,
  SignedByteMonochrome = 1,
  UnsignedByteMonochrome = 2,
  SignedWordMonochrome = 3,
  UnsignedWordMonochrome = 4,
  // Three 8-bit samples per pixel; odd types are signed.
  SignedByteColorRGB = 5,
  UnsignedByteColorRGB = 6,
  SignedByteColorBGR = 7,
  UnsignedByteColorBGR = 8,
};
typedef tagEZekIPImageType EZekIPImageType;

// How a new image gets its pixels. Zero everywhere gives zeroed, contiguous
// planes without padding.
struct tagSZekIPDataBuildInfo {
  INT m_bFill;            // non-zero: every value starts as m_nFillValue
  INT m_nFillValue;       // cut to the value width; -1 sets every bit
  BYTE** m_ppExternalData;  // one caller-owned plane per entry (rows contiguous,
                            // padded as below); null: the image allocates
  INT m_bAllocUsed;       // accepted for callers; allocation is the same either way
  INT m_nExtColumns;      // padding columns after every row
  INT m_nRowsPerBlock;    // rows per separately allocated block; 0: contiguous planes
  INT m_nUsedBits;        // significant bits per value; 0: all of them
};
typedef tagSZekIPDataBuildInfo SZekIPDataBuildInfo;

class CZekIPData {
 public:
  static constexpr int UNITS_NAME_LENGTH = 128;

  // A new image; with bAllocate false it has a layout but no pixels (good, not
  // valid). planes is 1 for interleaved samples, 3 for a colour image kept in
  // separate planes (one sample each).
  CZekIPData(tagEZekIPImageType type, int rows, int columns, int planes, tagSZekIPDataBuildInfo build,
             bool bAllocate);
  // Tags the constructor whose new pixels are not set first: for a writer that
  // writes every byte of every row (padding included) before anything reads
  // the image. Filled all the same when build.m_bFill says so.
  struct UnsetPixelsTag {
    explicit UnsetPixelsTag() = default;
  };
  static constexpr UnsetPixelsTag kUnsetPixels{};
  CZekIPData(tagEZekIPImageType type, int rows, int columns, int planes, tagSZekIPDataBuildInfo build, UnsetPixelsTag);
  // Tags the constructor that shares a body instead of copying it.
  struct ShareBodyTag {
    explicit ShareBodyTag() = default;
  };
  static constexpr ShareBodyTag kShareBody{};

  // An independent image the receiver owns: the same layout (padding, blocks),
  // its own copy of the pixels and of the state. Not good when the pixels
  // cannot be allocated.
  CZekIPData(const CZekIPData& other);
  // The same copy with its pixels in `storage` (`bytes` long; the caller's, to
  // outlive the copy) instead of pixels of its own. Not good when `other` is
  // not one plane of contiguous rows with pixels, or they need more bytes.
  CZekIPData(const CZekIPData& other, BYTE* storage, std::size_t bytes);
  // A second handle on the same pixels and state, for wrappers that hand out
  // the image they hold (a canvas, a controller's output).
  CZekIPData(const CZekIPData& other, ShareBodyTag);
  // New pixels copied from `other`, cropped to `rect` (left and top included,
  // right and bottom excluded) when given; the copy's state starts afresh.
  // bContiguous gives one contiguous plane even when `other` is kept in blocks.
  CZekIPData(const CZekIPData& other, const RECT* rect, bool bContiguous);
  CZekIPData& operator=(const CZekIPData&) = delete;
  virtual ~CZekIPData();

  bool IsGood() const;   // constructed without error
  bool IsValid() const;  // good and holding pixels
  bool HasBlocks() const;

  tagEZekIPImageType GetImageType() const;
  int GetRows() const;
  int GetColumns() const;
  int GetExtColumns() const;
  int GetPlanes() const;
  int GetSamplesPerPixel() const;
  int GetBytesPerValue() const;
  int GetUsedBits() const;
  bool HasBitPlanes() const;  // colour kept in separate planes
  // Bytes of a plane's pixels, its rows' padding included.
  std::size_t GetPlaneBytes() const;

  // Origin of a plane, rows following each other at (columns + padding) x
  // samples x bytes; null for a block image, a plane out of range or no pixels.
  BYTE* GetPlaneData(int plane) const;
  // Table of the plane's row pointers (valid for block images too), or null.
  BYTE* const* GetRowData(int plane) const;

  bool IsInverted() const;
  void InvertGrayLevels(bool bInverted);  // the state only; pixels are untouched

  // The range the type holds (limited to the used bits when asked).
  bool GetMaxValuesRange(double& dMin, double& dMax, bool bUsedBits) const;
  // The range values may take: the used bits' range until ComputeValuesRange
  // narrows it.
  bool GetValuesRange(double& dMin, double& dMax) const;
  // The smallest and largest value found by ComputeValuesRange; false before.
  bool GetUsedValuesRange(double& dMin, double& dMax) const;
  // Scans the pixels (inside `rect` when given); bSetValuesRange makes the
  // found range the values range too. False without pixels or for an empty area.
  bool ComputeValuesRange(const RECT* rect, bool bSetValuesRange);
  // Records the range of the whole image as its writer found it while writing
  // the pixels, with the same effect as ComputeValuesRange without a rectangle
  // and without a second pass. False without pixels or for an inverted range.
  bool SetUsedValuesRange(double dMin, double dMax, bool bSetValuesRange);

  // Pixel size as (x, y, type); type 0 is "not calibrated".
  void GetCalibrationInfo(double& dX, double& dY, int& nType) const;
  void SetCalibrationInfo(double dX, double dY, int nType);
  void GetCalibrationInfoLegacy(double& dX, double& dY, int& nType) const;
  void SetCalibrationInfoLegacy(double dX, double dY, int nType);

  bool HasUnits() const;
  // Copies the name (UNITS_NAME_LENGTH characters, terminated) and the
  // rescaling; false, outputs untouched, when the image has no units.
  bool GetUnits(WCHAR* szName, double& dSlope, double& dOffset) const;
  // A null name removes the units; the name is cut to 127 characters.
  bool SetUnits(const WCHAR* szName, double dSlope, double dOffset);

 private:
  struct Body;
  std::shared_ptr<Body> m_pBody;
};
