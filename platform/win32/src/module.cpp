/*
 * Offers the Win32 module calls on top of the dynamic loader, with dlopen handles serving as
 * HMODULEs. A Windows-style library name is first turned into a list of shared-object paths, which
 * are then tried in order until one opens. Loading takes a reference that FreeLibrary gives back,
 * while GetModuleHandleW only looks at what is already loaded. Failures set the thread's last
 * error, and the loader's own explanation of a failed open is kept per thread for LastLoadError.
 */
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <optional>

#include <win32/module.h>
#include <win32/process.h>
#include <win32/thread.h>
#include <win32/text.h>

namespace zek {
namespace {

thread_local std::string t_loadError;

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

HMODULE ProgramHandle() { return dlopen(nullptr, RTLD_LAZY); }

// Real path of a module's file; the program for the program's handle.
std::string PathOf(HMODULE module) {
  // A null module means the running program, as in Windows.
  if (!module || module == ProgramHandle()) return OwnProgramPath();
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return OwnProgramPath();
  char resolved[PATH_MAX];
  return realpath(map->l_name, resolved) ? std::string(resolved) : std::string(map->l_name);
}

// Returns the first candidate that opens. The stored error text changes only when all of them
// fail, and an empty list leaves it empty.
HMODULE OpenFirst(const std::vector<std::string>& candidates, int flags) {
  std::string errors;
  for (const std::string& file : candidates) {
    if (void* h = dlopen(file.c_str(), flags)) return h;
    // Read before the next dlopen, which would replace the message.
    const char* why = dlerror();
    if (!errors.empty()) errors += "; ";
    errors += why ? why : file;
  }
  t_loadError = errors;
  return nullptr;
}

}  // namespace

// Candidates in the order to try. "Foo.dll" gives libFoo.so beside the program, then plain
// libFoo.so for the loader's own search; "sub\Foo.dll" gives sub/libFoo.so, then sub/Foo.dll. A
// name that has no exact UTF-8 form, or that ends in a slash, gives none.
std::vector<std::string> LibraryCandidates(std::u16string_view name) {
  std::optional<std::string> exact = Utf16ToUtf8Exact(name);
  if (!exact || exact->empty()) return {};
  std::string path = *exact;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string folder = FolderOf(path);
  std::string file = folder.empty() && path.find('/') == std::string::npos ? path : path.substr(path.rfind('/') + 1);
  if (file.empty()) return {};
  std::vector<std::string> out;
  // Names that are already shared objects are kept, versioned ones included: the mapping below
  // would turn libx.so.6 into liblibx.so.so.
  if (EndsWithNoCase(file, ".so") || file.find(".so.") != std::string::npos) {
    if (folder.empty()) {
      out.push_back(FolderOf(OwnProgramPath()) + "/" + file);
      out.push_back(file);
    } else {
      out.push_back(path);
    }
    return out;
  }
  std::string stem = file;
  size_t dot = stem.rfind('.');
  // A leading dot is not taken for an extension, which would leave an empty stem.
  if (dot != std::string::npos && dot > 0) stem.resize(dot);  // X.dll, X.ocx: X
  std::string mapped = "lib" + stem + ".so";
  if (folder.empty()) {
    out.push_back(FolderOf(OwnProgramPath()) + "/" + mapped);
    out.push_back(mapped);
  } else {
    out.push_back(folder + "/" + mapped);
    out.push_back(path);
  }
  return out;
}

std::string LastLoadError() { return t_loadError; }

}  // namespace zek

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE h = zek::OpenFirst(zek::LibraryCandidates(name), RTLD_NOW | RTLD_LOCAL);
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  return h;
}

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD) { return LoadLibraryW(name); }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Windows passes ordinals as pointer values below 0x10000. They are rejected before dlsym could
  // read them as strings.
  if (!module || !name || reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(module, name);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  // Asked first, so that only handles it does not claim reach dlclose.
  if (zek::FreeStringTableModule(module)) return TRUE;
  if (!module || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace {
// Libraries a thread gives back once it has ended: thread-local destructors run
// after the thread's frames are unwound, in this layer's code.
struct LibrariesFreedAtThreadEnd {
  std::vector<HMODULE> modules;
  ~LibrariesFreedAtThreadEnd() {
    for (HMODULE module : modules) FreeLibrary(module);
  }
};
thread_local LibrariesFreedAtThreadEnd t_freedAtThreadEnd;
}  // namespace

// Freeing the library here could unmap the code the thread is still running or unwinding through,
// so it is queued for the thread-local destructor.
void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
  if (module) t_freedAtThreadEnd.modules.push_back(module);
  ExitThread(exitCode);
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return zek::ProgramHandle();
  HMODULE h = zek::OpenFirst(zek::LibraryCandidates(name), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(h);  // RTLD_NOLOAD counted a reference; GetModuleHandle takes none
  // Usable only while some other reference keeps the library loaded.
  return h;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  HMODULE h = nullptr;
  // With this flag, name is not a string but an address inside the wanted module.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!dladdr(name, &info) || !info.dli_fname) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    char a[PATH_MAX], b[PATH_MAX];
    std::string program = zek::OwnProgramPath();
    // Real paths are compared because the reported name may be relative or lead through a link.
    bool isProgram = !*info.dli_fname ||
                     (realpath(info.dli_fname, a) && realpath(program.c_str(), b) && strcmp(a, b) == 0);
    h = isProgram ? zek::ProgramHandle() : dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // The RTLD_NOLOAD open took a reference. Without the unchanged-refcount flag it stays, and the
    // caller has to free it.
    if (h && !isProgram && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) dlclose(h);
  } else if (!name) {
    h = zek::ProgramHandle();
  } else {
    h = zek::OpenFirst(zek::LibraryCandidates(name), RTLD_LAZY | RTLD_NOLOAD);
    if (h && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) dlclose(h);
  }
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = h;
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::u16string path = zek::Utf8ToUtf16(zek::PathOf(module));
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Strictly less, to leave room for the terminator: a path of 10 units needs a size of 11.
  if (path.size() < size) {
    std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
    buffer[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(buffer, path.data(), (size - 1) * sizeof(char16_t));
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  // A result equal to size tells the caller the path was cut; a complete one always returns less.
  return size;
}
