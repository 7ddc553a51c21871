// A DICOM object through the converter's lossless recompressions (outputs 8
// and 13): a crash, a hang, or a heap past the amplification limit is a
// finding, and so is an output whose pixels are not those DCMTK itself
// decodes from the input (the input's transfer syntax being lossless, and
// DCMTK decoding the output).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <win32/env.h>
#include <ZekFuzzOracle/Oracle.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  static const char* const kCommands[] = {"output=8", "output=13"};
  // ZEK_FUZZ_VERBOSE=1: what the converter answered and what the judge did,
  // to read a finding (or a quiet input) by hand.
  static const bool verbose = zek::GetEnvironmentString("ZEK_FUZZ_VERBOSE").has_value();
  std::vector<std::pair<const char*, std::vector<uint8_t>>> outputs;
  {
    AmplificationGuard guard(limit, size);
    TimeGuard clock(timeLimit, size);
    for (const char* command : kCommands) {
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      int ok = ZekIVConvertImage(reinterpret_cast<const char*>(data), static_cast<int>(size), command, &out, &length, &text);
      if (!ok && text == nullptr) std::abort();  // a failure always explains itself
      if (verbose) std::fprintf(stderr, "%s: %s, %d bytes: %s\n", command, ok ? "done" : "refused", length, text);
      if (ok && out != nullptr && length > 0) outputs.emplace_back(command, std::vector<uint8_t>(out, out + length));
      std::free(out);
      std::free(text);
    }
  }
  if (outputs.empty()) return 0;
  // The judge reads the input only once the converter took it.
  std::string why;
  auto reference = DcmtkFirstFrame(data, size, &why);
  if (!reference || !IsLosslessTransferSyntax(reference->transferSyntax)) {
    if (verbose) std::fprintf(stderr, "not judged: %s\n", reference ? reference->transferSyntax.c_str() : why.c_str());
    return 0;
  }
  if (!reference->complete) {
    if (verbose) std::fprintf(stderr, "not judged: DCMTK decodes the input short of its frame\n");
    return 0;
  }
  for (const auto& [command, bytes] : outputs) {
    auto ours = DcmtkFirstFrame(bytes.data(), bytes.size(), &why);
    // An output DCMTK cannot decode is not judged: the input's own broken
    // attributes (a Pixel Representation of the wrong VR) pass into it.
    if (!ours) {
      if (verbose) std::fprintf(stderr, "%s: not judged, the output: %s\n", command, why.c_str());
      continue;
    }
    // A colour model changed on purpose is not compared sample by sample; a
    // monochrome image of unsigned samples turned from one polarity to the
    // other is (inverted).
    if (ours->photometric != reference->photometric &&
        !(IsMonochromeSwap(reference->photometric, ours->photometric) && reference->pixelRepresentation == 0)) {
      if (verbose) std::fprintf(stderr, "%s: not judged, %s made %s\n", command, reference->photometric.c_str(), ours->photometric.c_str());
      continue;
    }
    if (verbose) std::fprintf(stderr, "%s: judged, %s\n", command, ours->transferSyntax.c_str());
    if (auto finding = JudgePixels(*reference, *ours)) ReportFinding(*finding + " [" + command + "]");
  }
  return 0;
}
