// Whole files and file fragments, and images written as raw data.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <win32/file.h>

#include "Report.h"

using namespace zek::imrisk;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

// The name of a file in the making beside its target; what writers that were
// killed left under it is removed by the next writer into the folder.
constexpr const char* kPartPrefix = ".zek-iv-";

// Reads until `count` bytes are in or the file ends; the platform's read takes
// 32-bit counts.
bool ReadAll(HANDLE file, BYTE* buffer, uint64_t count) {
  while (count > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(count, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file, buffer, chunk, &got, nullptr) || got == 0) return false;
    buffer += got;
    count -= got;
  }
  return true;
}

}  // namespace

HANDLE CZekIVImageConverterEngine::OpenReadFile(const char* name, bool sequential) {
  if (name == nullptr || *name == '\0') return nullptr;
  // Names come in the thread's ANSI code page.
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, name, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  std::vector<WCHAR> wide(static_cast<size_t>(n));
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, name, -1, wide.data(), n) != n) return nullptr;
  HANDLE h = CreateFileW(wide.data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (sequential ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_FLAG_RANDOM_ACCESS), nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool CZekIVImageConverterEngine::GetFileSize(HANDLE file, int64_t& size) {
  LARGE_INTEGER li{};
  if (file == nullptr || file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &li) || li.QuadPart < 0) return false;
  size = li.QuadPart;
  return true;
}

bool CZekIVImageConverterEngine::ReadFragment(HANDLE file, int64_t offset, int count, BYTE** out) {
  const char* kMethod = "ReadFragment";
  if (file == nullptr || file == INVALID_HANDLE_VALUE || count < 1 || out == nullptr) return false;
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (offset < 0 || !SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return FailSink(kMethod, "Failed to seek to offset in file");
  // A range past the end is a short read, found before anything is allocated.
  int64_t size = 0;
  if (!GetFileSize(file, size) || offset > size || size - offset < count) return FailSink(kMethod, "Failed to read file fragment");
  std::unique_ptr<BYTE, FreeDeleter> buffer(static_cast<BYTE*>(std::malloc(static_cast<size_t>(count))));
  if (!buffer) return FailSink(kMethod, "Failed to allocate buffer for fragment");
  if (!ReadAll(file, buffer.get(), static_cast<uint64_t>(count))) return FailSink(kMethod, "Failed to read file fragment");
  *out = buffer.release();
  return true;
}

bool CZekIVImageConverterEngine::ReadFile(const char* name, char** out, int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ReadFile";
  if (out == nullptr || outLength == nullptr) return false;
  FileHandle file(OpenReadFile(name, true));
  if (!file) return Fail(msg, kMethod, "Failed to open file for reading");
  int64_t size = 0;
  if (!GetFileSize(file.get(), size)) return Fail(msg, kMethod, "Failed to obtain file size");
  // Lengths are ints: a larger file cannot be handed back.
  if (size > INT_MAX) return Fail(msg, kMethod, "File is too large to read into memory");
  // One byte at least, so an empty file still gives a buffer to free.
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(static_cast<size_t>(size > 0 ? size : 1))));
  if (!buffer) return Fail(msg, kMethod, "Failed to allocate buffer for file");
  if (!ReadAll(file.get(), reinterpret_cast<BYTE*>(buffer.get()), static_cast<uint64_t>(size)))
    return Fail(msg, kMethod, "Failed to read file");
  *out = buffer.release();
  *outLength = static_cast<int>(size);
  return true;
}

bool CZekIVImageConverterEngine::WriteFile(const char* name, const char* buffer, int length, CZekIVReturnMessage& msg) {
  const char* kMethod = "WriteFile";
  if (buffer == nullptr && length != 0) return Fail(msg, kMethod, "Invalid null input buffer");
  if (length < 0) return Fail(msg, kMethod, "Invalid negative buffer length");
  if (name == nullptr || *name == '\0') return Fail(msg, kMethod, "Failed to open file fo writing");
  // Written to a new file of this writer's own beside the target and moved
  // over it: a failed write leaves the old file as it was, and two writers of
  // one name never write into each other's file.
  const std::string target(name);
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  zek::RemoveLeftoversOfEndedWriters(folder, kPartPrefix, zek::WriterEntry::File);
  zek::WriterTemporary temporary;
  int fd = -1;
  if (temporary.Make(folder, kPartPrefix, zek::WriterEntry::File, &fd) != 0)
    return Fail(msg, kMethod, "Failed to open file fo writing");
  const std::string& part = temporary.path();
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < static_cast<size_t>(length);) {
    const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(length) - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || !MoveFileExA(part.c_str(), name, MOVEFILE_REPLACE_EXISTING)) {
    ::unlink(part.c_str());
    return Fail(msg, kMethod, "Failed to write buffer to file");
  }
  return true;
}

bool CZekIVImageConverterEngine::WriteIPData(const CZekIPData* image, const char* name, CZekIVReturnMessage& msg) {
  const char* kMethod = "WriteIPData";
  BYTE* raw = nullptr;
  int rawLength = 0;
  tagSZekIcRawRegion region{};
  if (!ConvertIPDataToRawData(image, &raw, &rawLength, &region, msg, true))
    return Fail(msg, kMethod, "Failed to convert IP data to raw data");
  std::unique_ptr<BYTE, FreeDeleter> keep(raw);
  if (!WriteFile(name, reinterpret_cast<const char*>(raw), rawLength, msg))
    return Fail(msg, kMethod, "Failed to write raw data to file");
  return true;
}
