#include <mutex>
#include <unordered_map>

#include <win32/handle.h>

namespace zek {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, HandleRef<HandleObject>> entries;
  // Values start above the pseudo-handles' range and step by 4 as Windows'
  // do; they are never reused, so a stale handle cannot reach a newer object.
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  // Never destroyed: threads still running at exit may close their handles.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE RegisterHandle(HandleRef<HandleObject> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  std::lock_guard g(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

HandleRef<HandleObject> ResolveHandle(HANDLE handle) {
  HandleTable& t = Table();
  {
    std::lock_guard g(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.entries.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return {};
}

HandleRef<HandleObject> TakeHandle(HANDLE handle) {
  HandleTable& t = Table();
  HandleRef<HandleObject> object;
  {
    std::lock_guard g(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.entries.end()) {
      object = std::move(it->second);
      t.entries.erase(it);
    }
  }
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;  // released by the caller, outside the table lock
}

}  // namespace zek

BOOL CloseHandle(HANDLE handle) {
  // Closing a pseudo-handle is harmless on Windows.
  if (handle == ZEK_CURRENT_PROCESS_PSEUDO_HANDLE || handle == ZEK_CURRENT_THREAD_PSEUDO_HANDLE) return TRUE;
  return zek::TakeHandle(handle) ? TRUE : FALSE;
}
