#include <Kalvorn/DataCache.h>
#include <Kalvorn/SalEvents.h>

#include <objbase.h>
#include <win32/mediafile.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
// Frees the taken-over name on every path.
struct TakenName {
  BSTR name;
  ~TakenName() { ::SysFreeString(name); }
};
}  // namespace

namespace {
std::atomic<uint64_t> g_readBytes{0};
std::atomic<uint64_t> g_storedBytes{0};

// Reserves `size` bytes of a budget held in `used`; false when they do not fit.
bool Reserve(std::atomic<uint64_t>& used, uint64_t budget, uint64_t size) {
  uint64_t held = used.load();
  do {
    if (size > budget - std::min(held, budget)) return false;
  } while (!used.compare_exchange_weak(held, held + size));
  return true;
}

bool ReserveReadBytes(uint64_t size) { return Reserve(g_readBytes, CVyKDataCache::kReadItemBudgetBytes, size); }
}  // namespace

uint64_t CVyKDataCache::ReadItemBytesKept() { return g_readBytes.load(); }
uint64_t CVyKDataCache::ReadItemCost(BSTR name, ULONG size) {
  // The entry itself: its name (kept twice, in the map and as a copy) and its node.
  constexpr uint64_t kEntryBytes = 96;
  return uint64_t{size} + 2 * uint64_t{::SysStringByteLen(name)} + kEntryBytes;
}

uint64_t CVyKDataCache::StoredItemBytesKept() { return g_storedBytes.load(); }

namespace {
// The budget of stored bodies; the test seam that lowers file caps lowers it too, on its thread.
uint64_t StoredBudget() { return zek::FileCap(CVyKDataCache::kStoredItemBudgetBytes); }
// With the entry a store makes: a name of up to 64 units, kept twice, and its node.
constexpr uint64_t kStoredEntryBytes = 96 + 2 * 64 * sizeof(OLECHAR);
}  // namespace

bool CVyKDataCache::HasRoomForStored(uint64_t size) {
  const uint64_t budget = StoredBudget();
  return size + kStoredEntryBytes <= budget - std::min(g_storedBytes.load(), budget);
}

bool CVyKDataCache::HasRoomForStored(BSTR name, uint64_t size) {
  // The stored body this store replaces gives its room back.
  uint64_t replaced = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_items.find(name);
    if (it != m_items.end() && !it->second.read) replaced = it->second.charged;
  }
  const uint64_t budget = StoredBudget();
  const uint64_t held = g_storedBytes.load();
  return size + kStoredEntryBytes <= budget - std::min(held - std::min(replaced, held), budget);
}

HRESULT CVyKDataCache::AddItemToCache(BSTR name, const BYTE* data, ULONG size, BYTE flag) {
  // A stored body is charged its entry as a read one is: many small bodies
  // under new names must not grow the server past the budget either. Put
  // reserves it, net of the stored body it replaces.
  return Put(name, data, size, flag, false, true, ReadItemCost(name, size));
}

HRESULT CVyKDataCache::KeepReadItem(BSTR name, const BYTE* data, ULONG size) {
  const uint64_t cost = ReadItemCost(name, size);
  if (!ReserveReadBytes(cost)) {
    TakenName taken{name};
    return Contains(name) ? S_OK : S_FALSE;
  }
  const HRESULT hr = Put(name, data, size, 1, true, false, cost);
  if (hr != S_OK) g_readBytes -= cost;  // nothing of ours kept
  return hr == S_FALSE ? S_OK : hr;
}

HRESULT CVyKDataCache::Put(BSTR name, const BYTE* data, ULONG size, BYTE flag, bool read, bool replace,
                           uint64_t charged) {
  TakenName taken{name};
  BYTE* buffer = static_cast<BYTE*>(::CoTaskMemAlloc(size ? size : 1));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  if (size) std::memcpy(buffer, data, size);
  Item old;
  bool kept = true;
  bool oldReleased = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_items.find(name);
    if (it != m_items.end() && !replace) kept = false;
    // A stored body is reserved here, under the lock, net of the stored body
    // it replaces: the room that one gives back counts, and no other store of
    // this name can come between.
    uint64_t replaced = 0;
    if (kept && !read) {
      if (it != m_items.end() && !it->second.read) replaced = it->second.charged;
      if (charged > replaced && !Reserve(g_storedBytes, StoredBudget(), charged - replaced)) {
        ::CoTaskMemFree(buffer);
        return E_OUTOFMEMORY;
      }
    }
    if (kept && it == m_items.end()) {
      BSTR copy = ::SysAllocStringLen(name, ::SysStringLen(name));
      if (copy == nullptr) {
        if (!read) g_storedBytes -= charged;  // nothing replaced: the whole cost was reserved
        ::CoTaskMemFree(buffer);
        return E_OUTOFMEMORY;
      }
      it = m_items.emplace(copy, Item{}).first;
    }
    if (kept) {
      old = it->second;
      it->second = Item{size, flag, buffer, read, charged};
      if (!read && replaced > 0) {
        if (replaced > charged) g_storedBytes -= replaced - charged;
        oldReleased = true;
      }
    }
  }
  if (!kept) {
    ::CoTaskMemFree(buffer);
    return S_FALSE;
  }
  if (old.buffer && !oldReleased) (old.read ? g_readBytes : g_storedBytes) -= old.charged;
  ::CoTaskMemFree(old.buffer);
  return S_OK;
}

HRESULT CVyKDataCache::GetItemFromCache(BSTR name, BYTE** opBuffer, ULONG* oSize) {
  TakenName taken{name};
  const char16_t* source = u"CVyKDataCache::GetItemFromCache";
  if (opBuffer == nullptr)
    return kalvorn::ReportW(E_POINTER, __uuidof(IVyKSalStudy), source, u"Invalid argument opBuffer. Null pointer.");
  if (oSize == nullptr)
    return kalvorn::ReportW(E_POINTER, __uuidof(IVyKSalStudy), source, u"Invalid argument oSize. Null pointer.");
  *oSize = 0;
  *opBuffer = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_items.find(name);
  if (it == m_items.end()) {
    kalvorn::TraceW(eCatVerbose, u"CVyKSalStudy::GetItemFromCache() - Could not find [%s]", name ? name : u"");
    return S_FALSE;
  }
  *oSize = it->second.size;
  BYTE* copy = static_cast<BYTE*>(::CoTaskMemAlloc(*oSize ? *oSize : 1));
  if (copy == nullptr) {
    kalvorn::TraceW(eCatVerbose, u"CVyKSalStudy::GetItemFromCache() - Out of memory on ::CoTaskMemAlloc(*oSize) Size = %u",
                    *oSize);
    return E_OUTOFMEMORY;
  }
  if (*oSize) std::memcpy(copy, it->second.buffer, *oSize);
  *opBuffer = copy;
  return S_OK;
}

bool CVyKDataCache::Contains(BSTR name) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_items.count(name) != 0;
}

void CVyKDataCache::Clear() {
  std::map<BSTR, Item, Less> items;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    items.swap(m_items);
  }
  for (auto& [name, item] : items) {
    (item.read ? g_readBytes : g_storedBytes) -= item.charged;
    ::CoTaskMemFree(item.buffer);
    ::SysFreeString(name);
  }
}
