/*
 * Bounded string copies, number-syntax checks, path splitting and joining, folder creation and
 * folder listing, offered as C functions. The path functions build their answer in a std::string
 * and hand it out through one helper, which copies the whole text or fails with an empty target.
 * The copy and append functions cut what does not fit instead. A folder listing is read completely
 * when opened, and later calls only step through it.
 */
#include <druvelle/druvelle.h>

#include <win32/env.h>
#include <win32/file.h>
#include <win32/readdir.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Cut position at most `n` bytes into `s` that does not split a UTF-8 sequence.
size_t CharBoundary(const char* s, size_t n) {
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Here `bound` is the size of the whole buffer, terminator included: "abc" needs a bound of at
// least 4. A text that does not fit is never cut, since a shortened path would name something
// else.
int Put(char* target, int bound, const std::string& text) {
  if (target == nullptr || bound <= 0) return -1;
  target[0] = 0;
  if (text.size() >= static_cast<size_t>(bound)) return -1;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return 0;
}

int Fail(char* target, int bound) {
  if (target != nullptr && bound > 0) target[0] = 0;
  return -1;
}

bool Sep(char c) { return c == '/' || c == '\\'; }

size_t LastSep(const std::string& p) {
  size_t i = p.find_last_of("/\\");
  return i;
}

}  // namespace

// Unlike in Put, `bound` counts text bytes without the terminator, so `target` must have room for
// bound + 1 bytes.
extern "C" char* zekstr_cpy(char* target, const char* source, int bound) {
  if (target == nullptr) return nullptr;
  if (source == nullptr || bound <= 0) {
    if (bound >= 0) target[0] = 0;
    return target;
  }
  size_t n = strnlen(source, static_cast<size_t>(bound));
  // With "aé" (61 C3 A9) and a bound of 2, the byte after the cut is a continuation byte, so the
  // cut moves back to 1 and only "a" is copied.
  if (n == static_cast<size_t>(bound) && source[n] != 0) n = CharBoundary(source, n);
  // memmove, because source and target may overlap.
  std::memmove(target, source, n);
  target[n] = 0;
  return target;
}

// `bound` limits the joined text, not the added part: "abc" plus "xyz" with a bound of 5 gives
// "abcxy".
extern "C" char* zekstr_cat(char* target, const char* source, int bound) {
  if (target == nullptr || source == nullptr || bound < 0) return target;
  size_t have = strnlen(target, static_cast<size_t>(bound));
  if (have >= static_cast<size_t>(bound)) return target;
  zekstr_cpy(target + have, source, bound - static_cast<int>(have));
  return target;
}

extern "C" int zekstr_cmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }
extern "C" int zekstr_icmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
extern "C" int zekstr_equ(const char* a, const char* b) { return zekstr_cmp(a, b) == 0 ? 1 : 0; }
extern "C" int zekstr_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
extern "C" char* zekstr_dup(const char* s) { return s ? strdup(s) : nullptr; }

// Checks syntax only: digits of any length pass, so a 1 does not promise that the value fits an
// int.
extern "C" int tk_is_int(const char* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '+' || *s == '-') ++s;
  if (*s < '0' || *s > '9') return 0;
  while (*s >= '0' && *s <= '9') ++s;
  while (*s == ' ' || *s == '\t') ++s;
  return *s == 0 ? 1 : 0;
}

extern "C" int tk_is_float(const char* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '+' || *s == '-') ++s;
  bool digits = false;
  while (*s >= '0' && *s <= '9') ++s, digits = true;
  if (*s == '.') {
    ++s;
    while (*s >= '0' && *s <= '9') ++s, digits = true;
  }
  // A digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return 0;
  if (*s == 'e' || *s == 'E') {
    ++s;
    if (*s == '+' || *s == '-') ++s;
    if (*s < '0' || *s > '9') return 0;
    while (*s >= '0' && *s <= '9') ++s;
  }
  while (*s == ' ' || *s == '\t') ++s;
  return *s == 0 ? 1 : 0;
}

extern "C" int ut_file_extract_name(char* target, const char* path, int bound) {
  if (path == nullptr) return Fail(target, bound);
  std::string p(path);
  size_t i = LastSep(p);
  return Put(target, bound, i == std::string::npos ? p : p.substr(i + 1));
}

extern "C" int ut_file_extract_parent_dir(char* target, const char* path, int bound) {
  if (path == nullptr) return Fail(target, bound);
  std::string p(path);
  size_t i = LastSep(p);
  if (i == std::string::npos) return Put(target, bound, "");
  // A separator at index 0 is kept, so the parent of "/a" is "/" and not an empty text.
  return Put(target, bound, i == 0 ? p.substr(0, 1) : p.substr(0, i));
}

extern "C" int ut_file_build_full_path(char* target, const char* folder, const char* name, int bound) {
  if (folder == nullptr || name == nullptr) return Fail(target, bound);
  std::string p(folder);
  if (!p.empty() && !Sep(p.back())) p += '/';
  p += name;
  return Put(target, bound, p);
}

extern "C" int ut_does_file_exist(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 ? 1 : 0;
}

namespace {
int MakeDirs(const char* path, mode_t mode) {
  if (path == nullptr || *path == 0) return -1;
  std::string p(path);
  // Starts at 1 so the leading '/' of an absolute path yields no empty prefix; "/a/b" makes "/a",
  // then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a plain file at the name, so the final check decides
  // whether a folder is there.
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
}  // namespace

extern "C" int ut_force_dir(const char* path) { return MakeDirs(path, 0777); }

// Answers 1 for success and 0 for failure, the reverse sense of ut_force_dir's 0 and -1.
extern "C" int ut_ensure_directory_at_path(const char* path, int attributes) {
  mode_t mode = attributes > 0 ? static_cast<mode_t>(attributes) & 07777 : 0777;
  return MakeDirs(path, mode) == 0 ? 1 : 0;
}

struct ut_dir {
  std::vector<std::string> names;
  size_t next = 0;
};

extern "C" ut_dir* ut_native_opendir(const char* path) {
  if (path == nullptr) return nullptr;
  DIR* d = ::opendir(path);
  if (d == nullptr) return nullptr;
  auto* dir = new (std::nothrow) ut_dir;
  if (dir != nullptr) {
    int error = 0;
    while (dirent* e = zek::ReadFolderEntry(d, error))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) dir->names.emplace_back(e->d_name);
    std::sort(dir->names.begin(), dir->names.end());
    // A listing cut part-way is not the folder: it cannot be opened.
    if (error != 0) {
      delete dir;
      dir = nullptr;
      errno = error;
    }
  }
  ::closedir(d);
  return dir;
}

// The returned name belongs to `dir` and is valid until ut_native_closedir.
extern "C" const char* ut_native_readdir(ut_dir* dir) {
  if (dir == nullptr || dir->next >= dir->names.size()) return nullptr;
  return dir->names[dir->next++].c_str();
}

extern "C" void ut_native_closedir(ut_dir* dir) { delete dir; }

extern "C" const char* ut_zek_path_with_name(const char* name) {
  if (name == nullptr || std::strcmp(name, ZEKSiteDataPathName) != 0) return nullptr;
  const std::string value = zek::GetEnvironmentString("ZEK_SITE_DATA_PATH").value_or("");
  if (value.empty()) return nullptr;
  // Texts handed out stay valid for the process; one per distinct value.
  static std::mutex lock;
  // Never deleted, so no destructor at process exit frees texts that callers still hold.
  static auto* kept = new std::map<std::string, std::string>;
  std::lock_guard guard(lock);
  return kept->emplace(value, value).first->second.c_str();
}
