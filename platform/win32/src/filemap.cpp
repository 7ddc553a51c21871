/*
 * Backs Win32 section handles with anonymous memory files. Creating a section sizes and commits a
 * memfd and registers an object that owns the descriptor; mapping resolves that handle and maps a
 * shared range of it. Each successful mapping records its address and length in a table guarded by
 * one mutex. Unmapping is given only an address, so it takes the length for munmap from that
 * table.
 */
#include <win32/filemap.h>
#include <win32/lasterror.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

class FileMappingObject final : public zek::HandleObject {
 public:
  FileMappingObject(int fd, uint64_t size, bool writable)
      : HandleObject(Kind::FileMapping), fd_(fd), size_(size), writable_(writable) {}
  ~FileMappingObject() override { ::close(fd_); }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  int fd_;
  uint64_t size_;
  bool writable_;
};

// Views by address, with their lengths for munmap.
std::mutex g_viewsLock;
// Callers hold g_viewsLock. The map is never destroyed, so views can still be unmapped while
// static objects are torn down at exit.
std::map<const void*, size_t>& Views() {
  static auto* views = new std::map<const void*, size_t>();
  return *views;
}

int CommitAll(int fd, uint64_t size) {
  int e;
  // posix_fallocate returns the error number itself and does not set errno, so the result is what
  // gets tested.
  do e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  while (e == EINTR);
  return e;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD maxSizeHigh, DWORD maxSizeLow,
                          LPCWSTR name) {
  const uint64_t size = (static_cast<uint64_t>(maxSizeHigh) << 32) | maxSizeLow;
  if (hFile != INVALID_HANDLE_VALUE || name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (size == 0 || (flProtect != PAGE_READONLY && flProtect != PAGE_READWRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = ::memfd_create("zek-section", MFD_CLOEXEC);
  // The section's memory is committed here, as the system commits it when the
  // section is made: a page that cannot be had later (memory committed strictly)
  // would be a signal at the view's first touch; here it is an error.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 || CommitAll(fd, size) != 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return zek::RegisterHandle(zek::MakeHandleObject<FileMappingObject>(fd, size, flProtect == PAGE_READWRITE));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto section = zek::ResolveHandleAs<FileMappingObject>(mapping, zek::HandleObject::Kind::FileMapping);
  if (!section) return nullptr;
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (offset % page != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  // The offset test comes first so that the subtraction cannot wrap. With size 0x3000 and offset
  // 0x2000, 0x1000 bytes pass and 0x1001 are refused.
  if (offset >= section->size() || bytes > section->size() - offset || (write && !section->writable())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Zero bytes means the rest of the section from the offset.
  const size_t length = bytes ? bytes : static_cast<size_t>(section->size() - offset);
  void* view = ::mmap(nullptr, length, write ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED, section->fd(),
                      static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_viewsLock);
  Views()[view] = length;
  return view;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(g_viewsLock);
    auto it = Views().find(base);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    // Erased before munmap: once unmapped, the address may go to another thread's new view, and a
    // later erase would remove that view's entry.
    Views().erase(it);
  }
  ::munmap(const_cast<void*>(base), length);
  return TRUE;
}
