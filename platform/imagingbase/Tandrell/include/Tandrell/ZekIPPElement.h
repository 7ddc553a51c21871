#pragma once
// Stand-in for the maker's presentation-parameter library: typed elements that
// each carry one record (a plain struct copied in by size), collections of
// elements, iterators over a collection by type, and the patient-orientation
// helper.
//
// An element's record is immutable once made: copies of an element share it,
// and Update gives the element a new record, so copying elements is cheap and
// every copy stays independent of its source.
#include <cstddef>
#include <memory>
#include <vector>

#include <windows.h>

enum tagEZekIPPElementType : INT {
  EZekIPPTypeAll = 0,  // iterators: every type
  EZekIPPTypeImageInfo = 1,
  EZekIPPTypeImageNumber = 2,
  EZekIPPTypeImageUnits = 3,
  EZekIPPTypePixelInfo = 4,
  EZekIPPTypeCalibration = 6,
  EZekIPPTypeLutGeneratorInfo = 19,
  EZekIPPTypeSizeInfo = 20,
  EZekIPPTypeGeometryInfo = 23,
  EZekIPPTypeFrameOfReference = 26,
  EZekIPPTypeImagePosition = 27,
  EZekIPPTypeImageOrientation = 28,
  EZekIPPTypePatientOrientation = 29,
  EZekIPPTypeModality = 35,
  EZekIPPTypeNormalizerOptions = 41,
  EZekIPPTypePreprocessorOptions = 43,
  EZekIPPTypeThumbnailInfo = 46,
  // Ours: the pixel data of a DICOM object, and the sub-elements of a LUT
  // generator element (index 0 range, 1 data, 2 shape) and of a size element.
  EZekIPPTypeLoadableBuffer = 47,
  EZekIPPTypeLutRangeInfo = 48,
  EZekIPPTypeLutData = 49,
  EZekIPPTypeLutShapeInfo = 50,
  EZekIPPTypeSizeCorrection = 51,
};
typedef tagEZekIPPElementType EZekIPPElementType;

// ---- records (layouts the imaging classes read and write) ----

// EZekIPPTypeImageInfo (1).
struct tagSZekIPPImageInfo {
  INT m_nImageType;
  INT m_nRows;
  INT m_nColumns;
  INT m_nFrameNumber;
  INT m_nNumberOfFrames;
  BYTE m_abReserved[92];
};
static_assert(sizeof(tagSZekIPPImageInfo) == 112);
static_assert(offsetof(tagSZekIPPImageInfo, m_nRows) == 4 && offsetof(tagSZekIPPImageInfo, m_nColumns) == 8);

// EZekIPPTypeImageNumber (2).
struct tagSZekIPPImageNumber {
  INT m_bImageNumberPresent;
  INT m_nImageNumber;
  INT m_bAcquisitionNumberPresent;
  INT m_nAcquisitionNumber;
};
static_assert(sizeof(tagSZekIPPImageNumber) == 16);

// EZekIPPTypePixelInfo (4). The planar configuration matters only with two or
// more samples per pixel.
struct tagSZekIPPPixelInfo {
  INT m_nBitsAllocated;
  INT m_nBitsStored;
  INT m_nHighBit;
  INT m_nPixelRepresentation;
  INT m_nSamplesPerPixel;
  INT m_nPlanarConfiguration;
};
static_assert(sizeof(tagSZekIPPPixelInfo) == 24);

// EZekIPPTypeCalibration (6): pixels per mm, and the legacy calibration.
struct tagSZekIPPCalibration {
  INT m_bCalibrated;  // 0: not calibrated
  double m_dPixelsPerMmX;
  double m_dPixelsPerMmY;
  double m_dReserved;
  INT m_nReserved;
  INT m_nCalibrationType;
  INT m_bLegacyCalibrated;
  double m_dLegacyPixelsPerMmX;
  double m_dLegacyPixelsPerMmY;
  INT m_nLegacyCalibrationType;
};
static_assert(sizeof(tagSZekIPPCalibration) == 72);
static_assert(offsetof(tagSZekIPPCalibration, m_dPixelsPerMmX) == 8 &&
              offsetof(tagSZekIPPCalibration, m_dPixelsPerMmY) == 16 &&
              offsetof(tagSZekIPPCalibration, m_nCalibrationType) == 36 &&
              offsetof(tagSZekIPPCalibration, m_bLegacyCalibrated) == 40 &&
              offsetof(tagSZekIPPCalibration, m_dLegacyPixelsPerMmX) == 48 &&
              offsetof(tagSZekIPPCalibration, m_dLegacyPixelsPerMmY) == 56 &&
              offsetof(tagSZekIPPCalibration, m_nLegacyCalibrationType) == 64);

// EZekIPPTypeFrameOfReference (26): the frame of reference UID, terminated.
struct tagSZekIPPFrameOfReference {
  char m_szFrameOfReferenceUID[68];
};

// EZekIPPTypeImagePosition (27): the slice origin in patient space, mm.
struct tagSZekIPPImagePosition {
  double m_dX;
  double m_dY;
  double m_dZ;
  BYTE m_abReserved[16];
};
static_assert(sizeof(tagSZekIPPImagePosition) == 40);

// EZekIPPTypeImageOrientation (28): row, column and normal directions.
struct tagSZekIPPImageOrientation {
  double m_adRow[3];
  double m_adColumn[3];
  double m_adNormal[3];
  BYTE m_abReserved[8];
};
static_assert(sizeof(tagSZekIPPImageOrientation) == 80);
static_assert(offsetof(tagSZekIPPImageOrientation, m_adColumn) == 24 &&
              offsetof(tagSZekIPPImageOrientation, m_adNormal) == 48);

// EZekIPPTypePatientOrientation (29): the patient directions of the image's
// rows and columns as letters (L/R, P/A, H/F, strongest component first).
struct tagSZekIPPPatientOrientation {
  WCHAR m_szRowDirection[16];
  WCHAR m_szColumnDirection[16];
  INT m_bValid;
  INT m_nReserved;
};
static_assert(sizeof(tagSZekIPPPatientOrientation) == 72);

// EZekIPPTypeLoadableBuffer (47): where an element that stands for pixel data
// lies in its DICOM stream, and the bytes loaded for it. 292 bytes with a
// 32-bit pointer; the pointer is 8 bytes wide here.
struct tagSZekIPPLoadableBuffer {
  INT m_nTransferSyntax;  // ours: how the bytes are encoded (E_TransferSyntax)
  INT m_bEncapsulated;    // ours: the value is a sequence of fragments
  INT m_nFrame;           // ours: the frame the buffer starts with
  BYTE m_abReserved[260];
  INT m_nByteCount;       // value length in the stream
  INT m_nOffset;          // offset of the value in the stream
  INT m_bOwned;           // ours: the loaded bytes are malloc'ed for the element
  INT m_nLoadedLength;
  const BYTE* m_pLoaded;
};
static_assert(offsetof(tagSZekIPPLoadableBuffer, m_nByteCount) == 272 &&
              offsetof(tagSZekIPPLoadableBuffer, m_nOffset) == 276 &&
              offsetof(tagSZekIPPLoadableBuffer, m_nLoadedLength) == 284 &&
              offsetof(tagSZekIPPLoadableBuffer, m_pLoaded) == 288);

// EZekIPPTypeSizeInfo (20): 48 bytes.
struct tagSZekIPPSizeInfo {
  INT m_nMode;
  INT m_nReserved;
  double m_dAnchorX;
  double m_dAnchorY;
  double m_dZoom;
  INT m_bFitRows;
  INT m_bFitColumns;
  INT m_bKeepAspect;
  INT m_nReserved2;
};
static_assert(sizeof(tagSZekIPPSizeInfo) == 48);

// EZekIPPTypeSizeCorrection (51): the zoom limits of a size element.
struct tagSZekIPPSizeCorrection {
  double m_dMinZoom;
  double m_dMaxZoom;
};

// EZekIPPTypeGeometryInfo (23): 12 bytes, all zero for no flip or rotation.
struct tagSZekIPPGeometryInfo {
  INT m_bFlipHorizontal;
  INT m_bFlipVertical;
  INT m_nRotation;
};
static_assert(sizeof(tagSZekIPPGeometryInfo) == 12);

// EZekIPPTypeLutGeneratorInfo (19).
enum : INT { eZekIPPLutVoi = 1, eZekIPPLutModality = 2 };
struct tagSZekIPPLutGeneratorInfo {
  INT m_nKind;  // eZekIPPLutVoi or eZekIPPLutModality
  INT m_nReserved;
};

// EZekIPPTypeLutRangeInfo (48): 104 bytes. A VOI window as width and centre,
// or a modality rescale as slope and intercept.
struct tagSZekIPPLutRangeInfo {
  double m_dWidth;
  double m_dCenter;
  double m_dMinValue;  // the values range
  double m_dMaxValue;
  double m_dUsedMin;   // the used-values range
  double m_dUsedMax;
  double m_dSlope;
  double m_dIntercept;
  BYTE m_abReserved[40];
};
static_assert(sizeof(tagSZekIPPLutRangeInfo) == 104);

// EZekIPPTypeLutShapeInfo (50): 24 bytes.
enum : INT { eZekIPPLutShapeLinear = 1 };
struct tagSZekIPPLutShapeInfo {
  INT m_nShape;
  INT m_bInverted;
  BYTE m_abReserved[16];
};
static_assert(sizeof(tagSZekIPPLutShapeInfo) == 24);

// ---- elements ----

class CZekIPPElement {
 public:
  // Keeps its own copy of `size` bytes of `record` (none when record is null).
  CZekIPPElement(tagEZekIPPElementType type, const void* record, std::size_t size);
  // An independent element sharing the immutable record; bCopySubElements also
  // copies the sub-elements.
  CZekIPPElement(const CZekIPPElement& other, bool bCopySubElements = true);
  CZekIPPElement& operator=(const CZekIPPElement& other);
  CZekIPPElement(CZekIPPElement&&) noexcept;
  CZekIPPElement& operator=(CZekIPPElement&&) noexcept;
  virtual ~CZekIPPElement();

  tagEZekIPPElementType GetType() const { return m_eType; }
  const void* GetInfoPtr() const { return m_pRecord.get(); }
  std::size_t GetInfoSize() const { return m_nSize; }

  // Same type, record bytes and sub-elements.
  bool operator==(const CZekIPPElement& other) const;
  bool operator!=(const CZekIPPElement& other) const { return !(*this == other); }

  // A sub-element: with bCopy false the element's own (it stays the element's),
  // with bCopy true a new copy the caller deletes; null out of range.
  CZekIPPElement* GetElement(int index, bool bCopy);
  int GetNumberOfElements() const { return static_cast<int>(m_SubElements.size()); }
  // Appends a copy of `element` as a sub-element.
  bool AddSubElement(const CZekIPPElement& element);

  // Replace the record (the type stays).
  bool Update(const void* record, std::size_t size);
  bool Update(const CZekIPPElement& other);

 private:
  struct alignas(16) Chunk {
    unsigned char bytes[16];
  };

  tagEZekIPPElementType m_eType;
  std::shared_ptr<const Chunk[]> m_pRecord;
  std::size_t m_nSize = 0;
  std::vector<std::unique_ptr<CZekIPPElement>> m_SubElements;
};

// The element's record read as T, or null when there is no record or it is
// shorter than T.
template <class T>
const T* ZekIPPRecord(const CZekIPPElement* element) {
  if (!element || !element->GetInfoPtr() || element->GetInfoSize() < sizeof(T)) return nullptr;
  return static_cast<const T*>(element->GetInfoPtr());
}

// ---- collections ----

// The common virtual base of presentation-parameter containers.
class CZekIPPObject {
 public:
  virtual ~CZekIPPObject() = default;
};

class CZekIPPCollection : public virtual CZekIPPObject {
 public:
  explicit CZekIPPCollection(bool bOwnsElements = true);
  // An independent copy of every element and sub-collection.
  CZekIPPCollection(const CZekIPPCollection& other);
  CZekIPPCollection& operator=(const CZekIPPCollection&) = delete;
  ~CZekIPPCollection() override;

  // Stores the collection's own copy; the caller keeps `element`. bReplace
  // replaces the first element of the same type instead of appending;
  // bAtFront inserts before every other element. False for null.
  virtual bool AddElement(const CZekIPPElement* element, bool bReplace, bool bAtFront);
  // Stores a copy of `collection` as a sub-collection; false for null.
  virtual bool AddCollection(const CZekIPPCollection* collection);

  int GetNumberOfElements() const { return static_cast<int>(m_Elements.size()); }
  // The collection's own element or sub-collection (they stay its), or null.
  const CZekIPPElement* GetElementAt(int index) const;
  CZekIPPElement* GetElementAt(int index);
  int GetNumberOfCollections() const { return static_cast<int>(m_Collections.size()); }
  const CZekIPPCollection* GetCollectionAt(int index) const;
  CZekIPPCollection* GetCollectionAt(int index);

 private:
  std::vector<CZekIPPElement> m_Elements;
  std::vector<std::unique_ptr<CZekIPPCollection>> m_Collections;
};

// Walks a collection's elements of one type (0: every type) in order; every
// element handed out is a new copy the caller deletes.
class CZekIPPCollectionIterator {
 public:
  CZekIPPCollectionIterator(const CZekIPPCollection* collection, tagEZekIPPElementType type,
                            bool bCopySubElements);
  CZekIPPElement* GetFirstElement();
  CZekIPPElement* GetNextElement();
  // The next matching element without copying it (it stays the collection's).
  const CZekIPPElement* PeekNextElement();

 private:
  const CZekIPPCollection* m_pCollection;
  tagEZekIPPElementType m_eType;
  bool m_bCopySubElements;
  int m_nNext = 0;
};

// Fills `patient` from `orientation`'s row and column directions; false for
// null arguments or a direction of zero (or not finite) length.
bool CreatePatientOrientationFromImageOrientation(const tagSZekIPPImageOrientation* orientation,
                                                  tagSZekIPPPatientOrientation* patient);
