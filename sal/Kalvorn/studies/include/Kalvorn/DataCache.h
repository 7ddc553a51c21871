#pragma once
// Named byte buffers kept in a study object: the bodies of bookmarks and
// sequence orders that passed through the study, keyed by the item's GUID text,
// so that a body stored in this process reads back without the transfer
// component. Names compare as VarBstrCmp does with the user's locale and no
// flags (letter case counts). Buffers come from the COM task allocator.
//
//   cache.AddItemToCache(::SysAllocString(u"{...}"), bytes, size, 1);
//   BYTE* copy = nullptr; ULONG n = 0;
//   cache.GetItemFromCache(::SysAllocString(u"{...}"), &copy, &n);  // S_FALSE: none
//
// Bodies read from the medium (KeepReadItem) are only a shortcut for the next
// read: all the caches of the process together keep at most
// kReadItemBudgetBytes of them, names and entries counted (ReadItemCost), so
// a disc whose many bookmarks name one large file, or callers naming one
// empty file under many names, cannot grow the server without bound. Bodies stored by a caller are kept
// until the study goes (the cache may be the only place that holds them), up to
// kStoredItemBudgetBytes for the process, names and entries counted as for
// read bodies: past it a store is refused with
// E_OUTOFMEMORY and keeps nothing, so clients storing body after body cannot
// grow the server without bound either.
//
// Safe from any thread: its own lock guards the map, never held across a call out.
#include <oleauto.h>

#include <cstdint>
#include <map>
#include <mutex>

class CVyKDataCache {
 public:
  CVyKDataCache() = default;
  ~CVyKDataCache() { Clear(); }
  CVyKDataCache(const CVyKDataCache&) = delete;
  CVyKDataCache& operator=(const CVyKDataCache&) = delete;

  // Takes over `name` (freed on every path). Copies the bytes into a new buffer
  // first: when that cannot be had (E_OUTOFMEMORY) an existing item stays whole.
  HRESULT AddItemToCache(BSTR name, const BYTE* data, ULONG size, BYTE flag);
  // Takes over `name`. Keeps a body read from the medium (flag 1) unless an
  // item of that name is there by now: one stored while the body was being
  // read is newer than what was read, and stays. S_OK when the cache holds an
  // item of that name afterwards; S_FALSE when it holds none and the budget
  // has no room for this one (nothing is kept then).
  HRESULT KeepReadItem(BSTR name, const BYTE* data, ULONG size);
  // Takes over `name`. A task-allocator copy of the item's bytes for the caller;
  // S_FALSE with 0 and null when there is no such item.
  HRESULT GetItemFromCache(BSTR name, BYTE** opBuffer, ULONG* oSize);
  bool Contains(BSTR name);
  // Frees every buffer and name.
  void Clear();

  static constexpr uint64_t kReadItemBudgetBytes = uint64_t{32} << 20;
  static constexpr uint64_t kStoredItemBudgetBytes = uint64_t{256} << 20;
  // The bytes of read (and of stored) bodies all the caches of the process keep now.
  static uint64_t ReadItemBytesKept();
  // What keeping a read body of `size` bytes under `name` takes of its budget.
  static uint64_t ReadItemCost(BSTR name, ULONG size);
  static uint64_t StoredItemBytesKept();
  // Whether a body of `size` bytes, with its entry, would fit in the budget of stored bodies now.
  static bool HasRoomForStored(uint64_t size);
  // The same for a body stored under `name` (not taken over): the stored body
  // of that name it would replace gives its room back.
  bool HasRoomForStored(BSTR name, uint64_t size);

 private:
  struct Item {
    ULONG size = 0;
    BYTE flag = 0;
    BYTE* buffer = nullptr;
    bool read = false;  // counted in the budget of read bodies
    uint64_t charged = 0;  // what it takes of its budget
  };
  // S_FALSE, keeping nothing, when `replace` is false and the name is taken.
  // A read item's `charged` is reserved by the caller; a stored one's here
  // (E_OUTOFMEMORY, keeping nothing, when it does not fit).
  HRESULT Put(BSTR name, const BYTE* data, ULONG size, BYTE flag, bool read, bool replace, uint64_t charged);
  struct Less {
    bool operator()(BSTR a, BSTR b) const { return ::VarBstrCmp(a, b, 0x0400, 0) == VARCMP_LT; }
  };
  std::mutex m_lock;
  std::map<BSTR, Item, Less> m_items;  // owns its names and buffers
};
