// The common kit's bundle.
#include <druvelle/bundle.h>

#include <cctype>

#include <win32/env.h>

// Builds the process-wide text bundle on the first call and hands out that same one afterwards.
// The first non-empty locale variable decides alone, even when it yields no language.
zek::pdo::Bundle& ZEKCommonBundle() {
  static zek::pdo::Bundle* bundle = [] {
    auto* b = new zek::pdo::Bundle("ZEKCommon");  // lives as long as the process
    if (auto folder = zek::GetEnvironmentString("ZEK_COMMON_BUNDLE_PATH")) b->setResourceFolder(*folder);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto v = zek::GetEnvironmentString(name);
      if (!v || v->empty()) continue;
      // A third letter rules the value out: "de_DE" gives "de", while "POSIX" and "C" set no
      // language.
      if (v->size() >= 2 && std::isalpha(static_cast<unsigned char>((*v)[0])) &&
          std::isalpha(static_cast<unsigned char>((*v)[1])) && (v->size() == 2 || !std::isalpha(static_cast<unsigned char>((*v)[2]))))
        b->setLanguage(std::string{static_cast<char>(std::tolower((*v)[0])), static_cast<char>(std::tolower((*v)[1]))});
      break;
    }
    return b;
  }();
  return *bundle;
}
