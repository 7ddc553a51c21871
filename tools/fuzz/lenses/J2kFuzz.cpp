// JPEG 2000 codestreams (the first byte even) and our wavelet container (odd)
// through their decoders: a crash or a heap past the amplification limit (a
// codestream declaring more than its bytes can hold) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <Solvaine/ZekIcJ2k.h>
#include <ZekFuzzOracle/Oracle.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  if (size < 1) return 0;
  AmplificationGuard guard(limit, size - 1);
  if (data[0] % 2 == 0) {
    ZekIcJ2kImage image;
    (void)ZekIcJ2kDecode(data + 1, size - 1, image);
  } else {
    uint8_t* raw = nullptr;
    int rawLength = 0;
    tagSZekIcRawRegion region{};
    CZekIcWaveletExpand expand;
    if (expand.Expand(data + 1, static_cast<int>(size - 1), &raw, &rawLength, &region) == 0) std::free(raw);
  }
  return 0;
}
