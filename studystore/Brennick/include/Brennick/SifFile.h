#pragma once
// The .sif file frame: a 32-bit version word, then one container. Writers write
// version 1; readers take 0 and 1 alike and refuse every other value.
#include <cstdint>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include <Brennick/SifRecords.h>

inline constexpr uint32_t kSifFileVersion = 1;

enum class SifFileResult {
  Ok,
  BadPath,     // the path holds text with no exact native form
  OpenFailed,  // missing, unreadable or not creatable
  BadVersion,  // short of a version word, or a version other than 0 and 1
  BadContent,  // the container could not be read
  WriteFailed, // the medium took fewer bytes than given
  TooLarge,    // reading it back would build more than a disc's budget (nothing written)
};

namespace sif_detail {
bool WriteVersion(std::streambuf* target);
SifFileResult ReadVersion(std::streambuf* source);
SifFileResult SaveFile(std::u16string_view path, const SifField& field, const void* container);
SifFileResult LoadFile(std::u16string_view path, const SifField& field, void* container);
}  // namespace sif_detail

// The native (UTF-8) form of a wide path, converted without loss; nothing when the
// path holds a lone surrogate, so that no other file is ever opened in its place.
std::optional<std::string> SifNativePath(std::u16string_view path);

// A .sif file opened for reading from a medium: a FIFO, a device or a link at its
// name is refused (zek::OpenMediumFile), so a crafted medium cannot hold the reader.
class SifInputFile {
 public:
  SifInputFile();
  ~SifInputFile();
  // False when the path has no exact native form or names no readable regular file.
  bool Open(std::u16string_view path);
  std::streambuf* stream();
  // The errno of a read of the file that failed (0: none did): what was read
  // then ends early without the file being short.
  int readError() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> file_;
};

// Version word and container on a stream.
template <class C>
bool SifWriteContainer(std::streambuf* target, const C& container) {
  return sif_detail::WriteVersion(target) && MakeSifValue(const_cast<C*>(&container)).Write(target);
}

// Reads into a zero-filled container. On BadContent the container holds what was
// read before the failing field; release it with Free.
template <class C>
SifFileResult SifReadContainer(std::streambuf* source, C* container) {
  const SifFileResult version = sif_detail::ReadVersion(source);
  if (version != SifFileResult::Ok) return version;
  return MakeSifValue(container).Read(source) ? SifFileResult::Ok : SifFileResult::BadContent;
}

// Replaces the file at `path` with the version word and the container.
template <class C>
SifFileResult SifSaveFile(std::u16string_view path, const C& container) {
  return sif_detail::SaveFile(path, CSifValueT<C>::kField, &container);
}

// Reads the file at `path` into a zero-filled container (see SifReadContainer).
template <class C>
SifFileResult SifLoadFile(std::u16string_view path, C* container) {
  return sif_detail::LoadFile(path, CSifValueT<C>::kField, container);
}
