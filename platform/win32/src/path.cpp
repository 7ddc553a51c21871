/*
 * Converts Windows-style path text to native paths and finds existing files whose names may differ
 * from the request in case. PathInside only joins text and never looks at the disk. The two NoCase
 * lookups split a path with Components and walk it in Resolve, which asks the file system about
 * one name at a time. Failures come back as an empty optional, with an errno value where the
 * caller gave a place for it.
 */
#include <win32/path.h>

#include <sys/stat.h>

#include <cerrno>

#include <vector>

#include <win32/text.h>

#include "folder_index.h"

namespace zek {
namespace {

// Empty names are dropped, so "/a//b/" gives "a" and "b"; the leading slash is lost and callers
// must supply the root. The views point into `path`, which must outlive them.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsPathSeparator(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling link still counts as existing.
  return ::lstat(path.empty() ? "." : path.c_str(), &st) == 0;
}

std::string Child(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// `error` as FindInFolderNoCase gives it: ENOENT when some component is absent.
std::optional<std::string> Resolve(std::string cur, const std::vector<std::string_view>& parts, bool allowParent,
                                   int& error) {
  error = 0;
  for (std::string_view part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!allowParent) {
        error = EINVAL;
        return std::nullopt;
      }
      // The ".." is appended rather than cancelling the previous name, because after a symbolic
      // link the parent is that of the link's target.
      cur = Child(cur, part);
      continue;
    }
    std::string exact = Child(cur, part);
    // The spelling as written wins when names differing only in case exist side by side, and it
    // saves a folder search.
    if (Exists(exact)) {
      cur = std::move(exact);
      continue;
    }
    auto found = detail::FindInFolderNoCase(cur, part, nullptr, &error);
    if (!found) return std::nullopt;
    cur = Child(cur, *found);
  }
  return cur;
}

}  // namespace

std::optional<std::string> ToNativePath(std::u16string_view path) {
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return Utf16ToUtf8Exact(p);
}

std::u16string ToWidePath(std::string_view native) { return Utf8ToUtf16(native); }

std::optional<std::string> PathInside(std::string_view base, std::string_view relative) {
  // A NUL inside the text would end the path early once it is passed as a C string.
  if (IsAbsolutePath(relative) || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out(base);
  for (std::string_view part : Components(relative)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    out = JoinPath(std::string_view(out), part);
  }
  return out;
}

std::optional<std::string> ResolvePathNoCase(const std::string& base, std::string_view relative, int* error) {
  int ignored = 0;
  int& e = error ? *error : ignored;
  if (IsAbsolutePath(relative)) {
    e = EINVAL;
    return std::nullopt;
  }
  return Resolve(base, Components(relative), false, e);
}

namespace detail {

std::optional<std::string> ResolveExistingNoCase(const std::string& path, bool* folderAsWritten, int* error) {
  int ignored = 0;
  int& e = error ? *error : ignored;
  e = 0;
  *folderAsWritten = false;
  if (Exists(path)) return path;
  e = ENOENT;
  if (path.empty()) return std::nullopt;
  const std::string root = path[0] == '/' ? "/" : "";
  std::vector<std::string_view> parts = Components(path);
  // Most misses are of the last name only: when the folder exists as written,
  // the walk below would take every folder as it stands and look up the last
  // name alone, so that is done directly.
  if (!parts.empty() && parts.back() != "." && parts.back() != "..") {
    // For "/Data/sub/X.txt" this builds "/Data/sub", leaving "X.txt" to be looked up.
    std::string folder = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i] != ".") folder = Child(folder, parts[i]);
    struct stat st {};
    if (::lstat(folder.empty() ? "." : folder.c_str(), &st) == 0) {
      *folderAsWritten = true;
      // A folder (not a link to one) is what the index would stat again.
      auto found = FindInFolderNoCase(folder, parts.back(), S_ISDIR(st.st_mode) ? &st : nullptr, &e);
      if (!found) return std::nullopt;
      return Child(folder, *found);
    }
  }
  return Resolve(root, parts, true, e);
}

}  // namespace detail

std::optional<std::string> ResolveExistingNoCase(const std::string& path, int* error) {
  // Needs no initial value: the detail version sets it before any return.
  bool folderAsWritten;
  return detail::ResolveExistingNoCase(path, &folderAsWritten, error);
}

}  // namespace zek
