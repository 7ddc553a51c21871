// Writes the seeds of BookmarkBodyFuzz into the folder given: bodies the
// bookmark object wrote itself (working sets and registrations, version 1 and
// 2), and the shapes that cost a reader more than their bytes: many small
// working-set entries, for a study shown and for one not shown, many
// registration entries, one study shown many times, within the bound
// on the studies a bookmark shows and past it, and many correlations beside
// a registration entry.
#include <viewer/display_protocol.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BodyServers.h"

namespace fs = std::filesystem;

namespace {

void Put(const fs::path& folder, const std::string& name, const std::vector<BYTE>& bytes) {
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutU32(std::vector<BYTE>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

std::vector<BYTE> Serialized(IVyKBookmark* bookmark, const zek::viewer::DisplayProtocolModel& m) {
  ATL::CComPtr<IZekDPDisplayProtocol> dp;
  ULONG size = 0;
  BYTE* buffer = nullptr;
  if (FAILED(zek::viewer::CreateDisplayProtocol(m, &dp)) || FAILED(bookmark->Serialize(&size, &buffer, dp))) {
    std::fprintf(stderr, "cannot serialize a display protocol\n");
    std::exit(1);
  }
  std::vector<BYTE> bytes(buffer, buffer + size);
  ::CoTaskMemFree(buffer);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  RegisterBodyServers();
  IVyKBookmark* bookmark = MakeBookmarkObject();

  zek::viewer::DisplayProtocolModel two;
  two.layout = u"2x1";
  two.studies = {{12, std::vector<BYTE>{1, 2, 3}, {0xA1, 0xA2}, {{2}, {1}}}, {40, std::nullopt, {0xB1}, {{3}}}};
  const std::vector<BYTE> twoStudies = Serialized(bookmark, two);
  Put(folder, "two-studies", twoStudies);
  std::vector<BYTE> v1 = twoStudies;
  v1[0] = 1;
  Put(folder, "version-1", v1);

  // One study with neither working set nor registration: the protocol's block,
  // then the counts, which the shapes below fill.
  zek::viewer::DisplayProtocolModel one;
  one.studies = {{12, std::nullopt, {}, {{1}}}};
  std::vector<BYTE> head = Serialized(bookmark, one);
  head.resize(head.size() - 8);
  // Entries of 12 bytes each, up to about 940 KiB of body.
  constexpr uint32_t kEntries = 80000;
  for (const LONG study : {99, 12}) {
    std::vector<BYTE> b = head;
    PutU32(b, kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
      PutU32(b, 4);
      PutU32(b, static_cast<uint32_t>(study));
      PutU32(b, 0);
    }
    PutU32(b, 0);
    Put(folder, "working-sets-of-study-" + std::to_string(study), b);
  }
  std::vector<BYTE> registrations = head;
  PutU32(registrations, 0);
  PutU32(registrations, kEntries);
  for (uint32_t i = 0; i < kEntries; ++i) {
    PutU32(registrations, 12);
    PutU32(registrations, 4);
    PutU32(registrations, 0);
  }
  Put(folder, "registrations", registrations);

  // One study shown as often as a bookmark may show studies, with one entry of
  // 512 KiB for it: a reader that made a server per showing would copy the
  // entry 1,024 times.
  zek::viewer::DisplayProtocolModel repeated;
  repeated.studies.assign(1024, {12, std::nullopt, {}, {}});
  std::vector<BYTE> shown = Serialized(bookmark, repeated);
  shown.resize(shown.size() - 8);
  constexpr uint32_t kEntryBytes = 512u << 10;
  PutU32(shown, 1);
  PutU32(shown, 4 + kEntryBytes);
  PutU32(shown, 12);
  PutU32(shown, kEntryBytes);
  shown.resize(shown.size() + kEntryBytes, 0x5A);
  PutU32(shown, 0);
  Put(folder, "one-study-shown-many-times", shown);

  // The engine's block of one study shown 20,000 times, which no writer makes:
  // a reader refuses it before it walks a showing.
  std::vector<BYTE> block = {'Z', 'K', 'D', 'P'};
  PutU32(block, 1);
  PutU32(block, 0);
  PutU32(block, 20000);
  for (int i = 0; i < 20000; ++i) {
    PutU32(block, 12);
    PutU32(block, 0);
  }
  std::vector<BYTE> past;
  PutU32(past, 2);
  PutU32(past, static_cast<uint32_t>(block.size()));
  past.insert(past.end(), block.begin(), block.end());
  PutU32(past, 0);
  PutU32(past, 1);
  PutU32(past, 12);
  PutU32(past, 4);
  PutU32(past, 0);
  Put(folder, "one-study-shown-past-the-bound", past);

  // A block of 262,128 sequences of 64 correlations each (the engine's share
  // of a block this long) beside one registration entry, which has the reader
  // walk every sequence and correlation: a body just within the fuzzer's
  // longest input of 1 MiB (a longer seed is only ever run cut) asking for
  // 16.7 million elements, refused once the walk passes what a bookmark can
  // hold.
  std::vector<BYTE> walked = {'Z', 'K', 'D', 'P'};
  PutU32(walked, 1);
  PutU32(walked, 0);
  PutU32(walked, 1);
  PutU32(walked, 12);
  constexpr uint32_t kSequences = 262128;
  PutU32(walked, kSequences);
  for (uint32_t i = 0; i < kSequences; ++i) PutU32(walked, 64);
  std::vector<BYTE> correlations;
  PutU32(correlations, 2);
  PutU32(correlations, static_cast<uint32_t>(walked.size()));
  correlations.insert(correlations.end(), walked.begin(), walked.end());
  PutU32(correlations, 0);
  PutU32(correlations, 1);
  PutU32(correlations, 12);
  PutU32(correlations, 1);
  correlations.push_back(7);
  Put(folder, "many-correlations-with-a-registration", correlations);
  bookmark->Release();
  return 0;
}
