#include <Quorrin/Zek3DImageInfoBin.h>

#include <cstring>
#include <iterator>

#include <Wrothe/Wrothe.h>

namespace {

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
  if (!a.GetInfoPtr() || !b.GetInfoPtr() || a.GetInfoSize() < bytes || b.GetInfoSize() < bytes) return false;
  return std::memcmp(a.GetInfoPtr(), b.GetInfoPtr(), bytes) == 0;
}

}  // namespace

// ---- CZek3DImageInfo ----

namespace {

// Index into kKeyTypes, or -1.
int SlotOf(tagEZekIPPElementType type) {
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
  InitializeCachedIPPElements();
}

CZek3DImageInfo::CZek3DImageInfo(const CZek3DImageInfo& other) = default;
CZek3DImageInfo& CZek3DImageInfo::operator=(const CZek3DImageInfo& other) = default;
CZek3DImageInfo::CZek3DImageInfo(CZek3DImageInfo&&) noexcept = default;
CZek3DImageInfo& CZek3DImageInfo::operator=(CZek3DImageInfo&&) noexcept = default;
CZek3DImageInfo::~CZek3DImageInfo() = default;

const CZekIPPElement* CZek3DImageInfo::GetIPPElement(tagEZekIPPElementType type) const {
  int slot = SlotOf(type);
  if (slot < 0 || !m_pCached || !m_pCached->slots[slot]) return nullptr;
  return &*m_pCached->slots[slot];
}

void CZek3DImageInfo::ReleaseCachedIPPElements() { m_pCached.reset(); }

bool CZek3DImageInfo::InitializeCachedIPPElements() {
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
  m_pCached = std::move(cached);
  return true;
}

// ---- CZek3DImageInfoBin ----

CZek3DImageInfoBin::CZek3DImageInfoBin(const CZek3DImageInfoSet* set) {
  if (!set) return;
  for (UINT i = 0; i < set->GetNumberOfImageInfo(); ++i) {
    CZekIPPScopeC* scope = nullptr;
    CZekIPPCollection* collection = nullptr;
    if (set->GetOriginalImageInfoAt(i, &scope, &collection)) m_Images.emplace_back(scope, collection);
  }
}

CZek3DImageInfoBin::CZek3DImageInfoBin(const CZek3DImageInfoBin& other, bool bKeysOnly) : m_Keys(other.m_Keys) {
  if (!bKeysOnly) m_Images = other.m_Images;
}

CZek3DImageInfoBin::~CZek3DImageInfoBin() = default;

bool CZek3DImageInfoBin::AreKeysEqual(const CZekIPPElement* a, const CZekIPPElement* b) {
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
  return true;
}

bool CZek3DImageInfoBin::AddImageInfo(const CZek3DImageInfo* info, tagEZekIPPElementType type) {
  if (!info) return false;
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

void CZek3DImageInfoBinSet::MakeRoom() {
  if (m_Bins.size() == m_Bins.capacity()) m_Bins.reserve(m_Bins.capacity() + 20);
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
  MakeRoom();
  m_Bins.push_back(std::make_unique<CZek3DImageInfoBin>(*bin, false));
  return m_Bins.back().get();
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::AddEmptyBin(const CZek3DImageInfoBin* bin) {
  MakeRoom();
  m_Bins.push_back(bin ? std::make_unique<CZek3DImageInfoBin>(*bin, true) : std::make_unique<CZek3DImageInfoBin>());
  return m_Bins.back().get();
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
  for (auto& bin : other.m_Bins) {
    MakeRoom();
    m_Bins.push_back(std::move(bin));
  }
  other.m_Bins.clear();
  return true;
}

CZek3DImageInfoBin* CZek3DImageInfoBinSet::FindBinByKey(const CZekIPPElement* key) const {
  for (const auto& bin : m_Bins) {
    if (bin->HasKey(key)) return bin.get();
  }
  return nullptr;
}

void CZek3DImageInfoBinSet::Clear(bool) { m_Bins.clear(); }

// ---- CZek3DImageInfoBinIterator ----

CZek3DImageInfoBinIterator::CZek3DImageInfoBinIterator(const CZek3DImageInfoBin* bin) : m_pBin(bin) {
  if (m_pBin) m_Next = m_pBin->Images().begin();
}

const CZek3DImageInfo* CZek3DImageInfoBinIterator::GetFirstImageInfo() {
  if (!m_pBin) return nullptr;
  m_Next = m_pBin->Images().begin();
  return GetNextImageInfo();
}

const CZek3DImageInfo* CZek3DImageInfoBinIterator::GetNextImageInfo() {
  if (!m_pBin || m_Next == m_pBin->Images().end()) return nullptr;
  return &*m_Next++;
}

// ---- CZek3DImageInfoSetBinAdaptor ----

bool CZek3DImageInfoSetBinAdaptor::Populate(const CZek3DImageInfoBin* bin) {
  if (!m_pTarget) return false;
  m_pTarget->Clear(true);
  if (!bin) return false;
  for (const CZek3DImageInfo& info : bin->Images()) {
    if (!m_pTarget->AddImageInfo(info.GetScope(), info.GetCollection())) return false;
  }
  return true;
}
