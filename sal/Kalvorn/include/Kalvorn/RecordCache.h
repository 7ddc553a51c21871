#pragma once
// The server's record caches: one owned record per id, never expiring. A
// lookup hands out a handle that keeps the record it found alive; a refresh
// installs a new copy in the entry (later lookups see it) and the old one is
// freed when its last handle goes, so a reader is never left with freed text.
//
//   KalvornRecordHandle<CVyKStudyAuto> handle;
//   if (cache.Find(id, handle)) use(*handle);       // the cache's lock is not held meanwhile
//   handle.reset();                                 // gives the record back
#include <Kalvorn/RecordAuto.h>

#include <framework/util.h>

#include <memory>
#include <new>
#include <unordered_map>

template <class Auto>
using KalvornRecordHandle = std::shared_ptr<Auto>;

template <class Auto, class Record>
class CKalvornRecordCache {
 public:
  // The entry's record with a new handle; false when the id has none.
  bool Find(LONG id, KalvornRecordHandle<Auto>& handle) {
    util::CXMutexLock lock(m_lock);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return false;
    handle = it->second;
    return true;
  }

  // A deep copy of the record under the id (an entry already there is kept and
  // handed out); E_OUTOFMEMORY when the copy cannot be made.
  HRESULT Add(LONG id, const Record& record, KalvornRecordHandle<Auto>& handle) {
    auto copy = MakeCopy(record);
    if (!copy) return E_OUTOFMEMORY;
    util::CXMutexLock lock(m_lock);
    try {
      auto [it, added] = m_entries.emplace(id, std::move(copy));
      handle = it->second;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Installs a deep copy of the record as the id's entry; S_FALSE when the id
  // has no entry.
  HRESULT Update(LONG id, const Record& record, KalvornRecordHandle<Auto>* handle = nullptr) {
    auto copy = MakeCopy(record);
    if (!copy) return E_OUTOFMEMORY;
    KalvornRecordHandle<Auto> old;  // freed outside the lock, when no handle holds it
    util::CXMutexLock lock(m_lock);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return S_FALSE;
    old = std::move(it->second);
    it->second = std::move(copy);
    if (handle) *handle = it->second;
    return S_OK;
  }

  void Clear() {
    std::unordered_map<LONG, KalvornRecordHandle<Auto>> gone;
    util::CXMutexLock lock(m_lock);
    gone.swap(m_entries);
  }

  size_t Size() {
    util::CXMutexLock lock(m_lock);
    return m_entries.size();
  }

 private:
  static KalvornRecordHandle<Auto> MakeCopy(const Record& record) {
    try {
      return std::make_shared<Auto>(record);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  util::CCritSection m_lock;
  std::unordered_map<LONG, KalvornRecordHandle<Auto>> m_entries;
};

using KalvornStudyCache = CKalvornRecordCache<CVyKStudyAuto, tagVyKStudy>;
using KalvornPatientCache = CKalvornRecordCache<CVyKPatientAuto, tagVyKPatient>;
