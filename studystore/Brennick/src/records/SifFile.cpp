#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <Brennick/SifFile.h>

std::optional<std::string> SifNativePath(std::u16string_view path) { return zek::Utf16ToUtf8Exact(path); }

namespace {
// Fields are small transfers; a larger buffer than the default keeps the number
// of system calls for a study with thousands of images low.
constexpr std::streamsize kFileBuffer = 64 * 1024;
}  // namespace

SifInputFile::SifInputFile() = default;
SifInputFile::~SifInputFile() = default;

bool SifInputFile::Open(std::u16string_view path) {
  file_.reset();
  const std::optional<std::string> native = SifNativePath(path);
  if (!native) return false;
  const int fd = zek::OpenMediumFile(*native);
  if (fd < 0) return false;
  // The buffer owns the descriptor from here on and closes it.
  file_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary, kFileBuffer);
  return true;
}

namespace sif_detail {

bool WriteVersion(std::streambuf* target) {
  const unsigned char word[4] = {kSifFileVersion & 0xFF, 0, 0, 0};
  return target && target->sputn(reinterpret_cast<const char*>(word), 4) == 4;
}

SifFileResult ReadVersion(std::streambuf* source) {
  unsigned char word[4];
  if (!source || source->sgetn(reinterpret_cast<char*>(word), 4) != 4) return SifFileResult::BadVersion;
  const uint32_t version = uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24;
  // The version selects nothing: 0 and 1 are read alike.
  return version <= 1 ? SifFileResult::Ok : SifFileResult::BadVersion;
}

SifFileResult SaveFile(std::u16string_view path, const SifField& field, const void* container) {
  const std::optional<std::string> native = SifNativePath(path);
  if (!native) return SifFileResult::BadPath;
  // Encoded in memory and renamed into place: a failed save leaves the old file.
  std::stringbuf bytes(std::ios::out | std::ios::binary);
  if (!WriteVersion(&bytes) || !WriteValue(field, container, &bytes)) return SifFileResult::WriteFailed;
  const int error = zek::AtomicWriteFile(*native, bytes.view(), 0644);
  if (error == 0) return SifFileResult::Ok;
  return error == ENOSPC || error == EIO || error == EDQUOT ? SifFileResult::WriteFailed : SifFileResult::OpenFailed;
}

SifFileResult LoadFile(std::u16string_view path, const SifField& field, void* container) {
  if (!SifNativePath(path)) return SifFileResult::BadPath;
  SifInputFile file;
  if (!file.Open(path)) return SifFileResult::OpenFailed;
  const SifFileResult version = ReadVersion(file.stream());
  if (version != SifFileResult::Ok) return version;
  return ReadValue(field, container, file.stream()) ? SifFileResult::Ok : SifFileResult::BadContent;
}

}  // namespace sif_detail
