// Seeds of BrennickSifWriteFuzz, written into the folder given: inputs that,
// read as the fuzzer reads them, pick each container and fill it thinly,
// fully (every array, longest texts) and in between.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (unsigned container = 0; container < 3; ++container) {
    for (unsigned pattern = 0; pattern < 4; ++pattern) {
      std::vector<uint8_t> bytes(8192);
      uint32_t state = 2463534242u + pattern;
      for (size_t i = 0; i < bytes.size(); ++i) {
        switch (pattern) {
          case 0: bytes[i] = 0x00; break;                      // everything empty or null
          case 1: bytes[i] = 0xFF; break;                      // every count and length at its most
          case 2: bytes[i] = static_cast<uint8_t>(i * 7); break;
          default:                                             // fixed pseudo-random bytes
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            bytes[i] = static_cast<uint8_t>(state);
        }
      }
      // The fuzzer takes its choices from the end: the last byte picks the container.
      bytes.back() = static_cast<uint8_t>(container);
      const std::string path = std::string(argv[1]) + "/c" + std::to_string(container) + "-p" + std::to_string(pattern);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("%d seeds\n", written);
  return 0;
}
