#include <win32/path.h>

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include <win32/text.h>

#include "fold.h"

namespace zek {
namespace {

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
  return ::lstat(path.empty() ? "." : path.c_str(), &st) == 0;
}

std::string Child(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The entry of `folder` named `name` without regard to case; the first in byte
// order when several match.
std::optional<std::string> FindNoCase(const std::string& folder, std::string_view name) {
  auto wanted = detail::Upcase(Utf8ToUtf16(name));
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    std::u16string wide = Utf8ToUtf16(entry);
    if (wide.size() != wanted.size() || detail::Upcase(wide) != wanted) continue;
    if (Utf16ToUtf8Exact(wide) != std::optional<std::string>(std::string(entry))) continue;  // not UTF-8
    if (!best || entry < *best) best = std::string(entry);
  }
  ::closedir(d);
  return best;
}

std::optional<std::string> Resolve(std::string cur, const std::vector<std::string_view>& parts, bool allowParent) {
  for (std::string_view part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!allowParent) return std::nullopt;
      cur = Child(cur, part);
      continue;
    }
    std::string exact = Child(cur, part);
    if (Exists(exact)) {
      cur = std::move(exact);
      continue;
    }
    auto found = FindNoCase(cur, part);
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
  if (IsAbsolutePath(relative) || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out(base);
  for (std::string_view part : Components(relative)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    out = JoinPath(std::string_view(out), part);
  }
  return out;
}

std::optional<std::string> ResolvePathNoCase(const std::string& base, std::string_view relative) {
  if (IsAbsolutePath(relative)) return std::nullopt;
  return Resolve(base, Components(relative), false);
}

std::optional<std::string> ResolveExistingNoCase(const std::string& path) {
  if (Exists(path)) return path;
  if (path.empty()) return std::nullopt;
  return Resolve(path[0] == '/' ? "/" : "", Components(path), true);
}

}  // namespace zek
