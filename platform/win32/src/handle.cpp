#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <win32/handle.h>

namespace zek {
namespace {

// A lock readers share, one atomic add to take and one to let go while no
// writer comes (the general reader-writer lock costs several times that, and
// every wait and signal looks a handle up). A writer closes the door to new
// readers, waits for those inside, and goes before readers that came after it.
class SharedLock {
 public:
  void lock_shared() {
    if (state_.fetch_add(1, std::memory_order_acquire) & kWriter) [[unlikely]]
      WaitForWriter();
  }
  void unlock_shared() {
    // The last reader out opens for a writer waiting on the count.
    if (state_.fetch_sub(1, std::memory_order_release) == kWriter + 1) [[unlikely]]
      state_.notify_all();
  }
  void lock() {
    writers_.lock();
    uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }
  void unlock() {
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
    writers_.unlock();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  // Came in while a writer held or waited: step back, then wait it out.
  void WaitForWriter() {
    unlock_shared();
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
  }

  std::atomic<uint32_t> state_{0};  // readers inside, and the writer bit
  std::mutex writers_;              // one writer at a time
};

// The table is split by handle value into shards, each with a lock readers
// share: looking handles up (every wait and signal does) never serialises
// threads, and threads using different handles rarely meet at all.
struct alignas(64) Shard {
  SharedLock lock;
  std::unordered_map<uintptr_t, HandleRef<HandleObject>> entries;
};

struct HandleTable {
  static constexpr size_t kShards = 64;
  // Values start above the pseudo-handles' range and step by 4 as Windows'
  // do; they are never reused, so a stale handle cannot reach a newer object.
  std::atomic<uintptr_t> next{0x100};
  Shard shards[kShards];
  Shard& ShardOf(uintptr_t value) { return shards[(value >> 2) % kShards]; }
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
  const uintptr_t value = t.next.fetch_add(4, std::memory_order_relaxed);
  Shard& shard = t.ShardOf(value);
  std::unique_lock g(shard.lock);
  shard.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

HandleRef<HandleObject> ResolveHandle(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  Shard& shard = Table().ShardOf(value);
  {
    std::shared_lock g(shard.lock);
    auto it = shard.entries.find(value);
    if (it != shard.entries.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return {};
}

HandleRef<HandleObject> TakeHandle(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  Shard& shard = Table().ShardOf(value);
  HandleRef<HandleObject> object;
  {
    std::unique_lock g(shard.lock);
    auto it = shard.entries.find(value);
    if (it != shard.entries.end()) {
      object = std::move(it->second);
      shard.entries.erase(it);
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
