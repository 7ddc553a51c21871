#include <win32/mediafile.h>
#include <win32/path.h>

#include "folder_index.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string_view>
#include <vector>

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

thread_local size_t t_fileCapForTesting = 0;

}  // namespace

size_t FileCap(size_t cap) { return t_fileCapForTesting ? std::min(cap, t_fileCapForTesting) : cap; }

void SetFileCapsForTesting(size_t cap) { t_fileCapForTesting = cap; }

int OpenMediumFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from holding the caller forever.
  return RegularOnly(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

int OpenRegularFileForWriting(const std::string& path, int flags, mode_t mode) {
  // A FIFO without a reader fails at once (ENXIO) instead of holding the caller.
  return RegularOnly(
      ::open(path.c_str(), (flags & ~O_ACCMODE) | ((flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
}

namespace {

// Up to `limit` bytes of `fd`, grown as the bytes come, so a generous limit
// costs nothing on a small file; false when a read fails.
bool ReadUpTo(int fd, size_t limit, std::string& text) {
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
  text.resize(got);
  return !failed;
}

}  // namespace

std::optional<std::string> ReadMediumFile(const std::string& path, size_t limit) {
  const int fd = OpenMediumFile(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  const bool read = ReadUpTo(fd, limit, text);
  ::close(fd);
  if (!read) return std::nullopt;
  return text;
}

std::optional<std::string> ReadWholeMediumFile(const std::string& path, size_t limit, struct stat* opened) {
  const int fd = OpenMediumFile(path);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : static_cast<uint64_t>(st.st_size) > limit ? EFBIG : 0;
  std::string text;
  if (error == 0) {
    try {
      // One byte past the cap tells a file that ends there from a longer one
      // (a size can change after it was asked).
      if (!ReadUpTo(fd, limit < SIZE_MAX ? limit + 1 : limit, text)) error = errno ? errno : EIO;
      else if (text.size() > limit) error = EFBIG;
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  ::close(fd);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  if (opened) *opened = st;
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

namespace {
// Errors that say what the medium holds at a name, whenever it is asked again.
bool IsVerdict(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG || error == EACCES ||
         error == EPERM;
}
}  // namespace

void MediumPathRule::Failed(int error) {
  if (error_ == 0 && error != 0 && !IsVerdict(error)) error_ = error;
}

MediumPathRule::MediumPathRule(const std::string& root) {
  std::error_code error;
  if (!root.empty()) realRoot_ = std::filesystem::canonical(root, error).string();
  if (error) {
    realRoot_.clear();
    Failed(error.value());
  }
}

bool MediumPathRule::RealPathInside(const std::string& existing) {
  std::error_code error;
  const std::filesystem::path realPath = std::filesystem::canonical(existing, error);
  if (error) {
    Failed(error.value());
    return false;
  }
  // Compared component by component, so "/data2" is not under "/data".
  const std::filesystem::path realRoot(realRoot_);
  return std::mismatch(realRoot.begin(), realRoot.end(), realPath.begin(), realPath.end()).first == realRoot.end();
}

bool MediumPathRule::ExistingInside(const std::string& existing, const struct stat& st, bool atName) {
  if (S_ISLNK(st.st_mode)) return !atName && RealPathInside(existing);
  // An entry that is no link lies where its folder's real path puts it.
  const size_t slash = existing.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(existing).substr(slash + 1);
  if (slash == std::string::npos || slash == 0 || name == "." || name == "..") return RealPathInside(existing);
  const std::string folder = existing.substr(0, slash);
  auto known = realFolders_.find(folder);
  if (known == realFolders_.end()) known = realFolders_.emplace(folder, RealPathInside(folder)).first;
  // A folder outside may still hold the root itself.
  return known->second || RealPathInside(existing);
}

const MediumPathRule::Folder& MediumPathRule::FolderAt(const std::string& folder) {
  if (auto known = folders_.find(folder); known != folders_.end()) return known->second;
  // Walked up (not recursively: a stored path may hold any number of names)
  // to the first folder known or found; the missing ones on the way take its
  // verdict, as nothing below a missing folder exists.
  std::vector<std::string> missing;
  std::string at = folder;
  bool inside = false;
  for (;;) {
    if (auto known = folders_.find(at); known != folders_.end()) {
      inside = known->second.inside;
      break;
    }
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      inside = ExistingInside(at, st, false);
      folders_.emplace(at, Folder{at, inside});
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      Failed(errno);
      folders_.emplace(at, Folder{});
      break;
    }
    // Readers match a medium's names without regard to case: what they would
    // open is what is checked, not the name as written.
    int lookUp = 0;
    std::optional<std::string> found = ResolveExistingNoCase(at, &lookUp);
    if (found && *found != at && ::lstat(found->c_str(), &st) == 0) {
      inside = ExistingInside(*found, st, false);
      folders_.emplace(at, Folder{std::move(*found), inside});
      break;
    }
    // A folder that could not be read whole may hold it in another case, as a
    // link leading out: as unknown as a failed lstat.
    if (!found && lookUp != ENOENT && lookUp != ENOTDIR) {
      Failed(lookUp);
      folders_.emplace(at, Folder{});
      break;
    }
    missing.push_back(at);
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || std::string_view(at).substr(slash + 1) == "..") break;
    at.resize(slash);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
  }
  for (std::string& name : missing) folders_.emplace(std::move(name), Folder{std::string(), inside});
  return folders_.find(folder)->second;
}

bool MediumPathRule::Inside(const std::string& path) {
  if (realRoot_.empty() || path.empty() || error_ != 0) return false;
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat st;
  const size_t slash = entry.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(slash + 1);
  if (slash == std::string::npos || slash == 0 || name == "." || name == "..") {
    // No folder of its own to remember: the entry alone decides.
    if (::lstat(entry.c_str(), &st) == 0) return ExistingInside(entry, st, true);
    Failed(errno);
    return false;
  }
  std::string folderPath = entry.substr(0, slash);
  while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();
  // The folder's answer is kept for the walk, so the names of a folder that is
  // missing cost nothing, and those of a folder found in another case one lstat.
  const Folder& folder = FolderAt(folderPath);
  if (folder.found.empty()) return folder.inside;
  std::string at = folder.found == folderPath ? entry : folder.found + "/" + std::string(name);
  if (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      Failed(errno);
      return false;
    }
    int lookUp = 0;
    const std::optional<std::string> other = detail::FindInFolderNoCase(folder.found, name, nullptr, &lookUp);
    if (!other && lookUp != ENOENT && lookUp != ENOTDIR) {
      Failed(lookUp);  // the folder could not be read whole
      return false;
    }
    if (!other || *other == name) return folder.inside;  // not there (yet)
    at = folder.found + "/" + *other;
    if (::lstat(at.c_str(), &st) != 0) return folder.inside;
  }
  return ExistingInside(at, st, true);
}

bool MediumPathInside(const std::string& root, const std::string& path) { return MediumPathRule(root).Inside(path); }

bool MediumEntryInside(const std::string& root, const std::string& path, int* error) {
  if (error) *error = 0;
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (error && !IsVerdict(errno)) *error = errno;
    return false;
  }
  MediumPathRule rule(root);
  const bool inside = rule.Inside(path);
  if (error) *error = rule.error();
  return inside;
}

}  // namespace zek
