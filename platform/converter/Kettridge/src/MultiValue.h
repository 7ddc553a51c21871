#pragma once
// Multi-valued string elements (DS, CS) read in one pass. DCMTK's per-index
// getters count the element's values again on every call, so reading n values
// one index at a time costs n passes over the element; a DS value in implicit
// VR may be as long as the file.
#include <cstddef>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace zek::kettridge {

// How many values of a window, ratio or similar list are looked at: an object
// carries one or a few; the first of them are the ones anybody uses.
inline constexpr size_t kValuesLookedAt = 64;

// The first `cap` values of the element `tag` of `item`, each without its
// leading and trailing spaces; empty when the element is missing or empty.
std::vector<std::string> FirstValues(DcmItem& item, const DcmTagKey& tag, size_t cap);

// A decimal string value as DCMTK's getter reads it; false when it is no number.
bool DecimalValue(const std::string& text, double& value);

}  // namespace zek::kettridge
