#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <Brennick/SifFile.h>

std::optional<std::string> SifNativePath(std::u16string_view path) { return zek::Utf16ToUtf8Exact(path); }

namespace {
// Fields are small transfers; a larger buffer than the default keeps the number
// of system calls for a study with thousands of images low.
constexpr std::streamsize kFileBuffer = 64 * 1024;

// A file's bytes encoded in memory, in one block grown by doubling with
// realloc: a large block grows in place or by remapping its pages, where a
// string buffer allocates, copies and faults in a new block at every step.
class EncodedBytes final : public std::streambuf {
 public:
  EncodedBytes() = default;
  EncodedBytes(const EncodedBytes&) = delete;
  EncodedBytes& operator=(const EncodedBytes&) = delete;
  ~EncodedBytes() override { std::free(data_); }
  std::string_view view() const { return {data_, size_}; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    if (!Reserve(size_ + static_cast<size_t>(n))) return 0;
    std::memcpy(data_ + size_, s, static_cast<size_t>(n));
    size_ += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  bool Reserve(size_t need) {
    if (need <= capacity_) return true;
    const size_t capacity = std::max(need, capacity_ != 0 ? capacity_ * 2 : size_t{64 * 1024});
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};
}  // namespace

// A read buffer over a descriptor it owns, which keeps the errno of a read
// that failed (a stream only sees the end of its input either way).
class SifInputFile::Buffer final : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd), data_(static_cast<size_t>(kFileBuffer)) {}
  ~Buffer() override { ::close(fd_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_ != 0) return traits_type::eof();
    for (;;) {
      const ssize_t n = ::read(fd_, data_.data(), data_.size());
      if (n > 0) {
        setg(data_.data(), data_.data(), data_.data() + n);
        return traits_type::to_int_type(*gptr());
      }
      if (n == 0) return traits_type::eof();
      if (errno == EINTR) continue;
      error_ = errno;
      return traits_type::eof();
    }
  }
  // The readers ask the size left and give back what they staged.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type target = off;
    if (dir == std::ios_base::cur) {
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at < 0) return pos_type(off_type(-1));
      target = off_type(at) - off_type(egptr() - gptr()) + off;
    } else if (dir == std::ios_base::end) {
      const off_t size = ::lseek(fd_, 0, SEEK_END);
      if (size < 0) return pos_type(off_type(-1));
      target = off_type(size) + off;
    }
    if (target < 0 || ::lseek(fd_, off_t(target), SEEK_SET) < 0) return pos_type(off_type(-1));
    setg(data_.data(), data_.data(), data_.data());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int fd_;
  int error_ = 0;
  std::vector<char> data_;
};

SifInputFile::SifInputFile() = default;
SifInputFile::~SifInputFile() = default;

std::streambuf* SifInputFile::stream() { return file_.get(); }

int SifInputFile::readError() const { return file_ ? file_->error() : 0; }

bool SifInputFile::Open(std::u16string_view path) {
  file_.reset();
  const std::optional<std::string> native = SifNativePath(path);
  if (!native) return false;
  const int fd = zek::OpenMediumFile(*native);
  if (fd < 0) return false;
  // The buffer owns the descriptor from here on and closes it.
  file_ = std::make_unique<Buffer>(fd);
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
  EncodedBytes bytes;
  uint64_t built = 0;
  if (!WriteVersion(&bytes) || !WriteValue(field, container, &bytes, &built)) return SifFileResult::WriteFailed;
  // The store would refuse the file: it is not written.
  if (built > kSifDiscBudgetBytes - std::min<uint64_t>(kSifDiscBudgetBytes, field.record ? field.record->size : 0))
    return SifFileResult::TooLarge;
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
  return ReadValue(field, container, file.stream(), nullptr) ? SifFileResult::Ok : SifFileResult::BadContent;
}

}  // namespace sif_detail
