// Converts image files under one command string, many files per run: each
// file is read and handed to the converter as a blob (thumbnails take the file
// by name), and the output is written beside the others in the output folder.
// Exit codes: 0 every file converted, 1 some failed, 2 bad command line.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>

namespace fs = std::filesystem;

namespace {

const char* Extension(int output) {
  if (output >= eZekIVBlobTypeDicom && output <= eZekIVBlobTypeDicomRle) return ".dcm";
  if (output == eZekIVBlobTypeWavelet) return ".wav";
  if (output == eZekIVBlobTypeLosslessJ2K || output == eZekIVBlobTypeLossyJ2K) return ".j2k";
  return ".jpg";
}

bool ReadWhole(const fs::path& file, std::vector<char>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || size > 0x7FFFFFFF) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(bytes.data(), size)) || size == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Converts DICOM and other image files under a converter command string.\n"
               "Example: ZekConvertImage -c \"output=1;rows=256\" -o out a.dcm b.dcm\n"
               "Exit codes: 0 every file converted, 1 some failed, 2 bad command line."};
  std::string command;
  std::string outDir = ".";
  std::vector<std::string> files;
  bool verbose = false;
  app.add_option("-c,--command", command, "converter command string (items key=value joined by ;)")->required();
  app.add_option("-o,--output-dir", outDir, "folder for the outputs (default: the current folder)");
  app.add_flag("-v,--verbose", verbose, "print each file's explanation on stdout");
  app.add_option("files", files, "input files")->required();
  app.set_version_flag("--version", std::string("ZekConvertImage ") + ZEK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  CZekIVCommandStringParser parser;
  parser.Add(command.c_str());
  CZekIVImageConverterOptions options;
  CZekIVOptionsInterpreter().Interpret(parser, options);
  bool thumbnail = options.GetOutputFormat() == eZekIVOutputThumbnail;
  int outputType = options.GetOutputFormat();

  std::error_code ec;
  fs::create_directories(outDir, ec);
  bool progress = isatty(STDERR_FILENO) != 0;
  int failed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    if (progress) std::fprintf(stderr, "\r%zu/%zu", i + 1, files.size());
    std::vector<char> blob;
    std::string fileCommand = command;
    if (thumbnail) {
      // The file goes inside the command: a name that would end its item is refused.
      if (file.find_first_of(";\r\n") != std::string::npos) {
        std::cerr << file << ": file names with ';' or line breaks cannot be passed to the converter\n";
        ++failed;
        continue;
      }
      fileCommand += ";inputfile=" + file;
    } else if (!ReadWhole(file, blob)) {
      std::cerr << file << ": cannot read\n";
      ++failed;
      continue;
    }
    char* out = nullptr;
    int length = 0;
    char* text = nullptr;
    int ok = ZekIVConvertImage(blob.empty() ? nullptr : blob.data(), static_cast<int>(blob.size()), fileCommand.c_str(), &out,
                               &length, &text);
    std::string explanation = text != nullptr ? text : "";
    std::free(text);
    if (!ok) {
      std::cerr << file << ": " << explanation << "\n";
      ++failed;
      continue;
    }
    if (verbose) std::cout << file << "\t" << explanation << "\n";
    if (out != nullptr) {
      int type = outputType;
      fs::path target = fs::path(outDir) / (fs::path(file).stem().string() + Extension(type));
      std::ofstream o(target, std::ios::binary | std::ios::trunc);
      if (!o.write(out, length)) {
        std::cerr << target.string() << ": cannot write\n";
        ++failed;
      }
    }
    std::free(out);
  }
  if (progress) std::fprintf(stderr, "\n");
  return failed == 0 ? 0 : 1;
}
