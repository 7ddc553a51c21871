// ZekIVConvertImage on arbitrary blobs: the first byte picks a command, the
// rest is the blob. Failures must come back as an explanation, never a crash,
// and no blob may make the converter hold more heap than the amplification
// limit allows for its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ZekFuzzOracle/Oracle.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kCommands[] = {
      "output=1", "output=2;rows=16", "output=8", "output=9;compression=12", "output=11", "output=12", "output=13",
      "output=1;frame=2", "input=0;output=9", "output=2;columns=7", "input=3;output=1", "output=10",
  };
  static const zek::fuzz::AmplificationLimit limit = zek::fuzz::AmplificationLimitFromEnvironment();
  static const zek::fuzz::TimeLimit timeLimit = zek::fuzz::TimeLimitFromEnvironment();
  if (size < 1) return 0;
  zek::fuzz::AmplificationGuard guard(limit, size - 1);
  zek::fuzz::TimeGuard clock(timeLimit, size - 1);
  const char* command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  int ok = ZekIVConvertImage(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), command, &out, &length, &text);
  if (!ok && text == nullptr) std::abort();  // a failure always explains itself
  std::free(out);
  std::free(text);
  return 0;
}
