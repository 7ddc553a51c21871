#pragma once
// Stand-in for the normaliser: the image a DICOM object's presentation and
// attributes describe, decoded from the bytes loaded for its pixel data.
#include <string>

#include <Merrowin/ZekIPData.h>
#include <Tandrell/ZekIPPElement.h>

class CZekDSAttributeCollection;

// EZekIPPTypeNormalizerOptions (41): five 32-bit fields.
struct tagSZekIPPNormalizerOptions {
  INT m_anOptions[5];
};
static_assert(sizeof(tagSZekIPPNormalizerOptions) == 20);

class CZekIPNormalizer {
 public:
  CZekIPNormalizer() = default;
  virtual ~CZekIPNormalizer() = default;

  // *ppImage is a new image (the caller deletes it) decoded from the first
  // loadable buffer of the presentation's loadable-buffer collection, whose
  // bytes must be loaded. `why` (ours) receives the reason of a failure.
  bool GenerateImage(const CZekIPPCollection* presentation, bool bOriginal, const CZekDSAttributeCollection* attributes,
                     const CZekIPPElement* options, CZekIPData** ppImage, int nReserved, std::string* why = nullptr);
};
