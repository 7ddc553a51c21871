// Converts image files under one command string, many files per run: each
// file is read and handed to the converter as a blob (thumbnails take the file
// by name), and the output is written beside the others in the output folder.
// Files are converted on several threads; messages and outputs follow the
// files' order, as one thread would give them. No output ever replaces an
// input or an output written earlier in the run: such a name gets a number.
// Exit codes: 0 every file converted, 1 some failed, 2 bad command line.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <win32/file.h>

namespace fs = std::filesystem;

namespace {

const char kKeys[] =
    "Command string keys (key=value items joined by ';'):\n"
    "  output       what to write (below); 0 or none: the input's own kind\n"
    "  rows, columns  size of a JPEG or thumbnail (one keeps the aspect)\n"
    "  compression  ratio of a lossy output (default 10)\n"
    "  frame        frame of a multi-frame object (from 1; default the first)\n"
    "  input        kind of the input (0 or none: detected)\n"
    "  version      1: report the library version\n"
    "Outputs for DICOM inputs (inputfile= is not accepted: name the files):\n"
    "  1   .jpg  lossless JPEG (process 14) with 8 or 16 bits per sample\n"
    "  2   .jpg  lossy JPEG: baseline for 8-bit images, 12-bit extended for wider ones\n"
    "  8   .dcm  DICOM, lossless JPEG\n"
    "  9   .dcm  DICOM, lossy JPEG (more than 12 bits: lossy JPEG 2000)\n"
    "  10  .dcm  DICOM, wavelet (lossy JPEG 2000)\n"
    "  11  .dcm  DICOM, lossless JPEG 2000\n"
    "  12  .dcm  DICOM, lossy JPEG 2000\n"
    "  13  .dcm  DICOM, RLE\n"
    "  15  .jpg  thumbnail: baseline 8-bit JPEG inside rows x columns (default 128)\n"
    "Lossy JPEG files: output 9 wraps them in DICOM (.dcm); wavelet files: outputs 1 and 2.\n"
    "Common image viewers open neither lossless JPEG nor 12- or 16-bit JPEG: outputs\n"
    "1 and 2 are for DICOM tools; for a picture anyone can open, use output=15.\n"
    "Outputs are named after their inputs; a name already used in the run or held by\n"
    "an input gets a number (I0001.jpg, I0001-1.jpg, ...). A file that gives no output\n"
    "fails.";

// The keys the converter reads; any other key it ignores.
bool KnownKey(const std::string& key) {
  static const char* const kKnown[] = {"input", "output", "rows", "columns", "compression", "version", "frame"};
  for (const char* k : kKnown)
    if (key == k) return true;
  return false;
}

const char* Extension(int output) {
  if (output >= eZekIVBlobTypeDicom && output <= eZekIVBlobTypeDicomRle) return ".dcm";
  if (output == eZekIVBlobTypeWavelet) return ".wav";
  if (output == eZekIVBlobTypeLosslessJ2K || output == eZekIVBlobTypeLossyJ2K) return ".j2k";
  return ".jpg";
}

// A regular file read whole (devices and FIFOs are not waited on).
bool ReadWhole(const fs::path& file, std::vector<char>& bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 0x7FFFFFFF;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The outputs' names: an input's stem and the output's extension, numbered
// when the name was already written in this run or is one of the inputs.
class Namer {
 public:
  Namer(fs::path folder, const std::vector<std::string>& inputs) : m_Folder(std::move(folder)) {
    for (const std::string& f : inputs)
      if (std::optional<FileId> id = IdOf(f)) m_Inputs.insert(*id);
  }
  fs::path Next(const std::string& input, const char* extension) {
    const std::string stem = fs::path(input).stem().string();
    for (unsigned n = 0;; ++n) {
      fs::path candidate = m_Folder / (n == 0 ? stem + extension : stem + "-" + std::to_string(n) + extension);
      if (m_Written.count(candidate.string()) != 0) continue;
      std::optional<FileId> id = IdOf(candidate);
      if (id && m_Inputs.count(*id) != 0) continue;
      m_Written.insert(candidate.string());
      return candidate;
    }
  }

 private:
  fs::path m_Folder;
  std::set<FileId> m_Inputs;
  std::set<std::string> m_Written;
};

// The name of this run's files in the making; what runs that were killed left
// under it is removed when a run starts writing into the folder.
constexpr const char* kPartName = ".zek-convert-";

// Written to a new file beside the target and renamed over it: a failed write
// or close leaves no partial output, and a link at the target is replaced, not
// followed.
bool WriteOutput(const fs::path& target, const char* data, int length) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  zek::WriterTemporary temporary;
  int fd = -1;
  if (temporary.Make(folder.string(), kPartName, zek::WriterEntry::File, &fd) != 0) return false;
  const std::string& part = temporary.path();
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < static_cast<size_t>(length);) {
    ssize_t n = ::write(fd, data + done, static_cast<size_t>(length) - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(part.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(part.c_str());
  return ok;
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
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.error = "cannot read (not a regular file)";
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
  if (jobs <= 1) {
    for (size_t i = 0; i < n; ++i) report(i, ConvertOne(files[i], command, thumbnail));
    return;
  }
  // `jobs` converting threads; this one only reports and writes.
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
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
               "Example: ZekConvertImage -c \"output=15;rows=256\" -o out a.dcm b.dcm\n"
               "Exit codes: 0 every file converted, 1 some failed, 2 bad command line."};
  app.footer(kKeys);
  std::string command;
  std::string outDir = ".";
  std::vector<std::string> files;
  bool verbose = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("-c,--command", command, "converter command string (items key=value joined by ;)")->required();
  app.add_option("-o,--output-dir", outDir, "folder for the outputs (default: the current folder)");
  app.add_option("-j,--jobs", jobs, "files converted at once (default: the processors; messages and outputs keep the files' order)")
      ->check(CLI::Range(1u, 256u));
  app.add_flag("-v,--verbose", verbose, "print each file, its output and the explanation on stdout");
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

  // Refused here as the converter would refuse it, with a message of our own.
  if (command.size() > kZekIVMaxCommandLength) {
    std::cerr << "the command string is longer than " << kZekIVMaxCommandLength << " characters\n";
    return 2;
  }
  CZekIVCommandStringParser parser;
  parser.Add(command.c_str());
  CZekIVImageConverterOptions options;
  CZekIVOptionsInterpreter().Interpret(parser, options);
  // The files come from the command line; an inputfile item would replace every one of them.
  std::string unknown;
  for (int i = 0; i < parser.GetNumberOfCommands(); ++i) {
    std::string key, value;
    parser.GetCommand(i, key, value);
    if (key == "inputfile") {
      std::cerr << "the command string may not name an input file (inputfile=): name the files on the command line\n";
      return 2;
    }
    if (!key.empty() && !KnownKey(key)) unknown += (unknown.empty() ? "" : ", ") + key;
  }
  const bool thumbnail = options.GetOutputFormat() == eZekIVOutputThumbnail;
  const int outputType = options.GetOutputFormat();

  std::error_code ec;
  fs::create_directories(outDir, ec);
  zek::RemoveLeftoversOfEndedWriters(outDir.empty() ? std::string(".") : outDir, kPartName, zek::WriterEntry::File);
  Namer namer(outDir, files);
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
    if (r.out == nullptr) {
      // Nothing to write is no conversion: say why, with what the converter said.
      std::cerr << file << ": no output written";
      if (!r.explanation.empty()) std::cerr << ": " << r.explanation;
      else std::cerr << ": the command string asks for no conversion";
      if (!unknown.empty()) std::cerr << " (unknown keys: " << unknown << ")";
      std::cerr << "\n";
      ++failed;
      return;
    }
    fs::path target = namer.Next(file, Extension(outputType));
    if (!WriteOutput(target, r.out, r.length)) {
      std::cerr << target.string() << ": cannot write\n";
      ++failed;
    } else if (verbose) {
      std::cout << file << "\t" << target.filename().string() << "\t" << r.explanation << "\n";
    }
    std::free(r.out);
  });
  if (progress) std::fprintf(stderr, "\n");
  return failed == 0 ? 0 : 1;
}
