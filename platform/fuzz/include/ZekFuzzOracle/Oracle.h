#pragma once
// The fuzzers' judges beyond a crash: how much heap one input made the process
// hold (amplification), how long it took for its size (time), and whether a
// lossless conversion kept the pixels DCMTK itself decodes from the same input
// (value). Shared by the fuzzers and their unit test.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zek::fuzz {

// "<multiple>x+<floor>M": an input of n bytes may hold multiple*n + floor MiB
// of heap at its peak. "-" (or nothing) turns the oracle off.
struct AmplificationLimit {
  uint64_t multiple = 0;
  uint64_t floorBytes = 0;
  bool enabled = false;
  uint64_t BytesFor(size_t inputSize) const { return multiple * inputSize + floorBytes; }
};
// nullopt when the text is not of that form.
std::optional<AmplificationLimit> ParseAmplificationLimit(const std::string& text);
// The limit a fuzzer is run with (ZEK_FUZZ_AMPLIFICATION, which run.py sets
// from fuzzers.txt); off when unset. A malformed value, or a limit where the
// heap is not metered, stops the fuzzer.
// When on, it says so on stderr ("ZEK-FUZZ amplification limit: ..."), as the
// time limit does.
AmplificationLimit AmplificationLimitFromEnvironment();

// The text a finding starts with: run.py names the finding by it.
inline constexpr const char kAmplificationFinding[] = "ZEK-FUZZ amplification";
inline constexpr const char kValueFinding[] = "ZEK-FUZZ value oracle";

// The finding's text when `peakBytes` passed the limit for an input of
// `inputSize` bytes, else nullopt.
std::optional<std::string> JudgeAmplification(const AmplificationLimit& limit, size_t inputSize, uint64_t peakBytes);

// Whether the heap is metered (an AddressSanitizer build: its allocator's
// hooks see every malloc and free).
bool HeapMeterAvailable();

// Meters the heap held above what was held when it was made, for one input.
// With kAbort, the first allocation that passes the limit prints the finding
// (with its stack) and aborts, so the blow-up is caught before it reaches the
// fuzzer's own memory limit; with kRecord it only keeps the peak. One at a
// time per process.
class AmplificationGuard {
 public:
  enum class Mode { kAbort, kRecord };
  AmplificationGuard(const AmplificationLimit& limit, size_t inputSize, Mode mode = Mode::kAbort);
  ~AmplificationGuard();
  AmplificationGuard(const AmplificationGuard&) = delete;
  AmplificationGuard& operator=(const AmplificationGuard&) = delete;
  // The most heap held above the start so far.
  uint64_t PeakBytes() const;
  // The finding's text when the peak passed the limit.
  std::optional<std::string> Finding() const;

 private:
  AmplificationLimit limit_;
  size_t inputSize_;
};

// "<ms>ms/K+<floor>s": an input of n bytes may take ms for each KiB (1024
// bytes, rounded up) plus floor seconds of the process's processor time (a
// loaded machine stretches wall time, not work). "-" (or nothing) turns the
// oracle off.
struct TimeLimit {
  uint64_t millisPerKiB = 0;
  uint64_t floorMillis = 0;
  bool enabled = false;
  uint64_t MillisFor(size_t inputSize) const { return millisPerKiB * ((inputSize + 1023) / 1024) + floorMillis; }
};
std::optional<TimeLimit> ParseTimeLimit(const std::string& text);
// The limit a fuzzer is run with (ZEK_FUZZ_TIME, which run.py sets from
// fuzzers.txt); off when unset. A malformed value stops the fuzzer. When on,
// it says so on stderr ("ZEK-FUZZ time limit: ..."): run.py takes a fuzzer
// that never says it for one that does not enforce its limit.
TimeLimit TimeLimitFromEnvironment();

inline constexpr const char kTimeFinding[] = "ZEK-FUZZ time";

// The finding's text when `millis` passed the limit for an input of
// `inputSize` bytes, else nullopt.
std::optional<std::string> JudgeTime(const TimeLimit& limit, size_t inputSize, uint64_t millis);

// Times one input. An input still running at its limit is reported there
// (with the stack of the thread that made the guard) and the process aborts,
// so a quadratic walk is a finding with its figure rather than only the
// fuzzer's time-out; one that ends past its limit is reported when the guard
// ends. One at a time per process.
class TimeGuard {
 public:
  TimeGuard(const TimeLimit& limit, size_t inputSize);
  ~TimeGuard();
  TimeGuard(const TimeGuard&) = delete;
  TimeGuard& operator=(const TimeGuard&) = delete;

 private:
  TimeLimit limit_;
  size_t inputSize_;
  uint64_t start_;
};

// A frame's samples as DCMTK decodes them to little endian explicit VR.
struct PixelFrame {
  int rows = 0;
  int columns = 0;
  int samples = 0;
  int bitsAllocated = 0;
  int bitsStored = 0;
  int highBit = -1;  // below 0: bits stored - 1
  int pixelRepresentation = 0;
  int planarConfiguration = 0;
  std::string photometric;
  std::string transferSyntax;  // of the object as it was read
  std::vector<uint8_t> bytes;  // the first frame, as stored after decoding
  // False when DCMTK warned that it decoded less than a frame holds (it goes
  // on, and the rest is whatever its buffer held).
  bool complete = true;
};

// DCMTK's own reading and decoding of a DICOM stream (deflated, RLE, JPEG and
// JPEG-LS included), its first frame; nullopt (with why) when DCMTK cannot.
std::optional<PixelFrame> DcmtkFirstFrame(const uint8_t* data, size_t size, std::string* why = nullptr);
// Whether the stream's transfer syntax keeps every value (so a lossless
// conversion of it must keep them too).
// MONOCHROME1 made MONOCHROME2 or back: the same image only with its samples inverted.
bool IsMonochromeSwap(const std::string& from, const std::string& to);
bool IsLosslessTransferSyntax(const std::string& uid);

// The finding's text when `ours` does not hold the values of `reference`
// (geometry, then each sample's stored bits where its High Bit puts them,
// whatever the planar configuration), or decodes short, else nullopt; nullopt
// too when `reference` decodes short (it is then no reference).
std::optional<std::string> JudgePixels(const PixelFrame& reference, const PixelFrame& ours);

// Prints a finding on stderr and aborts: the fuzzer keeps the input.
[[noreturn]] void ReportFinding(const std::string& text);

}  // namespace zek::fuzz
