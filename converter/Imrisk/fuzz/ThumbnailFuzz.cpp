// A DICOM file's thumbnail by name (converter output 15), the road a viewer's
// study list takes: a crash, a hang or a heap past the amplification limit is
// a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ZekFuzzOracle/Oracle.h>

#include <ZekFuzzOracle/Scratch.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  const std::string path = WriteScratch("image.dcm", data, size);
  const std::string command = "input=14;inputfile=" + path + ";output=15;rows=64;columns=64";
  AmplificationGuard guard(limit, size);
  TimeGuard clock(timeLimit, size);
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  int ok = ZekIVConvertImage(nullptr, 0, command.c_str(), &out, &length, &text);
  if (!ok && text == nullptr) std::abort();  // a failure always explains itself
  std::free(out);
  std::free(text);
  return 0;
}
