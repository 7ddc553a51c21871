// A disc's locale.txt through the back end's reader, as the SAL server reads
// it on a viewer's first language question (a fresh reader per input). A
// crash, or a heap past the amplification limit, is a finding: what a disc's
// file makes the server keep is bounded by a multiple of its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <Tosharn/LocalizationHelper.h>
#include <ZekFuzzOracle/Oracle.h>

#include <ZekFuzzOracle/Scratch.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  // The data folder is a raw prefix.
  static const bool folder = setenv("ZEK_HOOK_DATA_PATH", (ScratchFolder() + "/").c_str(), 1) == 0;
  if (!folder) std::abort();
  WriteScratch("locale.txt", data, size);
  AmplificationGuard guard(limit, size);
  TimeGuard clock(timeLimit, size);
  auto* helper = new CVandorLocalizationHelper;
  LONG count = 0;
  tagSLangType* langs = nullptr;
  if (SUCCEEDED(helper->GetAllSupportedLanguages(&count, &langs)) && langs != nullptr) {
    for (LONG i = 0; i < count; ++i) {
      SysFreeString(langs[i].bsCfgExt);
      SysFreeString(langs[i].bsLangDesc);
      SysFreeString(langs[i].bsLangLocale);
    }
    CoTaskMemFree(langs);
  }
  delete helper;
  return 0;
}
