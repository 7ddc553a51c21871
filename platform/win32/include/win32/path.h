#pragma once
// Paths. Native paths (UTF-8, '/') are what is opened and handed out; paths
// stored in files keep their '\' and are accepted everywhere; every search for
// a separator treats '\' and '/' alike.
#include <optional>
#include <string>
#include <string_view>

namespace zek {

template <class Ch>
constexpr bool IsPathSeparator(Ch c) {
  return c == Ch('/') || c == Ch('\\');
}

// Position of the last separator of either kind, or npos.
template <class Ch>
size_t LastSeparator(std::basic_string_view<Ch> path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsPathSeparator(path[i - 1])) return i - 1;
  return std::basic_string_view<Ch>::npos;
}

// The name after the last separator ("a\b/c.txt" gives "c.txt").
template <class Ch>
std::basic_string_view<Ch> PathFileName(std::basic_string_view<Ch> path) {
  size_t s = LastSeparator(path);
  return s == std::basic_string_view<Ch>::npos ? path : path.substr(s + 1);
}
inline std::string_view PathFileName(const std::string& p) { return PathFileName(std::string_view(p)); }
inline std::u16string_view PathFileName(const std::u16string& p) { return PathFileName(std::u16string_view(p)); }

// The folder part without its final separator ("a\b/c.txt" gives "a\b"; "/x"
// gives "/"; a bare name gives "").
template <class Ch>
std::basic_string_view<Ch> PathFolder(std::basic_string_view<Ch> path) {
  size_t s = LastSeparator(path);
  if (s == std::basic_string_view<Ch>::npos) return {};
  return s == 0 ? path.substr(0, 1) : path.substr(0, s);
}
inline std::string_view PathFolder(const std::string& p) { return PathFolder(std::string_view(p)); }
inline std::u16string_view PathFolder(const std::u16string& p) { return PathFolder(std::u16string_view(p)); }

// folder + one separator + name; the separator is '/' unless the folder already
// ends in one of either kind. An empty folder gives the name.
template <class Ch>
std::basic_string<Ch> JoinPath(std::basic_string_view<Ch> folder, std::basic_string_view<Ch> name) {
  std::basic_string<Ch> out(folder);
  while (!name.empty() && IsPathSeparator(name.front())) name.remove_prefix(1);
  if (!out.empty() && !IsPathSeparator(out.back()) && !name.empty()) out += Ch('/');
  out += name;
  return out;
}
inline std::string JoinPath(std::string_view folder, std::string_view name) {
  return JoinPath<char>(folder, name);
}
inline std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  return JoinPath<char16_t>(folder, name);
}

// Rooted: begins with a separator, or with a drive ("C:") as a stored Windows
// path may.
template <class Ch>
bool IsAbsolutePath(std::basic_string_view<Ch> path) {
  if (!path.empty() && IsPathSeparator(path[0])) return true;
  return path.size() >= 2 && path[1] == Ch(':') &&
         ((path[0] >= Ch('A') && path[0] <= Ch('Z')) || (path[0] >= Ch('a') && path[0] <= Ch('z')));
}
inline bool IsAbsolutePath(const std::string& p) { return IsAbsolutePath(std::string_view(p)); }
inline bool IsAbsolutePath(const std::u16string& p) { return IsAbsolutePath(std::u16string_view(p)); }

// A wide path (either separator) as a native one: '\' becomes '/' and the text
// is converted to UTF-8 without loss; nothing when it holds a lone surrogate.
std::optional<std::string> ToNativePath(std::u16string_view path);
// A native path as wide text, to hand out.
std::u16string ToWidePath(std::string_view native);

// A path taken from a file or a peer, made to stay inside `base`: it must be
// relative, and no component may be "..", so no link-free reading of it leaves
// the folder. Separators of either kind; "." and empty components are dropped.
// Gives base joined with the cleaned path, or nothing when the path would leave.
std::optional<std::string> PathInside(std::string_view base, std::string_view relative);

// Finds the existing entry `relative` names under `base`, whatever the case of
// each component on disk ("studyinf.sif" finds STUDYINF.SIF, "VIEWER/bin" finds
// viewer/BIN). An exact match wins; among entries that differ only by case the
// first in byte order is taken. Separators of either kind; ".." is refused.
// Nothing when some component does not exist, or when a folder it was looked
// for in could not be read whole; `*error`, when given, tells which: 0 when
// found, ENOENT or ENOTDIR when absent, EINVAL for a path refused, else the
// errno of the failed read (the entry may well be there).
std::optional<std::string> ResolvePathNoCase(const std::string& base, std::string_view relative,
                                             int* error = nullptr);

// As above for a whole native path: the part that exists as written is taken as
// it is, the rest is matched without regard to case. Nothing when it cannot be
// found; `*error` as above.
std::optional<std::string> ResolveExistingNoCase(const std::string& path, int* error = nullptr);

}  // namespace zek
