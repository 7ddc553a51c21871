// String tables loaded in place of resource-only libraries: the handle is the
// address of a table this file keeps, told apart from loader handles by the set
// of live tables.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <win32/env.h>
#include <win32/module.h>
#include <win32/stringtable.h>
#include <win32/text.h>

namespace zek {
namespace {

constexpr DWORD kResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND

struct TableModule {
  StringTable table;
};

std::mutex& TablesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<const void*>& Tables() {
  static auto* tables = new std::set<const void*>;
  return *tables;
}

}  // namespace

HMODULE LoadStringTableModule(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::error_code ec;
  std::optional<StringTable> table = StringTable::Load(path, ec);
  if (!table) {
    // The caller answers only null: say here which table was refused and why.
    OutputDebugStringW(Utf8ToUtf16("String table refused: " + path + ": " + ec.message() + "\n").c_str());
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  auto* module = new TableModule{std::move(*table)};
  std::lock_guard g(TablesLock());
  Tables().insert(module);
  return module;
}

bool FreeStringTableModule(HMODULE module) {
  {
    std::lock_guard g(TablesLock());
    if (!module || Tables().erase(module) == 0) return false;
  }
  delete static_cast<TableModule*>(module);
  return true;
}

}  // namespace zek

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (!buffer || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard g(zek::TablesLock());
  if (!instance || zek::Tables().count(instance) == 0) {
    SetLastError(zek::kResourceNameNotFound);
    return 0;
  }
  const auto* module = static_cast<const zek::TableModule*>(instance);
  const std::u16string* text = module->table.Find(id);
  if (!text || text->empty()) {
    SetLastError(zek::kResourceNameNotFound);
    return 0;
  }
  if (bufferMax == 0) {  // the module's own text, valid until FreeLibrary
    *reinterpret_cast<const char16_t**>(buffer) = text->c_str();
    return static_cast<int>(std::min<size_t>(text->size(), INT32_MAX));
  }
  const size_t n = std::min<size_t>(text->size(), static_cast<size_t>(bufferMax) - 1);
  std::copy_n(text->data(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}
