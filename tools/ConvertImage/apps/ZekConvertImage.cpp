// Converts image files under one command string, many files per run: each
// file is read and handed to the converter as a blob (thumbnails take the file
// by name), and the output is written beside the others in the output folder.
// Files are converted on several threads; messages and outputs follow the
// files' order, as one thread would give them.
// Exit codes: 0 every file converted, 1 some failed, 2 bad command line.
#include <CLI/CLI.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// What converting one file gave; reported (and written) in the files' order.
struct Converted {
  bool ok = false;
  std::string error;  // our own message when the converter was not reached
  std::string explanation;
  char* out = nullptr;  // malloc'ed by the converter
  int length = 0;
};

Converted ConvertOne(const std::string& file, const std::string& command, bool thumbnail) {
  Converted r;
  std::vector<char> blob;
  std::string fileCommand = command;
  if (thumbnail) {
    // The file goes inside the command: a name that would end its item is refused.
    if (file.find_first_of(";\r\n") != std::string::npos) {
      r.error = "file names with ';' or line breaks cannot be passed to the converter";
      return r;
    }
    fileCommand += ";inputfile=" + file;
  } else if (!ReadWhole(file, blob)) {
    r.error = "cannot read";
    return r;
  }
  char* text = nullptr;
  r.ok = ZekIVConvertImage(blob.empty() ? nullptr : blob.data(), static_cast<int>(blob.size()), fileCommand.c_str(), &r.out,
                           &r.length, &text) != 0;
  if (text != nullptr) r.explanation = text;
  std::free(text);
  if (!r.ok) r.out = nullptr;
  return r;
}

// Converts files on `jobs` threads, a few files ahead of the one reported
// next, and hands the results to `report` one by one in the files' order.
template <class Report>
void ConvertAll(const std::vector<std::string>& files, const std::string& command, bool thumbnail, unsigned jobs,
                Report report) {
  const size_t n = files.size();
  std::vector<std::optional<Converted>> results(n);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0, reported = 0;
  const size_t ahead = 2 * static_cast<size_t>(jobs);
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return next >= n || next < reported + ahead; });
      if (next >= n) return;
      size_t i = next++;
      lock.unlock();
      Converted r = ConvertOne(files[i], command, thumbnail);
      lock.lock();
      results[i] = std::move(r);
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
  if (jobs <= 1) {
    for (size_t i = 0; i < n; ++i) report(i, ConvertOne(files[i], command, thumbnail));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return results[i].has_value(); });
    Converted r = std::move(*results[i]);
    results[i].reset();
    lock.unlock();
    report(i, std::move(r));
    lock.lock();
    reported = i + 1;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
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
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("-c,--command", command, "converter command string (items key=value joined by ;)")->required();
  app.add_option("-o,--output-dir", outDir, "folder for the outputs (default: the current folder)");
  app.add_option("-j,--jobs", jobs, "files converted at once (default: the processors; messages and outputs keep the files' order)")
      ->check(CLI::Range(1u, 256u));
  app.add_flag("-v,--verbose", verbose, "print each file's explanation on stdout");
  app.add_option("files", files, "input files")->required();
  app.set_version_flag("--version", std::string("ZekConvertImage ") + ZEK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  // Every file allocates and frees the same few large buffers: keep them in the
  // heap for the next file instead of mapping fresh, zeroed pages each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  CZekIVCommandStringParser parser;
  parser.Add(command.c_str());
  CZekIVImageConverterOptions options;
  CZekIVOptionsInterpreter().Interpret(parser, options);
  const bool thumbnail = options.GetOutputFormat() == eZekIVOutputThumbnail;
  const int outputType = options.GetOutputFormat();

  std::error_code ec;
  fs::create_directories(outDir, ec);
  const bool progress = isatty(STDERR_FILENO) != 0;
  int failed = 0;
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, files.size())));
  ConvertAll(files, command, thumbnail, jobs, [&](size_t i, Converted r) {
    const std::string& file = files[i];
    if (progress) std::fprintf(stderr, "\r%zu/%zu", i + 1, files.size());
    if (!r.error.empty() || !r.ok) {
      std::cerr << file << ": " << (r.error.empty() ? r.explanation : r.error) << "\n";
      ++failed;
      return;
    }
    if (verbose) std::cout << file << "\t" << r.explanation << "\n";
    if (r.out != nullptr) {
      fs::path target = fs::path(outDir) / (fs::path(file).stem().string() + Extension(outputType));
      std::ofstream o(target, std::ios::binary | std::ios::trunc);
      if (!o.write(r.out, r.length)) {
        std::cerr << target.string() << ": cannot write\n";
        ++failed;
      }
    }
    std::free(r.out);
  });
  if (progress) std::fprintf(stderr, "\n");
  return failed == 0 ? 0 : 1;
}
