#pragma once
// The presentation an object has before anyone changes it: what it is (image
// and pixel information, calibration), its stored thumbnail and where its
// pixel data lies, made from its attribute collection.
#include <Kettridge/ZekDSAttributes.h>
#include <Tandrell/ZekIPPElement.h>

#if defined(WRAXEN_BUILD)
#define WRAXEN_API __attribute__((visibility("default")))
#else
#define WRAXEN_API
#endif

// EZekIPPTypeThumbnailInfo (46): the stored thumbnail's size. Its first
// sub-element is a loadable buffer.
struct tagSZekIPPThumbnailInfo {
  INT m_nRows;
  INT m_nColumns;
};

class WRAXEN_API CZekIPPOrigPresGenerator {
 public:
  // A new collection (the caller deletes it) holding, in order: image
  // information (1), pixel information (4), calibration (6) when the object
  // has a pixel spacing, the thumbnail element (46) when it has an icon, and
  // a sub-collection of one loadable buffer (47) per pixel data element.
  // False for a null or imageless collection.
  bool GenerateOriginalPresentation(const CZekDSAttributeCollection* attributes, CZekIPPCollection** out);
};
