/*
 * Builds attribute collections from DICOM objects, held in memory or in a file, and derives window
 * and rescale records from them. Both entry points take the same steps in the same order: the
 * dicomscan walk has to accept the object, DCMTK reads up to the pixel data tag, deferred values
 * are loaded, and the up to 12 bytes before the stopping point tell Make whether pixel data
 * follows. Pixel values are not read here; the collection gets only their offset and byte count.
 * GenerateLutGenInfoCollection works on a finished collection, and its mixed result is what the
 * two filters after it split by kind.
 */
#include <Kettridge/ZekDSAttributes.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <dicomscan/dicomscan.h>

#include "MemoryStream.h"
#include "MultiValue.h"

namespace {

// The pixel data element's header ends where reading stopped: its 32-bit
// value length is the last 4 bytes, its tag 8 (implicit VR) or 12 (explicit
// VR: OB, OW and UN have 4-byte lengths) bytes back. `tail` holds the up to
// 12 bytes before that point.
// `pixelVr` is false when an explicit header names a VR pixel data cannot have.
bool PixelHeader(const uint8_t* tail, size_t n, bool bigEndian, bool& undefined, uint32_t& length, bool& pixelVr) {
  static const uint8_t kLE[4] = {0xE0, 0x7F, 0x10, 0x00}, kBE[4] = {0x7F, 0xE0, 0x00, 0x10};
  const uint8_t* tag = bigEndian ? kBE : kLE;
  // In implicit VR the last 8 bytes are tag and length, as in E0 7F 10 00 00 02 00 00. Explicit VR
  // puts two VR letters and two reserved bytes between them, so the tag lies 12 back and the
  // letters 8 back.
  bool implicit = n >= 8 && std::memcmp(tail + n - 8, tag, 4) == 0;
  bool found = implicit || (n >= 12 && std::memcmp(tail + n - 12, tag, 4) == 0);
  // The outputs keep the caller's values here, so Make's defaults (defined length, acceptable VR)
  // stand when no header is found.
  if (!found) return false;
  pixelVr = implicit || std::memcmp(tail + n - 8, "OB", 2) == 0 || std::memcmp(tail + n - 8, "OW", 2) == 0 ||
            std::memcmp(tail + n - 8, "UN", 2) == 0;
  const uint8_t* l = tail + n - 4;
  // Little endian bytes 00 02 00 00 give 512, as do big endian bytes 00 00 02 00.
  length = bigEndian ? (uint32_t{l[0]} << 24 | uint32_t{l[1]} << 16 | uint32_t{l[2]} << 8 | l[3])
                     : (uint32_t{l[3]} << 24 | uint32_t{l[2]} << 16 | uint32_t{l[1]} << 8 | l[0]);
  undefined = length == 0xFFFFFFFFu;
  return true;
}

// Reads the attributes before the pixel data; `stopped` is where reading
// stopped (just after the pixel data element's header when there is one).
std::unique_ptr<DcmFileFormat> ReadAttributes(DcmInputStream& in, int64_t& stopped) {
  ZekDSRegisterCodecs();
  auto ff = std::make_unique<DcmFileFormat>();
  ff->transferInit();
  // EXS_Unknown leaves DCMTK to detect the syntax. Values longer than DCM_MaxReadLength stay
  // unloaded, which is why both callers run LoadDeferredValues before they hand the object on.
  OFCondition c = ff->readUntilTag(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
  ff->transferEnd();
  if (c.bad()) return nullptr;
  stopped = static_cast<int64_t>(in.tell());
  return ff;
}

// Whether the walk let the object through. A deflated one is refused too: the
// collection says where its pixel data lies in the object's bytes, and in a
// deflated object no offset in those bytes holds it.
bool Readable(const std::string& refused, const zek::dicomscan::Layout& layout) { return refused.empty() && !layout.deflated; }

// The caller owns the returned collection. `stopped` becomes its pixel offset, counted from the
// start of the object, and `tail` has to hold the `n` bytes just before it.
CZekDSAttributeCollection* Make(std::unique_ptr<DcmFileFormat> ff, const uint8_t* tail, size_t n, int64_t stopped,
                                int64_t total) {
  // The original syntax is the one the tail bytes were written in, so it decides the byte order
  // for PixelHeader.
  DcmXfer xfer(ff->getDataset()->getOriginalXfer());
  bool undefined = false, pixelVr = true;
  uint32_t length = 0;
  // An object that ends at the stopping point counts as having no pixel data, whatever its last
  // bytes are.
  bool hasPixels = stopped < total && PixelHeader(tail, n, xfer.isBigEndian(), undefined, length, pixelVr);
  // An undefined length gives no size, so the count runs to the end of the object: stopped at 1200
  // of 10000 bytes, it is 8800. Otherwise it is the length the header declares.
  int64_t count = !hasPixels ? 0 : undefined ? total - stopped : static_cast<int64_t>(length);
  auto* collection = new CZekDSAttributeCollection(std::move(ff), hasPixels, stopped, count, undefined);
  // A wrong VR does not refuse the object: its attributes stay available and only the pixel data
  // is marked.
  if (hasPixels && !pixelVr) collection->SetPixelDataMalformed();
  return collection;
}

// Nests range, data and shape, in that order, under a generator record of the given kind. The data
// element is empty because the shape is linear and the range describes it.
CZekIPPElement LutElement(INT kind, const tagSZekIPPLutRangeInfo& range) {
  tagSZekIPPLutGeneratorInfo info{kind, 0};
  CZekIPPElement element(EZekIPPTypeLutGeneratorInfo, &info, sizeof info);
  tagSZekIPPLutShapeInfo shape{eZekIPPLutShapeLinear, 0, {}};
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutRangeInfo, &range, sizeof range));
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutData, nullptr, 0));
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutShapeInfo, &shape, sizeof shape));
  return element;
}

// Success with a null `out` means that nothing of this kind was there, including when `luts`
// itself is null. The result is created at the first match, so a caller never gets an empty
// collection.
bool CopyKind(const CZekIPPCollection* luts, INT kind, CZekIPPCollection** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (luts == nullptr) return true;
  std::unique_ptr<CZekIPPCollection> result;
  for (int i = 0; i < luts->GetNumberOfElements(); ++i) {
    const CZekIPPElement* e = luts->GetElementAt(i);
    const auto* info = ZekIPPRecord<tagSZekIPPLutGeneratorInfo>(e);
    if (info == nullptr || info->m_nKind != kind) continue;
    if (!result) result = std::make_unique<CZekIPPCollection>(true);
    if (!result->AddElement(e, false, false)) return false;
  }
  *out = result.release();
  return true;
}

}  // namespace

CZekDSAttributeCollection::CZekDSAttributeCollection(std::unique_ptr<DcmFileFormat> object, bool hasPixels, int64_t offset,
                                                     int64_t count, bool encapsulated)
    : m_pObject(std::move(object)), m_bHasPixels(hasPixels), m_nOffset(offset), m_nCount(count), m_bEncapsulated(encapsulated) {}

// Clones the dataset, so later changes to one collection do not reach the other. Offset and count
// carry over because both describe the same object bytes; a negative frame becomes 0.
CZekDSAttributeCollection::CZekDSAttributeCollection(const CZekDSAttributeCollection& other, int frame, bool)
    : m_pObject(std::make_unique<DcmFileFormat>(*other.m_pObject)),
      m_bHasPixels(other.m_bHasPixels),
      m_nOffset(other.m_nOffset),
      m_nCount(other.m_nCount),
      m_bEncapsulated(other.m_bEncapsulated),
      m_nFrame(frame < 0 ? 0 : frame),
      m_bMalformed(other.m_bMalformed) {}

// Takes the dataset instead of cloning it. The source is left without one, so its dataset,
// transfer syntax and frame queries must not be called afterwards.
CZekDSAttributeCollection::CZekDSAttributeCollection(CZekDSAttributeCollection&& other, int frame)
    : m_pObject(std::move(other.m_pObject)),
      m_bHasPixels(other.m_bHasPixels),
      m_nOffset(other.m_nOffset),
      m_nCount(other.m_nCount),
      m_bEncapsulated(other.m_bEncapsulated),
      m_nFrame(frame < 0 ? 0 : frame),
      m_bMalformed(other.m_bMalformed) {}

CZekDSAttributeCollection::~CZekDSAttributeCollection() = default;

DcmItem* CZekDSAttributeCollection::GetDataset() const { return m_pObject->getDataset(); }

int CZekDSAttributeCollection::GetTransferSyntax() const { return m_pObject->getDataset()->getOriginalXfer(); }

// A missing or unreadable Number of Frames counts as a single frame.
bool CZekDSAttributeCollection::IsMultiFrame() const {
  Sint32 frames = 1;
  return m_pObject->getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1;
}

bool CZekDSAttributeGenerator::GenerateDicomAttributeCollectionFromStreamBuffer(const uint8_t* blob, int length,
                                                                               CZekDSAttributeCollection** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  zek::dicomscan::Layout layout;
  if (blob == nullptr || length <= 0) return false;
  const std::string refused = zek::dicomscan::CheckObject(blob, static_cast<size_t>(length), true, &layout);
  if (!Readable(refused, layout)) return false;
  zek::kettridge::MemoryInputStream in(blob, static_cast<size_t>(length));
  int64_t stopped = 0;
  std::unique_ptr<DcmFileFormat> ff = ReadAttributes(in, stopped);
  // The collection outlives the blob: what the read skipped is loaded now.
  if (!ff || stopped < 0 || stopped > length || !zek::kettridge::LoadDeferredValues(*ff)) return false;
  // The range check above keeps this inside the blob: stopped at 1200, the tail is bytes 1188 to
  // 1199. An earlier stop than 12 gives a shorter tail, which PixelHeader allows for.
  size_t n = static_cast<size_t>(std::min<int64_t>(stopped, 12));
  *out = Make(std::move(ff), blob + stopped - n, n, stopped, length);
  return true;
}

bool CZekDSAttributeGenerator::GenerateDicomAttributeCollection(const char* file, CZekDSAttributeCollection** out, bool, void*) {
  if (out == nullptr) return false;
  *out = nullptr;
  // One descriptor for the walk, the read and the pixel header's bytes; a link
  // at the name is followed, as callers' paths always were.
  const std::shared_ptr<const zek::dicomscan::OpenedFile> opened = zek::dicomscan::OpenedFile::Open(file, true);
  if (!opened) return false;
  zek::dicomscan::Layout layout;
  const std::string refused = zek::dicomscan::CheckFile(opened, true, &layout);
  if (!Readable(refused, layout)) return false;
  int64_t stopped = 0;
  const auto total = static_cast<int64_t>(opened->Size());
  std::unique_ptr<DcmFileFormat> ff;
  {
    // The stream ends with this block, before the deferred values are loaded; `opened` lives on
    // for the read of the tail.
    std::unique_ptr<DcmInputStream> in = zek::dicomscan::OpenedFile::Stream(opened, 0);
    ff = ReadAttributes(*in, stopped);
  }
  // What the read skipped is loaded now: the collection holds no descriptor.
  if (!ff || stopped < 0 || stopped > total || !zek::kettridge::LoadDeferredValues(*ff)) return false;
  uint8_t tail[12] = {};
  const size_t n = static_cast<size_t>(std::min<int64_t>(stopped, 12));
  // Reads at an absolute position, so it does not matter where the stream left off. A short read
  // fails the whole call, since a partial tail could hide the pixel header.
  if (::pread(opened->Descriptor(), tail, n, static_cast<off_t>(stopped - static_cast<int64_t>(n))) != static_cast<ssize_t>(n))
    return false;
  *out = Make(std::move(ff), tail, n, stopped, total);
  return true;
}

// Finds the first child collection whose first element is a loadable buffer. `out` then points at
// the presentation's own child, which the caller must not delete; on failure it is left untouched.
bool CZekDSAttributeGenerator::GetLoadableDataBuffers(CZekIPPCollection* presentation, CZekIPPCollection** out) {
  if (presentation == nullptr || out == nullptr) return false;
  for (int i = 0; i < presentation->GetNumberOfCollections(); ++i) {
    CZekIPPCollection* c = presentation->GetCollectionAt(i);
    const CZekIPPElement* first = c->GetElementAt(0);
    if (first != nullptr && first->GetType() == EZekIPPTypeLoadableBuffer) {
      *out = c;
      return true;
    }
  }
  return false;
}

bool CZekDSAttributeGenerator::DiscardLoadableDataBuffers(CZekIPPCollection* presentation) {
  CZekIPPCollection* buffers = nullptr;
  if (!GetLoadableDataBuffers(presentation, &buffers)) return false;
  for (int i = 0; i < buffers->GetNumberOfElements(); ++i) {
    CZekIPPElement* e = buffers->GetElementAt(i);
    const auto* record = ZekIPPRecord<tagSZekIPPLoadableBuffer>(e);
    // Records with nothing loaded are skipped, so a second call finds nothing left to free.
    if (record == nullptr || record->m_pLoaded == nullptr) continue;
    tagSZekIPPLoadableBuffer r = *record;
    // Only owned buffers are freed, and with std::free, so whoever sets m_bOwned must have
    // allocated with malloc. Others are merely detached.
    if (r.m_bOwned) std::free(const_cast<BYTE*>(r.m_pLoaded));
    r.m_pLoaded = nullptr;
    r.m_nLoadedLength = 0;
    r.m_bOwned = 0;
    // The record is reached through a const pointer, so the changed copy is written back through
    // the element.
    if (!e->Update(&r, sizeof r)) return false;
  }
  return true;
}

bool CZekDSAttributeGenerator::GenerateLutGenInfoCollection(const CZekDSAttributeCollection* attributes, CZekIPPCollection** out) {
  if (attributes == nullptr || out == nullptr) return false;
  *out = nullptr;
  DcmItem* d = attributes->GetDataset();
  auto result = std::make_unique<CZekIPPCollection>(true);
  // Each element read once; the pairs end at the first value that is no number.
  const std::vector<std::string> centers = zek::kettridge::FirstValues(*d, DCM_WindowCenter, zek::kettridge::kValuesLookedAt);
  const std::vector<std::string> widths = zek::kettridge::FirstValues(*d, DCM_WindowWidth, zek::kettridge::kValuesLookedAt);
  // Centers and widths pair by position and a surplus on either side is dropped: centers 40 and
  // 400 with the single width 80 give one window.
  for (size_t i = 0; i < centers.size() && i < widths.size(); ++i) {
    double center = 0, width = 0;
    if (!zek::kettridge::DecimalValue(centers[i], center) || !zek::kettridge::DecimalValue(widths[i], width)) break;
    // A width that is not positive loses only its own pair: centers 40, 300, 50 with widths 400,
    // 0, 350 still give 40/400 and 50/350. Written this way round, the test rejects NaN too.
    if (!(width > 0)) continue;
    tagSZekIPPLutRangeInfo range{};
    range.m_dWidth = width;
    range.m_dCenter = center;
    CZekIPPElement voi = LutElement(eZekIPPLutVoi, range);
    result->AddElement(&voi, false, false);
  }
  // dcmdata's getters zero their output when the attribute is missing.
  Float64 slope = 1, intercept = 0;
  bool hasSlope = d->findAndGetFloat64(DCM_RescaleSlope, slope).good();
  bool hasIntercept = d->findAndGetFloat64(DCM_RescaleIntercept, intercept).good();
  // Without this a missing slope would stay 0 and map every value to the intercept.
  if (!hasSlope) slope = 1;
  if (!hasIntercept) intercept = 0;
  // One of the two is enough: an intercept of -1024 alone gives slope 1 and intercept -1024. With
  // neither, no modality element is made.
  if (hasSlope || hasIntercept) {
    tagSZekIPPLutRangeInfo range{};
    range.m_dSlope = slope;
    range.m_dIntercept = intercept;
    CZekIPPElement modality = LutElement(eZekIPPLutModality, range);
    result->AddElement(&modality, false, false);
  }
  // With no usable window and no rescale values the call still succeeds and `out` stays null,
  // which CopyKind accepts as input.
  if (result->GetNumberOfElements() > 0) *out = result.release();
  return true;
}

// Filters `luts` alone; the attributes are not consulted, so windows come only from what
// GenerateLutGenInfoCollection or the caller put there.
bool CZekDSAttributeGenerator::GenerateVoiLutGenInfoCollection(const CZekDSAttributeCollection*, const CZekIPPCollection* luts,
                                                               CZekIPPCollection** out) {
  return CopyKind(luts, eZekIPPLutVoi, out);
}

bool CZekDSAttributeGenerator::GenerateModalityLutGenInfoCollection(const CZekIPPCollection* luts, CZekIPPCollection** out) {
  return CopyKind(luts, eZekIPPLutModality, out);
}
