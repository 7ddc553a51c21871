/*
 * Implements the containers that carry slices through a validation. A bin built from an image
 * information set makes a record for each slice it can fetch, and a record copies the slice's key
 * elements out of its collection once; bins are then gathered in bin sets, and the adaptor writes
 * a bin's slices back into an image information set. A bin set owns its bins, and an owned bin
 * points back at its set, so that a key added later also reaches the set's index. Lookup by key
 * has two forms, a search in order and an index of key texts, which must give the same answer.
 */
#include <Quorrin/Zek3DImageInfoBin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <Wrothe/Wrothe.h>

namespace {

#if ZEK_COUNT_KEY_COMPARISONS
// One counter per thread, so lookups running on other threads do not disturb a count.
thread_local unsigned long long t_keyComparisons = 0;
inline void CountKeyComparison() { ++t_keyComparisons; }
#else
inline void CountKeyComparison() {}
#endif

void Report(const WCHAR* location, const WCHAR* message, int level = eWrotheError) {
  g_ZekIPError.SetError(location, message, level);
}

// The key types in the order they are fetched.
constexpr tagEZekIPPElementType kKeyTypes[] = {
    EZekIPPTypeFrameOfReference, EZekIPPTypeImageOrientation, EZekIPPTypeImagePosition, EZekIPPTypeCalibration,
    EZekIPPTypeImageNumber,      EZekIPPTypeImageInfo,        EZekIPPTypePixelInfo,
};

// The first `count` 32-bit fields of two records, or false when either is short.
bool FieldsEqual(const CZekIPPElement& a, const CZekIPPElement& b, std::size_t count) {
  const std::size_t bytes = count * sizeof(INT);
  // Both sizes are tested before memcmp so that it cannot read past the shorter record: with count
  // 3 and 4-byte fields, each must hold at least 12 bytes. A record that fails here is unequal
  // even to itself.
  if (!a.GetInfoPtr() || !b.GetInfoPtr() || a.GetInfoSize() < bytes || b.GetInfoSize() < bytes) return false;
  return std::memcmp(a.GetInfoPtr(), b.GetInfoPtr(), bytes) == 0;
}

// Copies the value as it lies in memory, so it suits plain numbers without padding. The texts are
// compared only inside the running process and need no fixed byte order.
template <class T>
void AppendBytes(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The element whole, as CZekIPPElement's equality sees it: type, size, record
// bytes and sub-elements, each part of fixed length or preceded by it.
void AppendWhole(std::string& out, const CZekIPPElement& e) {
  AppendBytes(out, static_cast<std::int32_t>(e.GetType()));
  AppendBytes(out, static_cast<std::uint64_t>(e.GetInfoSize()));
  // Tells an element without a record from one whose record has zero bytes; the size alone would
  // not.
  out.push_back(e.GetInfoPtr() ? '\1' : '\0');
  if (e.GetInfoPtr()) out.append(static_cast<const char*>(e.GetInfoPtr()), e.GetInfoSize());
  const int count = e.GetNumberOfElements();
  AppendBytes(out, static_cast<std::int32_t>(count));
  auto& parent = const_cast<CZekIPPElement&>(e);  // sub-elements are read, not changed
  for (int i = 0; i < count; ++i) AppendWhole(out, *parent.GetElement(i, false));
}

// The text two keys share exactly when AreKeysEqual holds for them; false for
// a key equal to nothing (null, or a record too short for its comparison).
bool KeyText(const CZekIPPElement* e, std::string& out) {
  out.clear();
  if (!e) return false;
  switch (e->GetType()) {
    case EZekIPPTypeImageInfo:
      if (!e->GetInfoPtr() || e->GetInfoSize() < 3 * sizeof(INT)) return false;
      // The type leads the text, so keys of different types cannot share one even when their
      // record bytes agree.
      AppendBytes(out, static_cast<std::int32_t>(e->GetType()));
      out.append(static_cast<const char*>(e->GetInfoPtr()), 3 * sizeof(INT));
      return true;
    case EZekIPPTypePixelInfo: {
      const auto* p = ZekIPPRecord<tagSZekIPPPixelInfo>(e);
      if (!p) return false;
      AppendBytes(out, static_cast<std::int32_t>(e->GetType()));
      out.append(static_cast<const char*>(e->GetInfoPtr()), 5 * sizeof(INT));
      // With 1 sample, planar configurations 0 and 1 give the same text; with 3 samples they give
      // different ones, as in AreKeysEqual.
      if (p->m_nSamplesPerPixel >= 2) AppendBytes(out, p->m_nPlanarConfiguration);
      return true;
    }
    default:
      AppendWhole(out, *e);
      return true;
  }
}

}  // namespace

namespace zek::quorrin::testing {
unsigned long long KeyComparisons() {
#if ZEK_COUNT_KEY_COMPARISONS
  return t_keyComparisons;
#else
  return 0;
#endif
}
}  // namespace zek::quorrin::testing

// ---- CZek3DImageInfo ----

namespace {

// Index into kKeyTypes, or -1.
int SlotOf(tagEZekIPPElementType type) {
  // The results index CachedElements::slots, whose length comes from kKeyTypes (7 entries, so 0 to
  // 6). A new key type needs both a table entry and a case here, or its slot would lie past the
  // array.
  switch (type) {
    case EZekIPPTypeFrameOfReference: return 0;
    case EZekIPPTypeImageOrientation: return 1;
    case EZekIPPTypeImagePosition: return 2;
    case EZekIPPTypeCalibration: return 3;
    case EZekIPPTypeImageNumber: return 4;
    case EZekIPPTypeImageInfo: return 5;
    case EZekIPPTypePixelInfo: return 6;
    default: return -1;
  }
}

}  // namespace

struct CZek3DImageInfo::CachedElements {
  std::optional<CZekIPPElement> slots[std::size(kKeyTypes)];
};

CZek3DImageInfo::CZek3DImageInfo(CZekIPPScopeC* scope, CZekIPPCollection* collection)
    : m_pCollection(collection), m_pScope(scope) {
  // Inside a constructor this virtual call runs this class's version, not an override. The result
  // is dropped: with a null collection the record still exists, and GetIPPElement returns null for
  // every type.
  InitializeCachedIPPElements();
}

CZek3DImageInfo::CZek3DImageInfo(const CZek3DImageInfo& other) = default;
CZek3DImageInfo& CZek3DImageInfo::operator=(const CZek3DImageInfo& other) = default;
CZek3DImageInfo::CZek3DImageInfo(CZek3DImageInfo&&) noexcept = default;
CZek3DImageInfo& CZek3DImageInfo::operator=(CZek3DImageInfo&&) noexcept = default;
CZek3DImageInfo::~CZek3DImageInfo() = default;

// The pointer leads into the shared cache and stays valid only while some copy of this record
// still holds that cache.
const CZekIPPElement* CZek3DImageInfo::GetIPPElement(tagEZekIPPElementType type) const {
  int slot = SlotOf(type);
  if (slot < 0 || !m_pCached || !m_pCached->slots[slot]) return nullptr;
  return &*m_pCached->slots[slot];
}

// Gives up this record's share only; copies made earlier keep their elements.
void CZek3DImageInfo::ReleaseCachedIPPElements() { m_pCached.reset(); }

bool CZek3DImageInfo::InitializeCachedIPPElements() {
  // Released first, so that a failed call leaves no elements from an earlier fetch.
  ReleaseCachedIPPElements();
  if (!m_pCollection) {
    Report(u"CZek3DImageInfo::InitializeCachedIPPElements", u"Null IPPCOllection pointer");
    return false;
  }
  // One walk over the collection finds the first element of every key type.
  auto cached = std::make_shared<CachedElements>();
  CZekIPPCollectionIterator it(m_pCollection, EZekIPPTypeAll, true);
  while (const CZekIPPElement* element = it.PeekNextElement()) {
    int slot = SlotOf(element->GetType());
    if (slot >= 0 && !cached->slots[slot]) cached->slots[slot].emplace(*element);
  }
  // Stored only after the walk, because the member points to const elements and copies may share
  // them from here on.
  m_pCached = std::move(cached);
  return true;
}

// ---- CZek3DImageInfoBin ----

CZek3DImageInfoBin::CZek3DImageInfoBin(const CZek3DImageInfoSet* set) {
  if (!set) return;
  for (UINT i = 0; i < set->GetNumberOfImageInfo(); ++i) {
    CZekIPPScopeC* scope = nullptr;
    CZekIPPCollection* collection = nullptr;
    // A slice that cannot be fetched is skipped, so a record's place in the bin may differ from
    // its index in the set.
    if (set->GetOriginalImageInfoAt(i, &scope, &collection)) m_Images.emplace_back(scope, collection);
  }
}

CZek3DImageInfoBin::CZek3DImageInfoBin(const CZek3DImageInfoBin& other, bool bKeysOnly) : m_Keys(other.m_Keys) {
  if (!bKeysOnly) m_Images = other.m_Images;
}

CZek3DImageInfoBin::~CZek3DImageInfoBin() = default;

// KeyText must follow any change made here. FindBinByKey uses this test in a small set and the
// texts in an indexed one, so a difference would change its answer as the set grows.
bool CZek3DImageInfoBin::AreKeysEqual(const CZekIPPElement* a, const CZekIPPElement* b) {
  CountKeyComparison();
  if (!a || !b) return !a && !b;
  if (a->GetType() != b->GetType()) return false;
  switch (a->GetType()) {
    case EZekIPPTypeImageInfo:
      return FieldsEqual(*a, *b, 3);
    case EZekIPPTypePixelInfo: {
      if (!FieldsEqual(*a, *b, 5)) return false;
      const auto* pa = ZekIPPRecord<tagSZekIPPPixelInfo>(a);
      const auto* pb = ZekIPPRecord<tagSZekIPPPixelInfo>(b);
      if (!pa || !pb) return false;
      return pa->m_nSamplesPerPixel < 2 || pa->m_nPlanarConfiguration == pb->m_nPlanarConfiguration;
    }
    default:
      return *a == *b;
  }
}

bool CZek3DImageInfoBin::HasKey(const CZekIPPElement* element) const {
  for (const CZekIPPElement& key : m_Keys) {
    if (AreKeysEqual(&key, element)) return true;
  }
  return false;
}

bool CZek3DImageInfoBin::AddKey(const CZekIPPElement* element) {
  if (!element || HasKey(element)) return false;
  m_Keys.emplace_back(*element);
  // The index stores the key's text and the bin's position, not a pointer, so later growth of
  // m_Keys does not harm it.
  if (m_pOwner) m_pOwner->IndexKey(m_Keys.back(), m_nPosition);
  return true;
}

bool CZek3DImageInfoBin::AddImageInfo(const CZek3DImageInfo* info, tagEZekIPPElementType type) {
  if (!info) return false;
  // The result is ignored on purpose of the flow: the record is appended even when its key is
  // already present or the slice has no such element.
  if (type != EZekIPPTypeAll) AddKey(info->GetIPPElement(type));
  m_Images.push_back(*info);
  return true;
}

// ---- CZek3DImageInfoBinSet ----

CZek3DImageInfoBinSet::CZek3DImageInfoBinSet(const CZek3DImageInfoBin* bin) {
  m_Bins.reserve(20);
  if (bin && !AddExistingBin(bin)) {
    Report(u"CZek3DImageInfoBinSet::CZek3DImageInfoBinSet", u"Memory allocation failure");
  }
}

CZek3DImageInfoBinSet::~CZek3DImageInfoBinSet() = default;

namespace {
// Past this many bins a set looks its keys up in an index.
constexpr std::size_t kIndexFromBins = 16;
}  // namespace

void CZek3DImageInfoBinSet::MakeRoom() {
  // Doubled (20, 40, 80, ...): a validation may make a bin per slice.
  if (m_Bins.size() == m_Bins.capacity()) m_Bins.reserve(std::max<std::size_t>(20, 2 * m_Bins.capacity()));
}

bool CZek3DImageInfoBinSet::KeyOrder::operator()(const std::string& a, const std::string& b) const {
  CountKeyComparison();
  return a < b;
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::Adopt(std::unique_ptr<CZek3DImageInfoBin> bin) {
  MakeRoom();
  bin->m_pOwner = this;
  bin->m_nPosition = static_cast<UINT>(m_Bins.size());
  m_Bins.push_back(std::move(bin));
  // This pointer survives growth of m_Bins, which moves the owning pointers and not the bins. It
  // ends with Clear or the set itself.
  CZek3DImageInfoBin* added = m_Bins.back().get();
  if (m_bKeyIndexed) {
    for (const CZekIPPElement& key : added->m_Keys) IndexKey(key, added->m_nPosition);
  } else if (m_Bins.size() >= kIndexFromBins) {
    // Set before the loop because IndexKey does nothing while it is false. The 16th bin triggers
    // this pass over all 16; from the 17th on, only the new bin's keys are added.
    m_bKeyIndexed = true;
    for (const auto& each : m_Bins)
      for (const CZekIPPElement& key : each->m_Keys) IndexKey(key, each->m_nPosition);
  }
  return added;
}

void CZek3DImageInfoBinSet::IndexKey(const CZekIPPElement& key, UINT position) {
  if (!m_bKeyIndexed) return;
  std::string text;
  if (!KeyText(&key, text)) return;
  // An existing entry is not overwritten. If bin 17 holds a key and bin 3 receives an equal one
  // later, the entry drops from 17 to 3, the bin a search in order would meet first.
  auto [at, added] = m_KeyIndex.emplace(std::move(text), position);
  // The first bin in the set's order that holds the key.
  if (!added && position < at->second) at->second = position;
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::GetImageInfoBinAt(UINT index) const {
  if (index >= m_Bins.size()) {
    Report(u"CZek3DImageInfoBinSet::GetImageInfoBinAt", u"Index out of bounds");
    return nullptr;
  }
  return m_Bins[index].get();
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::AddExistingBin(const CZek3DImageInfoBin* bin) {
  if (!bin) {
    Report(u"CZek3DImageInfoBinSet::AddExistingBin", u"Invalid parameter");
    return nullptr;
  }
  return Adopt(std::make_unique<CZek3DImageInfoBin>(*bin, false));
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::AddEmptyBin(const CZek3DImageInfoBin* bin) {
  // Unlike AddExistingBin, null is accepted here and gives a bin without keys.
  return Adopt(bin ? std::make_unique<CZek3DImageInfoBin>(*bin, true) : std::make_unique<CZek3DImageInfoBin>());
}

bool CZek3DImageInfoBinSet::AppendBinSet(const CZek3DImageInfoBinSet* other) {
  if (!other) return true;
  for (const auto& bin : other->m_Bins) {
    if (!AddExistingBin(bin.get())) {
      Report(u"CZek3DImageInfoBinSet::AppendBinSet", u"Unable to add existing bin");
      return false;
    }
  }
  return true;
}

bool CZek3DImageInfoBinSet::AppendBinSet(CZek3DImageInfoBinSet&& other) {
  if (&other == this) return true;
  // Adopt gives each bin its new owner and position: with 5 bins already here, the other set's
  // first bin takes position 5.
  for (auto& bin : other.m_Bins) Adopt(std::move(bin));
  // The moves leave null pointers in the other set and index entries that refer to them; clearing
  // removes both.
  other.Clear(true);
  return true;
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::FindBinByKey(const CZekIPPElement* key) const {
  if (!m_bKeyIndexed) {
    for (const auto& bin : m_Bins)
      if (bin->HasKey(key)) return bin.get();
    return nullptr;
  }
  std::string text;
  // A null or too short key has no text and matches no bin, just as HasKey finds nothing for it.
  if (!KeyText(key, text)) return nullptr;
  const auto found = m_KeyIndex.find(text);
  return found == m_KeyIndex.end() ? nullptr : m_Bins[found->second].get();
}

// The argument has no effect: the bins are destroyed either way, and pointers to them become
// invalid. Resetting the flag returns the set to searching in order until it holds 16 bins again.
void CZek3DImageInfoBinSet::Clear(bool) {
  m_Bins.clear();
  m_KeyIndex.clear();
  m_bKeyIndexed = false;
}

// ---- CZek3DImageInfoBinIterator ----

CZek3DImageInfoBinIterator::CZek3DImageInfoBinIterator(const CZek3DImageInfoBin* bin) : m_pBin(bin) {
  // For a null bin m_Next stays unset, which is why both getters test m_pBin before using it.
  if (m_pBin) m_Next = m_pBin->Images().begin();
}

const CZek3DImageInfo* CZek3DImageInfoBinIterator::GetFirstImageInfo() {
  if (!m_pBin) return nullptr;
  m_Next = m_pBin->Images().begin();
  return GetNextImageInfo();
}

const CZek3DImageInfo* CZek3DImageInfoBinIterator::GetNextImageInfo() {
  if (!m_pBin || m_Next == m_pBin->Images().end()) return nullptr;
  // Returns the current record and steps past it, so a call straight after construction yields the
  // first one.
  return &*m_Next++;
}

// ---- CZek3DImageInfoSetBinAdaptor ----

bool CZek3DImageInfoSetBinAdaptor::Populate(const CZek3DImageInfoBin* bin) {
  if (!m_pTarget) return false;
  m_pTarget->Clear(true);
  if (!bin) return false;
  for (const CZek3DImageInfo& info : bin->Images()) {
    // A refusal stops the copy and leaves the slices added so far in the target.
    if (!m_pTarget->AddImageInfo(info.GetScope(), info.GetCollection())) return false;
  }
  return true;
}
