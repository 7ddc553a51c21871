#include <win32/mediafile.h>
#include <win32/path.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zek {

namespace {

// Keeps `fd` only when it is a regular file, back in blocking mode.
int RegularOnly(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenMediumFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from holding the caller forever.
  return RegularOnly(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

int OpenRegularFileForWriting(const std::string& path, int flags, mode_t mode) {
  // A FIFO without a reader fails at once (ENXIO) instead of holding the caller.
  return RegularOnly(
      ::open(path.c_str(), (flags & ~O_ACCMODE) | O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
}

std::optional<std::string> ReadMediumFile(const std::string& path, size_t limit) {
  const int fd = OpenMediumFile(path);
  if (fd < 0) return std::nullopt;
  // Grown as the bytes come, so a generous limit costs nothing on a small file.
  std::string text;
  size_t got = 0;
  bool failed = false;
  while (got < limit) {
    text.resize(got + std::min<size_t>(limit - got, 4096));
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  text.resize(got);
  return text;
}

void SplitMediumText(std::string bytes, bool capped, MediumTextLines* out) {
  out->lines.clear();
  out->capped = capped;
  out->bytes = std::move(bytes);
  std::string_view all(out->bytes);
  size_t start = all.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  size_t kept = start;  // where the bytes of the lines kept end
  while (start < all.size()) {
    size_t end = start;
    while (end < all.size() && all[end] != '\r' && all[end] != '\n') ++end;
    if (end == all.size() && capped) break;  // cut by the cap: not a whole line
    out->lines.push_back(all.substr(start, end - start));
    kept = end;
    start = end + 1;
    if (end + 1 < all.size() && all[end] == '\r' && all[end + 1] == '\n') ++start;
  }
  // Shrinking keeps the storage, so the views stay valid.
  if (capped) out->bytes.resize(kept);
}

bool ReadMediumTextLines(const std::string& path, size_t limit, MediumTextLines* out) {
  // One byte past the cap tells a file that ends there from a longer one.
  const size_t read = limit < SIZE_MAX ? limit + 1 : limit;
  std::optional<std::string> bytes = ReadMediumFile(path, read);
  if (!bytes) return false;
  const bool capped = bytes->size() > limit;
  if (capped) bytes->resize(limit);
  SplitMediumText(std::move(*bytes), capped, out);
  return true;
}

MediumPathRule::MediumPathRule(const std::string& root) {
  std::error_code error;
  if (!root.empty()) realRoot_ = std::filesystem::canonical(root, error).string();
  if (error) realRoot_.clear();
}

bool MediumPathRule::RealPathInside(const std::string& existing) {
  std::error_code error;
  const std::filesystem::path realPath = std::filesystem::canonical(existing, error);
  if (error) return false;
  // Compared component by component, so "/data2" is not under "/data".
  const std::filesystem::path realRoot(realRoot_);
  return std::mismatch(realRoot.begin(), realRoot.end(), realPath.begin(), realPath.end()).first == realRoot.end();
}

bool MediumPathRule::Inside(const std::string& path) {
  if (realRoot_.empty() || path.empty()) return false;
  // The longest part of the path that exists; the names after it are ones the
  // kernel cannot walk through (yet).
  std::string existing = path;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  bool atName = true;  // the entry itself exists
  struct stat st;
  while (::lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    // Readers match a medium's names without regard to case: what they would
    // open is what is checked, not the name as written.
    if (std::optional<std::string> found = ResolveExistingNoCase(existing);
        found && *found != existing && ::lstat(found->c_str(), &st) == 0) {
      existing = std::move(*found);
      break;
    }
    const size_t slash = existing.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (std::string_view(existing).substr(slash + 1) == "..") return false;
    existing.resize(slash);
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    atName = false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (atName) return false;
    return RealPathInside(existing);
  }
  // An entry that is no link lies where its folder's real path puts it.
  const size_t slash = existing.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(existing).substr(slash + 1);
  if (slash == std::string::npos || slash == 0 || name == "." || name == "..") return RealPathInside(existing);
  const std::string folder = existing.substr(0, slash);
  auto known = folders_.find(folder);
  if (known == folders_.end()) known = folders_.emplace(folder, RealPathInside(folder)).first;
  // A folder outside may still hold the root itself.
  return known->second || RealPathInside(existing);
}

bool MediumPathInside(const std::string& root, const std::string& path) { return MediumPathRule(root).Inside(path); }

bool MediumEntryInside(const std::string& root, const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && MediumPathInside(root, path);
}

}  // namespace zek
