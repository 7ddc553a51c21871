#pragma once
// Kernel-object handles. A HANDLE names a reference-counted HandleObject in one
// process-wide table, so CloseHandle works for every kind (events, mutexes,
// threads, processes, files, ...) and a stale or foreign value is refused instead
// of being dereferenced. Handle values are never reused within a process.
#include <atomic>
#include <utility>

#include <win32/lasterror.h>
#include <win32/types.h>

namespace zek {

class WaitableObject;

class HandleObject {
 public:
  enum class Kind { Event, Mutex, Semaphore, Thread, Process, File, FindFile, FileMapping, Other };

  explicit HandleObject(Kind kind) : kind_(kind) {}
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;
  virtual ~HandleObject() = default;

  Kind kind() const { return kind_; }
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // AddRef unless the object is already on its way out (for tables that hold
  // objects without owning them).
  bool TryAddRef() {
    long n = refs_.load(std::memory_order_relaxed);
    while (n > 0)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  // The waitable part (events, mutexes, semaphores, threads, processes), or null.
  virtual WaitableObject* AsWaitable() { return nullptr; }

 private:
  const Kind kind_;
  std::atomic<long> refs_{1};
};

// Owning pointer to a HandleObject (or a class derived from it).
template <class T>
class HandleRef {
 public:
  HandleRef() = default;
  // Adopts the caller's reference.
  static HandleRef Adopt(T* p) {
    HandleRef r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference.
  static HandleRef Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  HandleRef(const HandleRef& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  HandleRef(HandleRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  HandleRef(HandleRef<U> o) : p_(o.Detach()) {}  // NOLINT: derived to base
  HandleRef& operator=(HandleRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~HandleRef() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
HandleRef<T> MakeHandleObject(Args&&... args) {
  return HandleRef<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Enters the object in the handle table and returns its new handle (the table
// holds its own reference until CloseHandle).
HANDLE RegisterHandle(HandleRef<HandleObject> object);
// The live object behind a handle, or null (ERROR_INVALID_HANDLE set) when the
// value names no open handle. Pseudo-handles are not resolved here.
HandleRef<HandleObject> ResolveHandle(HANDLE handle);
// As ResolveHandle, and null (ERROR_INVALID_HANDLE) when the object is of another kind.
template <class T>
HandleRef<T> ResolveHandleAs(HANDLE handle, HandleObject::Kind kind) {
  HandleRef<HandleObject> object = ResolveHandle(handle);
  if (!object) return {};
  if (object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  return HandleRef<T>::Adopt(static_cast<T*>(object.Detach()));
}
// Removes a handle from the table and gives back its object (null when the
// value names no open handle). For close functions other than CloseHandle
// (FindClose) that must check the kind first.
HandleRef<HandleObject> TakeHandle(HANDLE handle);

}  // namespace zek

// The calling process and thread as Windows names them without a table entry.
#define ZEK_CURRENT_PROCESS_PSEUDO_HANDLE ((HANDLE)(LONG_PTR)-1)
#define ZEK_CURRENT_THREAD_PSEUDO_HANDLE ((HANDLE)(LONG_PTR)-2)

BOOL CloseHandle(HANDLE handle);

// Accepted by the create functions and ignored: objects are private to the
// process, and files take their modes from the layer's own rules.
struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using SECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES*;
