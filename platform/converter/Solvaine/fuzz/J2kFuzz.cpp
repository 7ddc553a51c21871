// JPEG 2000 codestreams (the first byte even) and our wavelet container (odd)
// through their decoders: a crash or a heap past the amplification limit (a
// codestream declaring more than its bytes can hold) is a finding. A bare
// codestream is taken as a container takes one: a frame of at most the
// wavelet container's bound of raw bytes for its size.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include <Solvaine/ZekIcJ2k.h>
#include <ZekFuzzOracle/Oracle.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  if (size < 1) return 0;
  AmplificationGuard guard(limit, size - 1);
  TimeGuard clock(timeLimit, size - 1);
  if (data[0] % 2 == 0) {
    const uint64_t most = std::max<uint64_t>(kZekIcWaveletMaxExpansion * (size - 1), kZekIcWaveletFloorBytes);
    (void)ZekIcJ2kDecode(
        data + 1, size - 1,
        [most](const ZekIcJ2kHeader& h) {
          return uint64_t(h.nColumns) * uint64_t(h.nRows) * uint64_t(h.nComponents) * 2 <= most;
        },
        [](const ZekIcJ2kHeader&, const int32_t* const*) { return true; });
  } else {
    uint8_t* raw = nullptr;
    int rawLength = 0;
    tagSZekIcRawRegion region{};
    CZekIcWaveletExpand expand;
    if (expand.Expand(data + 1, static_cast<int>(size - 1), &raw, &rawLength, &region) == 0) std::free(raw);
  }
  return 0;
}
