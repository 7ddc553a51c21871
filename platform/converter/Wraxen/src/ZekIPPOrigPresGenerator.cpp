/*
 * Turns the attributes of one DICOM image into a collection of typed records. Image and pixel info
 * are required, while calibration, thumbnail and pixel buffer go in only when the dataset has what
 * they need. Each record is filled on the stack and passed on as raw bytes. A unique_ptr holds the
 * collection until the end, so an early return frees it and leaves *out null.
 */
#include <Wraxen/ZekIPPOrigPresGenerator.h>

#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace {

template <class T>
bool Add(CZekIPPCollection& c, tagEZekIPPElementType type, const T& record) {
  CZekIPPElement e(type, &record, sizeof record);
  return c.AddElement(&e, false, false);
}

}  // namespace

bool CZekIPPOrigPresGenerator::GenerateOriginalPresentation(const CZekDSAttributeCollection* attributes,
                                                            CZekIPPCollection** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (attributes == nullptr) return false;
  DcmItem* d = attributes->GetDataset();
  Uint16 rows = 0, columns = 0, samples = 1, allocated = 0, stored = 0, high = 0, representation = 0, planar = 0;
  Sint32 frames = 1;
  d->findAndGetUint16(DCM_Rows, rows);
  d->findAndGetUint16(DCM_Columns, columns);
  if (rows == 0 || columns == 0) return false;
  // dcmdata's getters zero their output when the attribute is missing.
  if (d->findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
  d->findAndGetUint16(DCM_BitsAllocated, allocated);
  d->findAndGetUint16(DCM_BitsStored, stored);
  d->findAndGetUint16(DCM_HighBit, high);
  d->findAndGetUint16(DCM_PixelRepresentation, representation);
  d->findAndGetUint16(DCM_PlanarConfiguration, planar);
  if (d->findAndGetSint32(DCM_NumberOfFrames, frames).bad()) frames = 1;

  auto presentation = std::make_unique<CZekIPPCollection>(true);
  tagSZekIPPImageInfo info{};
  info.m_nRows = rows;
  info.m_nColumns = columns;
  // The record counts one higher than GetFrame, while the buffer further down takes the value as
  // it is: frame 0 becomes 1 here and stays 0 there.
  info.m_nFrameNumber = attributes->GetFrame() + 1;
  info.m_nNumberOfFrames = frames < 1 ? 1 : frames;
  // Filled by position, so this order has to match the struct's fields; bit values the dataset
  // lacks go in as 0.
  tagSZekIPPPixelInfo pixel{allocated, stored, high, representation, samples, planar};
  if (!Add(*presentation, EZekIPPTypeImageInfo, info) || !Add(*presentation, EZekIPPTypePixelInfo, pixel)) return false;

  // Pixel spacing is row spacing \ column spacing, in mm.
  Float64 rowSpacing = 0, columnSpacing = 0;
  // Both spacings must be present and above zero, which keeps the divisions off zero; otherwise
  // the element is left out and generation goes on.
  if (d->findAndGetFloat64(DCM_PixelSpacing, rowSpacing, 0).good() && d->findAndGetFloat64(DCM_PixelSpacing, columnSpacing, 1).good() &&
      rowSpacing > 0 && columnSpacing > 0) {
    tagSZekIPPCalibration calibration{};
    calibration.m_bCalibrated = 1;
    // X runs across the columns, so it takes the column spacing: 0.5\0.25 gives 4 pixels per mm in
    // X and 2 in Y.
    calibration.m_dPixelsPerMmX = 1 / columnSpacing;
    calibration.m_dPixelsPerMmY = 1 / rowSpacing;
    calibration.m_nCalibrationType = 1;
    if (!Add(*presentation, EZekIPPTypeCalibration, calibration)) return false;
  }

  DcmItem* icon = nullptr;
  if (d->findAndGetSequenceItem(DCM_IconImageSequence, icon, 0).good() && icon != nullptr) {
    Uint16 iconRows = 0, iconColumns = 0;
    icon->findAndGetUint16(DCM_Rows, iconRows);
    icon->findAndGetUint16(DCM_Columns, iconColumns);
    tagSZekIPPThumbnailInfo thumbnail{iconRows, iconColumns};
    CZekIPPElement e(EZekIPPTypeThumbnailInfo, &thumbnail, sizeof thumbnail);
    // This buffer stays all zero: of the icon, only its rows and columns are recorded.
    tagSZekIPPLoadableBuffer buffer{};
    e.AddSubElement(CZekIPPElement(EZekIPPTypeLoadableBuffer, &buffer, sizeof buffer));
    if (!presentation->AddElement(&e, false, false)) return false;
  }

  if (attributes->HasPixelData()) {
    // Offsets and counts beyond 32 bits cannot be described; the reader
    // refuses the negative values they become.
    tagSZekIPPLoadableBuffer buffer{};
    buffer.m_nTransferSyntax = attributes->GetTransferSyntax();
    buffer.m_bEncapsulated = attributes->IsEncapsulated() ? 1 : 0;
    buffer.m_nFrame = attributes->GetFrame();
    // A count of 3,000,000,000 is past 2,147,483,647 and is stored as -1 instead of wrapping in
    // the cast.
    buffer.m_nByteCount = attributes->GetPixelCount() > INT32_MAX ? -1 : static_cast<INT>(attributes->GetPixelCount());
    buffer.m_nOffset = attributes->GetPixelOffset() > INT32_MAX ? -1 : static_cast<INT>(attributes->GetPixelOffset());
    CZekIPPCollection buffers(true);
    if (!Add(buffers, EZekIPPTypeLoadableBuffer, buffer) || !presentation->AddCollection(&buffers)) return false;
  }
  *out = presentation.release();
  return true;
}
