/*
 * Replaces the program's global operator new and delete with malloc and free, behind a per-thread
 * switch that makes allocation fail.
 */
#include "FailingNew.h"

#include <cstdlib>
#include <new>

// Every non-aligned form is replaced, so that what one form allocates the
// matching one frees.
namespace {
// A new thread starts with false, even if its creator is failing.
thread_local bool t_failing = false;

void* Allocate(std::size_t size) {
  if (t_failing) return nullptr;
  // malloc(0) may return null, which would look like exhaustion, so 0 bytes become 1.
  return std::malloc(size == 0 ? 1 : size);
}
void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void failing_new::FailOnThisThread(bool on) { t_failing = on; }

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
// The nothrow forms return null where the others throw.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Deletes ignore the switch, so blocks can be freed while allocation fails.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
