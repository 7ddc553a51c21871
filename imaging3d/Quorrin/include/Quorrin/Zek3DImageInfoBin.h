#pragma once
// The validation's containers: an image record (one slice with its key
// elements fetched once), a bin (an ordered list of image records and the key
// elements they all share) and a bin set (an ordered list of bins). None of
// them owns the slices' collections or scopes: they point into the image
// information set being validated, which must outlive them.
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Quorrin/Quorrin.h>
#include <Volteth/Zek3DImageInfoSet.h>

class QUORRIN_API CZek3DImageInfo {
 public:
  CZek3DImageInfo(CZekIPPScopeC* scope, CZekIPPCollection* collection);
  // Copies share the cached elements: they are read-only once fetched, and
  // every operation of a validation copies every record.
  CZek3DImageInfo(const CZek3DImageInfo& other);
  CZek3DImageInfo& operator=(const CZek3DImageInfo& other);
  CZek3DImageInfo(CZek3DImageInfo&&) noexcept;
  CZek3DImageInfo& operator=(CZek3DImageInfo&&) noexcept;
  virtual ~CZek3DImageInfo();

  // The cached element of a key type (1, 2, 4, 6, 26, 27, 28); null for any
  // other type or when the slice has none.
  virtual const CZekIPPElement* GetIPPElement(tagEZekIPPElementType type) const;
  virtual void ReleaseCachedIPPElements();
  virtual bool InitializeCachedIPPElements();

  CZekIPPCollection* GetCollection() const { return m_pCollection; }
  CZekIPPScopeC* GetScope() const { return m_pScope; }

 private:
  struct CachedElements;

  CZekIPPCollection* m_pCollection;
  CZekIPPScopeC* m_pScope;
  std::shared_ptr<const CachedElements> m_pCached;
};

class CZek3DImageInfoBinSet;

class QUORRIN_API CZek3DImageInfoBin {
 public:
  CZek3DImageInfoBin() = default;
  // One image record per slice of `set`, from its stored objects; none for null.
  explicit CZek3DImageInfoBin(const CZek3DImageInfoSet* set);
  // The other bin's keys, and its image records too unless bKeysOnly. A copy
  // belongs to no bin set until one adds it.
  CZek3DImageInfoBin(const CZek3DImageInfoBin& other, bool bKeysOnly);
  CZek3DImageInfoBin(const CZek3DImageInfoBin& other) : CZek3DImageInfoBin(other, false) {}
  CZek3DImageInfoBin& operator=(const CZek3DImageInfoBin&) = delete;
  virtual ~CZek3DImageInfoBin();

  // Key equality: both null equal, one null or different types unequal; image
  // information compares its first three fields, pixel information its first
  // five (and the sixth with two or more samples); other types compare whole.
  static bool AreKeysEqual(const CZekIPPElement* a, const CZekIPPElement* b);

  bool HasKey(const CZekIPPElement* element) const;
  // Appends a copy unless an equal key is present; a null element is ignored,
  // so slices without that element never share a bin through it.
  bool AddKey(const CZekIPPElement* element);
  // Adds the record's element of `type` as a key (type 0: none), then a copy of
  // the record; false for null.
  bool AddImageInfo(const CZek3DImageInfo* info, tagEZekIPPElementType type);

  UINT GetSize() const { return static_cast<UINT>(m_Images.size()); }
  std::list<CZek3DImageInfo>& Images() { return m_Images; }
  const std::list<CZek3DImageInfo>& Images() const { return m_Images; }
  const std::vector<CZekIPPElement>& Keys() const { return m_Keys; }

 private:
  friend class CZek3DImageInfoBinSet;

  std::list<CZek3DImageInfo> m_Images;
  std::vector<CZekIPPElement> m_Keys;
  // The bin set holding this bin, which indexes its keys, and its place there.
  CZek3DImageInfoBinSet* m_pOwner = nullptr;
  UINT m_nPosition = 0;
};

class QUORRIN_API CZek3DImageInfoBinSet {
 public:
  // Room for 20 bins; a given bin is added as a full copy.
  explicit CZek3DImageInfoBinSet(const CZek3DImageInfoBin* bin = nullptr);
  CZek3DImageInfoBinSet(const CZek3DImageInfoBinSet&) = delete;
  CZek3DImageInfoBinSet& operator=(const CZek3DImageInfoBinSet&) = delete;
  virtual ~CZek3DImageInfoBinSet();

  UINT GetSize() const { return static_cast<UINT>(m_Bins.size()); }
  CZek3DImageInfoBin* GetImageInfoBinAt(UINT index) const;
  // Appends a full copy (keys and images) and returns it.
  CZek3DImageInfoBin* AddExistingBin(const CZek3DImageInfoBin* bin);
  // Appends a bin with copies of `bin`'s keys (none for null) and no images.
  CZek3DImageInfoBin* AddEmptyBin(const CZek3DImageInfoBin* bin);
  bool AppendBinSet(const CZek3DImageInfoBinSet* other);
  // Appends the other set's bins themselves, leaving it empty.
  bool AppendBinSet(CZek3DImageInfoBinSet&& other);
  // The first bin holding a key equal to `key`, or null: searched in order
  // while the set is small, else from an index of every key of every bin, in
  // logarithmic time.
  CZek3DImageInfoBin* FindBinByKey(const CZekIPPElement* key) const;
  void Clear(bool bFree);

 private:
  friend class CZek3DImageInfoBin;
  // Orders the index's key texts (and counts the comparisons in test builds).
  struct KeyOrder {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  void MakeRoom();
  // Appends the bin, takes it as its own and indexes its keys.
  CZek3DImageInfoBin* Adopt(std::unique_ptr<CZek3DImageInfoBin> bin);
  // Records that the bin at `position` holds `key` (once the set is indexed).
  void IndexKey(const CZekIPPElement& key, UINT position);

  std::vector<std::unique_ptr<CZek3DImageInfoBin>> m_Bins;
  // Key text (equal for keys equal by key equality) to the first bin holding it.
  std::map<std::string, UINT, KeyOrder> m_KeyIndex;
  // Made once the set holds kIndexFromBins bins: a search in order is cheaper
  // for the few bins of a usual series.
  bool m_bKeyIndexed = false;
};

namespace zek::quorrin::testing {
// Test seam: the key comparisons (key equality tests and the key index's
// ordering tests) made on the calling thread so far. Counted only in builds
// with tests; elsewhere always 0.
QUORRIN_API unsigned long long KeyComparisons();
}  // namespace zek::quorrin::testing

// Walks the image records of one bin in order.
class QUORRIN_API CZek3DImageInfoBinIterator {
 public:
  explicit CZek3DImageInfoBinIterator(const CZek3DImageInfoBin* bin);
  const CZek3DImageInfo* GetFirstImageInfo();
  const CZek3DImageInfo* GetNextImageInfo();

 private:
  const CZek3DImageInfoBin* m_pBin;
  std::list<CZek3DImageInfo>::const_iterator m_Next;
};

// Fills an image information set from one bin.
class QUORRIN_API CZek3DImageInfoSetBinAdaptor {
 public:
  explicit CZek3DImageInfoSetBinAdaptor(CZek3DImageInfoSet* target) : m_pTarget(target) {}
  // Clears the target, then adds every record's scope and collection in order;
  // false for a null target or bin (a null bin still clears the target).
  bool Populate(const CZek3DImageInfoBin* bin);

 private:
  CZek3DImageInfoSet* m_pTarget;
};
