/*
 * Fetches a multi-valued element as one string and cuts it at the backslashes, stopping at the
 * cap, and turns a single value into a number.
 */
#include "MultiValue.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/ofstd/ofstd.h>

namespace zek::kettridge {

std::vector<std::string> FirstValues(DcmItem& item, const DcmTagKey& tag, size_t cap) {
  std::vector<std::string> values;
  DcmElement* element = nullptr;
  if (item.findAndGetElement(tag, element).bad() || element == nullptr || element->getLength() == 0) return values;
  OFString all;
  if (element->getOFStringArray(all, OFFalse).bad()) return values;
  const auto trimmed = [](const char* from, const char* to) {
    while (from < to && (*from == ' ' || *from == '\0')) ++from;
    while (to > from && (to[-1] == ' ' || to[-1] == '\0')) --to;
    return std::string(from, to);
  };
  const char* at = all.c_str();
  const char* end = at + all.length();
  // Empty values keep their place: "1\\2" gives "1", "" and "2", and a trailing backslash gives a
  // last empty one.
  while (values.size() < cap) {
    const char* stop = at;
    while (stop < end && *stop != '\\') ++stop;
    values.push_back(trimmed(at, stop));
    if (stop == end) break;
    at = stop + 1;
  }
  return values;
}

bool DecimalValue(const std::string& text, double& value) {
  OFBool success = OFFalse;
  // This parser ignores the process locale, so the decimal point is a dot everywhere.
  value = OFStandard::atof(text.c_str(), &success);
  return success;
}

}  // namespace zek::kettridge
