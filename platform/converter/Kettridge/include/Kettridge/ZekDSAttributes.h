#pragma once
// The converter's DICOM attribute collections and the calls the decoding chain
// makes on them: an object's attributes read once (everything before its
// pixel data), where its pixel data lies in the stream, the LUT descriptions
// it carries, and decoding its pixels into an image.
#include <cstdint>
#include <memory>
#include <string>

#include <Kettridge/ZekDSDicomConverter.h>
#include <Tandrell/ZekIPPElement.h>

class CZekIPData;
class DcmFileFormat;
class DcmItem;

class KETTRIDGE_API CZekDSAttributeCollection {
 public:
  // `object` holds the attributes; the pixel data value, when the stream has
  // one, lies at `offset` with `count` bytes (count -1: to the end).
  CZekDSAttributeCollection(std::unique_ptr<DcmFileFormat> object, bool hasPixels, int64_t offset, int64_t count,
                            bool encapsulated);
  // The collection for one frame (from 0) of `other`; the pixel data location
  // is shared. bCopyAll is accepted for callers.
  CZekDSAttributeCollection(const CZekDSAttributeCollection& other, int frame, bool bCopyAll);
  // The same taking `other`'s attributes over (left without them) rather than
  // copying them: a reader holds one set of attributes, never two.
  CZekDSAttributeCollection(CZekDSAttributeCollection&& other, int frame);
  CZekDSAttributeCollection& operator=(const CZekDSAttributeCollection&) = delete;
  ~CZekDSAttributeCollection();

  bool IsMultiFrame() const;
  int GetFrame() const { return m_nFrame; }
  DcmItem* GetDataset() const;
  int GetTransferSyntax() const;  // E_TransferSyntax of the stream
  bool HasPixelData() const { return m_bHasPixels; }
  int64_t GetPixelOffset() const { return m_nOffset; }
  int64_t GetPixelCount() const { return m_nCount; }
  bool IsEncapsulated() const { return m_bEncapsulated; }
  // The pixel data element was read under a VR pixel data cannot have: no
  // step decodes it (kZekDSMalformedPixelData).
  bool IsPixelDataMalformed() const { return m_bMalformed; }
  void SetPixelDataMalformed() { m_bMalformed = true; }

 private:
  std::unique_ptr<DcmFileFormat> m_pObject;
  bool m_bHasPixels;
  int64_t m_nOffset;
  int64_t m_nCount;
  bool m_bEncapsulated;
  int m_nFrame = 0;
  bool m_bMalformed = false;
};

class KETTRIDGE_API CZekDSAttributeGenerator {
 public:
  // The attributes of a DICOM stream; false when it cannot be read.
  static bool GenerateDicomAttributeCollectionFromStreamBuffer(const uint8_t* blob, int length, CZekDSAttributeCollection** out);
  // The same from a file (bReadOnly and the last argument accepted for callers).
  static bool GenerateDicomAttributeCollection(const char* file, CZekDSAttributeCollection** out, bool bReadOnly, void* reserved);

  // The presentation's own collection of loadable-buffer elements (it stays
  // the presentation's); false when the presentation has none.
  static bool GetLoadableDataBuffers(CZekIPPCollection* presentation, CZekIPPCollection** out);
  // Forgets the loaded bytes of every loadable buffer, freeing those the
  // buffers own. False when the presentation has no loadable buffers.
  static bool DiscardLoadableDataBuffers(CZekIPPCollection* presentation);

  // The object's LUT descriptions: one LUT generator element per VOI window
  // and one for a modality rescale; null (and true) when it has none.
  static bool GenerateLutGenInfoCollection(const CZekDSAttributeCollection* attributes, CZekIPPCollection** out);
  // The VOI elements of `luts` as a new collection, or null when none.
  static bool GenerateVoiLutGenInfoCollection(const CZekDSAttributeCollection* attributes, const CZekIPPCollection* luts,
                                              CZekIPPCollection** out);
  // The modality elements of `luts` as a new collection, or null when none.
  static bool GenerateModalityLutGenInfoCollection(const CZekIPPCollection* luts, CZekIPPCollection** out);
};
