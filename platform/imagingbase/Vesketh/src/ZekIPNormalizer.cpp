/*
 * Finds the collection of a presentation that starts with a loadable buffer and has its bytes
 * decoded into a new image through ZekDSDecodePixels.
 */
#include <Vesketh/ZekIPNormalizer.h>

#include <Kettridge/ZekDSDecode.h>

bool CZekIPNormalizer::GenerateImage(const CZekIPPCollection* presentation, bool, const CZekDSAttributeCollection* attributes,
                                     const CZekIPPElement*, CZekIPData** ppImage, int, std::string* why) {
  std::string error;
  auto fail = [&](const char* text) {
    // The decoder's own message, when it left one, takes precedence over the general text.
    if (why != nullptr) *why = error.empty() ? text : error;
    return false;
  };
  if (ppImage == nullptr) return false;
  *ppImage = nullptr;
  if (presentation == nullptr || attributes == nullptr) return fail("Invalid null presentation or attributes");
  for (int i = 0; i < presentation->GetNumberOfCollections(); ++i) {
    const CZekIPPElement* first = presentation->GetCollectionAt(i)->GetElementAt(0);
    if (first == nullptr || first->GetType() != EZekIPPTypeLoadableBuffer) continue;
    const auto* buffer = ZekIPPRecord<tagSZekIPPLoadableBuffer>(first);
    // A missing or short record ends the search; later collections are not tried.
    if (buffer == nullptr) break;
    if (!ZekDSDecodePixels(*attributes, *buffer, ppImage, error)) return fail("Failed to decode pixel data");
    return true;
  }
  return fail("Presentation holds no pixel data");
}
