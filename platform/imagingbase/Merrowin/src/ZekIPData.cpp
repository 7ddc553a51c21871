/*
 * Holds the pixels and state of an image in a body reached through a shared pointer, so several
 * handles can work on one image. Constructors first have the layout checked, then get pixels from
 * the heap or the caller, and mark the body good as their last step; a failure on the way leaves
 * an object that exists but reports itself as not good. Row pointers are the common access path:
 * filling, range scans and most copying go through them, so contiguous and block images need no
 * separate code. Ranges, units, inversion and calibration are kept beside the pixels and do not
 * alter them.
 */
#include <Merrowin/ZekIPData.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// Images larger than this are refused rather than attempted.
constexpr std::size_t kMaxImageBytes = std::size_t{1} << 34;

// Relies on the enum's numbering, where signed types are odd: 3 is signed words, 4 unsigned words.
// A new type has to keep that parity.
bool IsSignedType(tagEZekIPImageType type) { return (type % 2) == 1; }

int BytesPerValueOf(tagEZekIPImageType type) {
  return (type == SignedWordMonochrome || type == UnsignedWordMonochrome) ? 2 : 1;
}

}  // namespace

// State shared by the handles on one image. The layout fields are set by SetLayout, the pixel
// tables by Allocate; the rest is state that can change later without touching pixels.
struct CZekIPData::Body {
  tagEZekIPImageType type = UnknownImageType;
  int rows = 0, columns = 0, extColumns = 0, planes = 0, samples = 1, bytes = 1, usedBits = 0;
  int rowsPerBlock = 0;  // 0: contiguous planes
  bool good = false;
  bool hasPixels = false;

  // Owns heap pixels only. It stays empty when the caller supplies the planes, so destroying the
  // body leaves the caller's memory alone.
  std::vector<std::unique_ptr<BYTE[]>> storage;  // planes or blocks we own
  std::vector<BYTE*> planeOrigins;               // null entries for block images
  // Filled for contiguous, block and caller-owned images alike, which lets pixel loops ignore how
  // the memory is divided.
  std::vector<std::vector<BYTE*>> rowTables;     // per plane

  bool inverted = false;
  double calX = 0, calY = 0;
  int calType = 0;
  double legacyX = 0, legacyY = 0;
  int legacyType = 0;
  bool hasUnits = false;
  std::u16string unitsName;
  double unitsSlope = 1.0, unitsOffset = 0.0;
  bool valuesRangeSet = false;
  double valuesMin = 0, valuesMax = 0;
  bool usedRangeSet = false;
  double usedMin = 0, usedMax = 0;

  // Length of a stored row and the distance between neighbouring rows of one block or plane. With
  // 510 columns, 2 padding columns, one sample and 2 bytes it is 512 x 2 = 1024.
  std::size_t RowBytes() const {
    return (static_cast<std::size_t>(columns) + extColumns) * samples * bytes;
  }

  // Checks the layout; false leaves the body not good.
  bool SetLayout(tagEZekIPImageType t, int r, int c, int p, const tagSZekIPDataBuildInfo& build) {
    if (t < SignedByteMonochrome || t > UnsignedByteColorBGR) return false;
    if (r <= 0 || c <= 0 || p <= 0 || build.m_nExtColumns < 0 || build.m_nRowsPerBlock < 0) return false;
    // From here on a refusal leaves the fields already assigned, so the size getters can report a
    // layout whose image is not good.
    type = t;
    rows = r;
    columns = c;
    extColumns = build.m_nExtColumns;
    planes = p;
    bytes = BytesPerValueOf(t);
    // A colour image in one plane interleaves three samples per pixel; spread over three planes,
    // each plane holds one.
    samples = (t >= SignedByteColorRGB) ? (p == 1 ? 3 : 1) : 1;
    if (t >= SignedByteColorRGB && p != 1 && p != 3) return false;
    if (t < SignedByteColorRGB && p != 1) return false;
    // Zero or less means the full width, and larger requests are cut to it: for 16-bit values 12
    // stays 12 and 20 becomes 16.
    usedBits = build.m_nUsedBits > 0 ? std::min(build.m_nUsedBits, bytes * 8) : bytes * 8;
    // A block at least as tall as the image is the same as a contiguous plane and is stored as 0.
    // Later code can thus take a non-zero value to mean more than one block.
    rowsPerBlock = (build.m_nRowsPerBlock > 0 && build.m_nRowsPerBlock < r) ? build.m_nRowsPerBlock : 0;
    std::size_t rowBytes = RowBytes();
    // Divides the limit instead of multiplying the sizes, so the product of row bytes, rows and
    // planes cannot overflow before it is compared.
    if (rowBytes == 0 || rowBytes > kMaxImageBytes / static_cast<std::size_t>(rows) / planes) return false;
    return true;
  }

  // bZero false: the caller writes every byte of every row (padding included).
  bool Allocate(BYTE** external, bool bZero = true) {
    // The nothrow form turns a failed pixel allocation into a null pointer, which becomes a false
    // return. The trailing parentheses are what zero the memory. Caller-owned planes do not pass
    // through here and keep their contents.
    auto block = [bZero](std::size_t n) { return bZero ? new (std::nothrow) BYTE[n]() : new (std::nothrow) BYTE[n]; };
    const std::size_t rowBytes = RowBytes();
    planeOrigins.assign(planes, nullptr);
    rowTables.assign(planes, std::vector<BYTE*>(rows));
    for (int p = 0; p < planes; ++p) {
      if (external) {
        if (!external[p]) return false;
        // Caller-owned planes are contiguous by contract, so a requested block height is dropped.
        rowsPerBlock = 0;
        planeOrigins[p] = external[p];
      } else if (rowsPerBlock == 0) {
        storage.emplace_back(block(rowBytes * rows));
        if (!storage.back()) return false;
        planeOrigins[p] = storage.back().get();
      }
      for (int r = 0; r < rows; ++r) {
        if (planeOrigins[p]) {
          rowTables[p][r] = planeOrigins[p] + rowBytes * r;
        } else {
          // Starts a new block at each multiple of the block height, and at row 0 of each plane.
          // Ten rows in blocks of 4 give blocks of 4, 4 and 2 rows; row 9 is then the second row
          // of the third block (9 % 4 = 1).
          if (r % rowsPerBlock == 0) {
            int blockRows = std::min(rowsPerBlock, rows - r);
            storage.emplace_back(block(rowBytes * blockRows));
            if (!storage.back()) return false;
          }
          // Depends on rows being visited in order: the last block stored is the one this row
          // belongs to.
          rowTables[p][r] = storage.back().get() + rowBytes * (r % rowsPerBlock);
        }
      }
    }
    // Set only once every row pointer is in place. After a failure it is still false, and the
    // plane and row accessors return null instead of exposing half-filled tables.
    hasPixels = true;
    return true;
  }

  // Writes padding columns as well as pixels. The value is cut to its low bits: 300 becomes 44 in
  // an 8-bit image.
  void Fill(int value) {
    const std::size_t valuesPerRow = (static_cast<std::size_t>(columns) + extColumns) * samples;
    for (auto& table : rowTables) {
      for (BYTE* row : table) {
        if (bytes == 1) {
          std::memset(row, value & 0xFF, valuesPerRow);
        } else {
          uint16_t v = static_cast<uint16_t>(value & 0xFFFF);
          // Copying bytes avoids assuming that a caller-owned row starts at an even address.
          for (std::size_t i = 0; i < valuesPerRow; ++i) std::memcpy(row + 2 * i, &v, 2);
        }
      }
    }
  }

  // Reads one value at its stored width and applies the type's sign: the 16-bit pattern 0xFFFF
  // gives -1 for signed words and 65535 for unsigned ones.
  double ValueAt(const BYTE* p) const {
    if (bytes == 1) return IsSignedType(type) ? static_cast<double>(static_cast<int8_t>(*p)) : *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return IsSignedType(type) ? static_cast<double>(static_cast<int16_t>(v)) : v;
  }

  // Needs a layout that was accepted, since the shift requires at least one bit; callers check
  // good first. Twelve used bits give -2048 to 2047 for signed values and 0 to 4095 for unsigned
  // ones.
  void MaxRange(double& lo, double& hi, bool limitToUsedBits) const {
    int bits = limitToUsedBits ? usedBits : bytes * 8;
    if (IsSignedType(type)) {
      hi = static_cast<double>((int64_t{1} << (bits - 1)) - 1);
      lo = -hi - 1;
    } else {
      lo = 0;
      hi = static_cast<double>((int64_t{1} << bits) - 1);
    }
  }

  // Everything but the layout and the pixels.
  void CopyStateFrom(const Body& src) {
    inverted = src.inverted;
    calX = src.calX, calY = src.calY, calType = src.calType;
    legacyX = src.legacyX, legacyY = src.legacyY, legacyType = src.legacyType;
    hasUnits = src.hasUnits;
    unitsName = src.unitsName;
    unitsSlope = src.unitsSlope, unitsOffset = src.unitsOffset;
    valuesRangeSet = src.valuesRangeSet;
    valuesMin = src.valuesMin, valuesMax = src.valuesMax;
    usedRangeSet = src.usedRangeSet;
    usedMin = src.usedMin, usedMax = src.usedMax;
  }

  // Clips rect (or the whole image) to the image; false when nothing is left.
  bool Area(const RECT* rect, int& left, int& top, int& right, int& bottom) const {
    left = 0, top = 0, right = columns, bottom = rows;
    if (rect) {
      // With 100 columns, a rectangle from -5 to 120 is clipped to 0 to 100. One lying wholly
      // outside, or with its edges swapped, ends with left not below right and counts as empty.
      left = std::max<LONG>(rect->left, 0);
      top = std::max<LONG>(rect->top, 0);
      right = std::min<LONG>(rect->right, columns);
      bottom = std::min<LONG>(rect->bottom, rows);
    }
    return left < right && top < bottom;
  }
};

CZekIPData::CZekIPData(tagEZekIPImageType type, int rows, int columns, int planes, tagSZekIPDataBuildInfo build,
                       bool bAllocate)
    : m_pBody(std::make_shared<Body>()) {
  Body& b = *m_pBody;
  if (!b.SetLayout(type, rows, columns, planes, build)) return;
  if (bAllocate) {
    if (!b.Allocate(build.m_ppExternalData)) {
      // Releases planes or blocks obtained before the one that failed.
      b.storage.clear();
      b.hasPixels = false;
      return;
    }
    // Filling needs the row tables, so it follows allocation; without allocation the fill request
    // has no effect.
    if (build.m_bFill) b.Fill(build.m_nFillValue);
  }
  b.good = true;
}

CZekIPData::CZekIPData(tagEZekIPImageType type, int rows, int columns, int planes, tagSZekIPDataBuildInfo build,
                       UnsetPixelsTag)
    : m_pBody(std::make_shared<Body>()) {
  Body& b = *m_pBody;
  if (!b.SetLayout(type, rows, columns, planes, build)) return;
  if (!b.Allocate(build.m_ppExternalData, false)) {
    b.storage.clear();
    b.hasPixels = false;
    return;
  }
  if (build.m_bFill) b.Fill(build.m_nFillValue);
  b.good = true;
}

CZekIPData::CZekIPData(const CZekIPData& other) : m_pBody(std::make_shared<Body>()) {
  const Body& src = *other.m_pBody;
  // Copying an image that is not good gives another that is not good. One with a layout but no
  // pixels copies as good, still without pixels.
  if (!src.good) return;
  tagSZekIPDataBuildInfo build{};
  // Passes on the already normalised layout but no external planes, so the copy owns its pixels
  // even when the source used the caller's.
  build.m_nExtColumns = src.extColumns;
  build.m_nRowsPerBlock = src.rowsPerBlock;
  build.m_nUsedBits = src.usedBits;
  Body& b = *m_pBody;
  if (!b.SetLayout(src.type, src.rows, src.columns, src.planes, build)) return;
  if (src.hasPixels) {
    // Not zeroed first: every row is copied whole just below.
    if (!b.Allocate(nullptr, false)) {
      b.storage.clear();
      b.hasPixels = false;
      return;
    }
    // Whole rows, padding included: the copy is the same image, not a crop.
    const std::size_t rowBytes = b.RowBytes();
    for (int p = 0; p < b.planes; ++p) {
      for (int r = 0; r < b.rows; ++r) std::memcpy(b.rowTables[p][r], src.rowTables[p][r], rowBytes);
    }
  }
  b.CopyStateFrom(src);
  b.good = true;
}

CZekIPData::CZekIPData(const CZekIPData& other, BYTE* storage, std::size_t bytes) : m_pBody(std::make_shared<Body>()) {
  const Body& src = *other.m_pBody;
  if (!src.good || !src.hasPixels || src.planes != 1 || src.rowsPerBlock != 0 || !storage) return;
  tagSZekIPDataBuildInfo build{};
  build.m_nExtColumns = src.extColumns;
  build.m_nUsedBits = src.usedBits;
  Body& b = *m_pBody;
  if (!b.SetLayout(src.type, src.rows, src.columns, src.planes, build)) return;
  const std::size_t planeBytes = b.RowBytes() * static_cast<std::size_t>(b.rows);
  // The size test comes first, so storage that is too small is never written. The single pointer
  // serves as a one-entry plane table, which works because only one-plane sources get this far.
  if (planeBytes > bytes || !b.Allocate(&storage, false)) {
    b.hasPixels = false;
    return;
  }
  std::memcpy(storage, src.planeOrigins[0], planeBytes);
  b.CopyStateFrom(src);
  b.good = true;
}

// Creates no new body: the image lives until its last handle is destroyed.
CZekIPData::CZekIPData(const CZekIPData& other, ShareBodyTag) : m_pBody(other.m_pBody) {}

CZekIPData::CZekIPData(const CZekIPData& other, const RECT* rect, bool bContiguous)
    : m_pBody(std::make_shared<Body>()) {
  const Body& src = *other.m_pBody;
  int left, top, right, bottom;
  // A missing rectangle selects the whole image, and one partly outside is clipped, so the result
  // can be smaller than requested.
  if (!src.good || !src.hasPixels || !src.Area(rect, left, top, right, bottom)) return;
  tagSZekIPDataBuildInfo build{};
  build.m_nExtColumns = src.extColumns;
  // The source's block height is measured against the cropped height: a crop of 50 rows from an
  // image with blocks of 64 becomes contiguous.
  build.m_nRowsPerBlock = bContiguous ? 0 : src.rowsPerBlock;
  build.m_nUsedBits = src.usedBits;
  Body& b = *m_pBody;
  // Not zeroed first: each row gets its pixels and then zero padding below.
  if (!b.SetLayout(src.type, bottom - top, right - left, src.planes, build) || !b.Allocate(nullptr, false)) {
    b.storage.clear();
    b.hasPixels = false;
    return;
  }
  const std::size_t pixelBytes = static_cast<std::size_t>(src.samples) * src.bytes;
  const std::size_t copyBytes = static_cast<std::size_t>(right - left) * pixelBytes, rowBytes = b.RowBytes();
  for (int p = 0; p < b.planes; ++p) {
    for (int r = top; r < bottom; ++r) {
      BYTE* row = b.rowTables[p][r - top];
      // The column offset counts whole pixels: starting at column 10 of interleaved 8-bit colour
      // skips 10 x 3 = 30 bytes.
      std::memcpy(row, src.rowTables[p][r] + left * pixelBytes, copyBytes);
      // Source bytes after the crop's right edge may be real pixels, so the padding is cleared
      // instead of copied.
      std::memset(row + copyBytes, 0, rowBytes - copyBytes);
    }
  }
  // The values keep their meaning in a part of the image.
  b.hasUnits = src.hasUnits;
  b.unitsName = src.unitsName;
  b.unitsSlope = src.unitsSlope, b.unitsOffset = src.unitsOffset;
  b.good = true;
}

CZekIPData::~CZekIPData() = default;

bool CZekIPData::IsGood() const { return m_pBody->good; }
bool CZekIPData::IsValid() const { return m_pBody->good && m_pBody->hasPixels; }
bool CZekIPData::HasBlocks() const { return m_pBody->hasPixels && m_pBody->rowsPerBlock > 0; }
tagEZekIPImageType CZekIPData::GetImageType() const { return m_pBody->type; }
int CZekIPData::GetRows() const { return m_pBody->rows; }
int CZekIPData::GetColumns() const { return m_pBody->columns; }
int CZekIPData::GetExtColumns() const { return m_pBody->extColumns; }
int CZekIPData::GetPlanes() const { return m_pBody->planes; }
int CZekIPData::GetSamplesPerPixel() const { return m_pBody->samples; }
int CZekIPData::GetBytesPerValue() const { return m_pBody->bytes; }
int CZekIPData::GetUsedBits() const { return m_pBody->usedBits; }
// Computed from the layout alone, so it also answers for block images and for images without
// pixels.
std::size_t CZekIPData::GetPlaneBytes() const { return m_pBody->RowBytes() * static_cast<std::size_t>(m_pBody->rows); }
bool CZekIPData::HasBitPlanes() const { return m_pBody->planes > 1; }

BYTE* CZekIPData::GetPlaneData(int plane) const {
  const Body& b = *m_pBody;
  if (!b.hasPixels || plane < 0 || plane >= b.planes) return nullptr;
  // The entry is null for a block image, whose rows have no single origin; such images must be
  // read through the row table.
  return b.planeOrigins[plane];
}

BYTE* const* CZekIPData::GetRowData(int plane) const {
  const Body& b = *m_pBody;
  if (!b.hasPixels || plane < 0 || plane >= b.planes) return nullptr;
  return b.rowTables[plane].data();
}

bool CZekIPData::IsInverted() const { return m_pBody->inverted; }
void CZekIPData::InvertGrayLevels(bool bInverted) { m_pBody->inverted = bInverted; }

bool CZekIPData::GetMaxValuesRange(double& dMin, double& dMax, bool bUsedBits) const {
  if (!m_pBody->good) return false;
  m_pBody->MaxRange(dMin, dMax, bUsedBits);
  return true;
}

bool CZekIPData::GetValuesRange(double& dMin, double& dMax) const {
  const Body& b = *m_pBody;
  if (!b.good) return false;
  if (b.valuesRangeSet) {
    dMin = b.valuesMin;
    dMax = b.valuesMax;
  } else {
    // Nothing recorded yet, so the range follows from the used bits and not from the full value
    // width.
    b.MaxRange(dMin, dMax, true);
  }
  return true;
}

bool CZekIPData::GetUsedValuesRange(double& dMin, double& dMax) const {
  if (!m_pBody->usedRangeSet) return false;
  dMin = m_pBody->usedMin;
  dMax = m_pBody->usedMax;
  return true;
}

// One range covers all samples and planes together. A scan limited to a rectangle replaces
// whatever used range was recorded before.
bool CZekIPData::ComputeValuesRange(const RECT* rect, bool bSetValuesRange) {
  Body& b = *m_pBody;
  int left, top, right, bottom;
  if (!IsValid() || !b.Area(rect, left, top, right, bottom)) return false;
  // Starting from an inverted infinite range lets the first value replace both ends. The area is
  // known not to be empty, so at least one value is read.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  // Limits count samples, not pixels: columns 2 to 4 of interleaved colour are samples 6 to 14.
  // Padding is left out because the right edge never passes the column count.
  const std::size_t first = static_cast<std::size_t>(left) * b.samples, last = static_cast<std::size_t>(right) * b.samples;
  for (int p = 0; p < b.planes; ++p) {
    for (int r = top; r < bottom; ++r) {
      const BYTE* row = b.rowTables[p][r];
      for (std::size_t i = first; i < last; ++i) {
        double v = b.ValueAt(row + i * b.bytes);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  }
  return SetUsedValuesRange(lo, hi, bSetValuesRange);
}

bool CZekIPData::SetUsedValuesRange(double dMin, double dMax, bool bSetValuesRange) {
  Body& b = *m_pBody;
  // Written as a negation so that a NaN at either end is refused as well; equal ends are accepted,
  // as for an image of one constant value.
  if (!IsValid() || !(dMin <= dMax)) return false;
  b.usedRangeSet = true;
  b.usedMin = dMin;
  b.usedMax = dMax;
  // Without this flag an earlier values range stays in force, and only the used range changes.
  if (bSetValuesRange) {
    b.valuesRangeSet = true;
    b.valuesMin = dMin;
    b.valuesMax = dMax;
  }
  return true;
}

void CZekIPData::GetCalibrationInfo(double& dX, double& dY, int& nType) const {
  dX = m_pBody->calX, dY = m_pBody->calY, nType = m_pBody->calType;
}
void CZekIPData::SetCalibrationInfo(double dX, double dY, int nType) {
  m_pBody->calX = dX, m_pBody->calY = dY, m_pBody->calType = nType;
}
void CZekIPData::GetCalibrationInfoLegacy(double& dX, double& dY, int& nType) const {
  dX = m_pBody->legacyX, dY = m_pBody->legacyY, nType = m_pBody->legacyType;
}
// The legacy calibration is stored separately: setting either one leaves the other as it was.
void CZekIPData::SetCalibrationInfoLegacy(double dX, double dY, int nType) {
  m_pBody->legacyX = dX, m_pBody->legacyY = dY, m_pBody->legacyType = nType;
}

bool CZekIPData::HasUnits() const { return m_pBody->hasUnits; }

// The caller's buffer must have room for the name and the terminator added here, up to
// UNITS_NAME_LENGTH characters.
bool CZekIPData::GetUnits(WCHAR* szName, double& dSlope, double& dOffset) const {
  const Body& b = *m_pBody;
  if (!b.hasUnits || !szName) return false;
  std::size_t n = std::min<std::size_t>(b.unitsName.size(), UNITS_NAME_LENGTH - 1);
  std::copy_n(b.unitsName.data(), n, szName);
  szName[n] = 0;
  dSlope = b.unitsSlope;
  dOffset = b.unitsOffset;
  return true;
}

bool CZekIPData::SetUnits(const WCHAR* szName, double dSlope, double dOffset) {
  Body& b = *m_pBody;
  // Presence depends on the pointer, not the text, so an empty name still counts as having units.
  b.hasUnits = szName != nullptr;
  b.unitsName.clear();
  if (szName) {
    for (int i = 0; i < UNITS_NAME_LENGTH - 1 && szName[i]; ++i) b.unitsName.push_back(szName[i]);
  }
  // Stored even when the units are removed, but GetUnits does not return them while hasUnits is
  // false.
  b.unitsSlope = dSlope;
  b.unitsOffset = dOffset;
  return true;
}
