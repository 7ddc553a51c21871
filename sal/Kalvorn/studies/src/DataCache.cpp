#include <Kalvorn/DataCache.h>
#include <Kalvorn/SalEvents.h>

#include <objbase.h>

#include <cstring>

namespace {
// Frees the taken-over name on every path.
struct TakenName {
  BSTR name;
  ~TakenName() { ::SysFreeString(name); }
};
}  // namespace

HRESULT CVyKDataCache::AddItemToCache(BSTR name, const BYTE* data, ULONG size, BYTE flag) {
  TakenName taken{name};
  BYTE* buffer = static_cast<BYTE*>(::CoTaskMemAlloc(size ? size : 1));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  if (size) std::memcpy(buffer, data, size);
  BYTE* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_items.find(name);
    if (it == m_items.end()) {
      BSTR copy = ::SysAllocStringLen(name, ::SysStringLen(name));
      if (copy == nullptr) {
        ::CoTaskMemFree(buffer);
        return E_OUTOFMEMORY;
      }
      it = m_items.emplace(copy, Item{}).first;
    }
    old = it->second.buffer;
    it->second = Item{size, flag, buffer};
  }
  ::CoTaskMemFree(old);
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
    ::CoTaskMemFree(item.buffer);
    ::SysFreeString(name);
  }
}
