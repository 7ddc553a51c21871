// Writes the convert fuzzer's seeds: fixture objects and streams, each behind
// a command byte.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ImriskFixtures/Fixtures.h>

using namespace zek::imrisk::testing;

// Builds nine in-memory blobs from variations on one 16 by 16 spec, then writes each twelve times
// into the directory given as the sole argument. Later specs copy earlier ones, so editing a field
// also changes the seeds derived from it.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::create_directories(argv[1]);
  std::vector<std::vector<char>> blobs;
  DicomSpec plain;
  plain.rows = plain.columns = 16;
  blobs.push_back(MakeDicom(plain));
  DicomSpec multi = plain;
  multi.frames = 3;
  multi.transferSyntax = "1.2.840.10008.1.2.4.70";
  blobs.push_back(MakeDicom(multi));
  DicomSpec wide = plain;
  wide.bitsAllocated = 16;
  wide.bitsStored = 12;
  wide.transferSyntax = "1.2.840.10008.1.2.5";
  blobs.push_back(MakeDicom(wide));
  DicomSpec lossy = plain;
  lossy.transferSyntax = "1.2.840.10008.1.2.4.50";
  blobs.push_back(FirstFragment(MakeDicom(lossy)));
  DicomSpec twelve = wide;
  // Copied from wide to keep 12 bits stored, which JPEG Extended allows and Baseline does not.
  twelve.transferSyntax = "1.2.840.10008.1.2.4.51";
  blobs.push_back(FirstFragment(MakeDicom(twelve)));
  DicomSpec palette = plain;
  palette.photometric = "PALETTE COLOR";
  palette.paletteDataEntries = 256;
  blobs.push_back(MakeDicom(palette));
  blobs.push_back(SplitFragments(MakeDicom(multi)));
  // An icon item: its pixel data goes through recompression with the image's.
  DicomSpec icon = wide;
  icon.iconRows = icon.iconColumns = 8;
  blobs.push_back(MakeDicom(icon));
  // Replaces the RLE Lossless syntax inherited from wide with uncompressed Explicit VR Little
  // Endian.
  icon.transferSyntax = "1.2.840.10008.1.2.1";
  blobs.push_back(MakeDicom(icon));
  int n = 0;
  for (const auto& b : blobs) {
    for (char command = 0; command < 12; ++command) {
      // Numbering runs on across blobs: blob 5 with command 3 is seed63. Command 10 is a newline
      // byte, which Windows text mode would expand.
      std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary);
      out.put(command);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
  }
  return 0;
}
