/*
 * Implements typed elements, the collections that hold them, a type filter over a collection, and
 * the letters for an image orientation. Record bytes are written once, in Update, and then shared
 * by pointer, so replacing one element's record leaves other holders of the old one alone. Adding
 * to a collection or element stores a copy. The iterator's calls share one position, so mixing
 * them carries on from where the last one stopped.
 */
#include <Tandrell/ZekIPPElement.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

// ---- CZekIPPElement ----

CZekIPPElement::CZekIPPElement(tagEZekIPPElementType type, const void* record, std::size_t size) : m_eType(type) {
  Update(record, size);
}

CZekIPPElement::CZekIPPElement(const CZekIPPElement& other, bool bCopySubElements)
    : m_eType(other.m_eType), m_pRecord(other.m_pRecord), m_nSize(other.m_nSize) {
  if (bCopySubElements) {
    m_SubElements.reserve(other.m_SubElements.size());
    for (const auto& sub : other.m_SubElements) m_SubElements.push_back(std::make_unique<CZekIPPElement>(*sub));
  }
}

CZekIPPElement& CZekIPPElement::operator=(const CZekIPPElement& other) {
  if (this != &other) {
    // The copy is finished before anything is replaced. A failed allocation therefore leaves this
    // element as it was, and `other` may be one of its own sub-elements, which the move destroys.
    CZekIPPElement copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CZekIPPElement::CZekIPPElement(CZekIPPElement&&) noexcept = default;
CZekIPPElement& CZekIPPElement::operator=(CZekIPPElement&&) noexcept = default;
CZekIPPElement::~CZekIPPElement() = default;

bool CZekIPPElement::operator==(const CZekIPPElement& other) const {
  if (m_eType != other.m_eType || m_nSize != other.m_nSize) return false;
  // An element without a record differs from one with an empty record, although both have size 0.
  if (!m_pRecord != !other.m_pRecord) return false;
  // Copies share their record, so equal pointers skip the comparison. Otherwise raw bytes are
  // compared, and padding inside a record struct counts too.
  if (m_pRecord && m_pRecord != other.m_pRecord && std::memcmp(m_pRecord.get(), other.m_pRecord.get(), m_nSize) != 0)
    return false;
  if (m_SubElements.size() != other.m_SubElements.size()) return false;
  for (std::size_t i = 0; i < m_SubElements.size(); ++i) {
    if (*m_SubElements[i] != *other.m_SubElements[i]) return false;
  }
  return true;
}

CZekIPPElement* CZekIPPElement::GetElement(int index, bool bCopy) {
  if (index < 0 || index >= GetNumberOfElements()) return nullptr;
  CZekIPPElement* sub = m_SubElements[index].get();
  return bCopy ? new (std::nothrow) CZekIPPElement(*sub) : sub;
}

bool CZekIPPElement::AddSubElement(const CZekIPPElement& element) {
  // The copy is complete before it is appended, so an element added to itself gains a snapshot and
  // not a cycle.
  m_SubElements.push_back(std::make_unique<CZekIPPElement>(element));
  return true;
}

bool CZekIPPElement::Update(const void* record, std::size_t size) {
  // A null record clears the element whatever `size` says, and counts as success.
  if (!record) {
    m_pRecord.reset();
    m_nSize = 0;
    return true;
  }
  // Rounded up to whole chunks so any record type can be read in place.
  std::size_t chunks = std::max<std::size_t>(1, (size + sizeof(Chunk) - 1) / sizeof(Chunk));
  // A 72-byte record takes (72 + 15) / 16 = 5 chunks; an empty one still takes one, so its pointer
  // is not null.
  std::shared_ptr<Chunk[]> fresh = std::make_shared<Chunk[]>(chunks);
  std::memcpy(fresh.get(), record, size);
  // The old record is let go only after the copy, so `record` may point into it.
  m_pRecord = std::move(fresh);
  // Keeps the exact size, not the rounded one, because ZekIPPRecord and operator== go by it.
  m_nSize = size;
  return true;
}

bool CZekIPPElement::Update(const CZekIPPElement& other) {
  // Sub-elements stay as they were, unlike in assignment, which replaces them.
  m_pRecord = other.m_pRecord;
  m_nSize = other.m_nSize;
  return true;
}

// ---- CZekIPPCollection ----

CZekIPPCollection::CZekIPPCollection(bool) {}

CZekIPPCollection::CZekIPPCollection(const CZekIPPCollection& other) : CZekIPPObject(), m_Elements(other.m_Elements) {
  m_Collections.reserve(other.m_Collections.size());
  for (const auto& c : other.m_Collections) m_Collections.push_back(std::make_unique<CZekIPPCollection>(*c));
}

CZekIPPCollection::~CZekIPPCollection() = default;

bool CZekIPPCollection::AddElement(const CZekIPPElement* element, bool bReplace, bool bAtFront) {
  if (!element) return false;
  // A replaced element keeps its position, so bAtFront matters only when no element of that type
  // is found.
  if (bReplace) {
    for (CZekIPPElement& e : m_Elements) {
      if (e.GetType() == element->GetType()) {
        e = *element;
        return true;
      }
    }
  }
  // Elements are stored by value, so adding one can move the others; pointers from GetElementAt or
  // PeekNextElement must not be kept across it.
  if (bAtFront) {
    m_Elements.insert(m_Elements.begin(), CZekIPPElement(*element));
  } else {
    m_Elements.emplace_back(*element);
  }
  return true;
}

bool CZekIPPCollection::AddCollection(const CZekIPPCollection* collection) {
  if (!collection) return false;
  m_Collections.push_back(std::make_unique<CZekIPPCollection>(*collection));
  return true;
}

const CZekIPPElement* CZekIPPCollection::GetElementAt(int index) const {
  return (index >= 0 && index < GetNumberOfElements()) ? &m_Elements[index] : nullptr;
}

const CZekIPPCollection* CZekIPPCollection::GetCollectionAt(int index) const {
  return (index >= 0 && index < GetNumberOfCollections()) ? m_Collections[index].get() : nullptr;
}

CZekIPPElement* CZekIPPCollection::GetElementAt(int index) {
  return const_cast<CZekIPPElement*>(static_cast<const CZekIPPCollection*>(this)->GetElementAt(index));
}

CZekIPPCollection* CZekIPPCollection::GetCollectionAt(int index) {
  return const_cast<CZekIPPCollection*>(static_cast<const CZekIPPCollection*>(this)->GetCollectionAt(index));
}

// ---- CZekIPPCollectionIterator ----

CZekIPPCollectionIterator::CZekIPPCollectionIterator(const CZekIPPCollection* collection, tagEZekIPPElementType type,
                                                     bool bCopySubElements)
    : m_pCollection(collection), m_eType(type), m_bCopySubElements(bCopySubElements) {}

const CZekIPPElement* CZekIPPCollectionIterator::PeekNextElement() {
  if (!m_pCollection) return nullptr;
  // The position moves past each element looked at, so the next call resumes behind the match.
  while (const CZekIPPElement* e = m_pCollection->GetElementAt(m_nNext++)) {
    if (m_eType == EZekIPPTypeAll || e->GetType() == m_eType) return e;
  }
  // The failed lookup has already stepped past the end. Setting the position back stops it growing
  // with repeated calls and lets an element appended later still be found.
  m_nNext = m_pCollection->GetNumberOfElements();
  return nullptr;
}

CZekIPPElement* CZekIPPCollectionIterator::GetFirstElement() {
  m_nNext = 0;
  return GetNextElement();
}

CZekIPPElement* CZekIPPCollectionIterator::GetNextElement() {
  const CZekIPPElement* e = PeekNextElement();
  return e ? new (std::nothrow) CZekIPPElement(*e, m_bCopySubElements) : nullptr;
}

// ---- patient orientation ----

namespace {

// Letters of a patient direction, strongest component first; components
// below the threshold are left out (as in the usual DICOM convention).
bool DirectionLetters(const double* v, WCHAR* out, std::size_t room) {
  double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // Written as a negated comparison so that a NaN length is refused along with zero.
  if (!(length > 0) || !std::isfinite(length)) return false;
  static const WCHAR kPositive[3] = {u'L', u'P', u'H'};
  static const WCHAR kNegative[3] = {u'R', u'A', u'F'};
  int order[3] = {0, 1, 2};
  // Being stable, the sort keeps components of equal strength in x, y, z order.
  std::stable_sort(order, order + 3, [v](int a, int b) { return std::fabs(v[a]) > std::fabs(v[b]); });
  std::size_t n = 0;
  for (int axis : order) {
    double c = v[axis] / length;
    // One place is held back for the terminator.
    if (std::fabs(c) <= 0.0001 || n + 1 >= room) continue;
    // For (0.8, 0, -0.6) the order is x, z, y: x gives L, z gives F, and the zero y is skipped, so
    // the result is "LF".
    out[n++] = c > 0 ? kPositive[axis] : kNegative[axis];
  }
  out[n] = 0;
  return true;
}

}  // namespace

bool CreatePatientOrientationFromImageOrientation(const tagSZekIPPImageOrientation* orientation,
                                                  tagSZekIPPPatientOrientation* patient) {
  if (!orientation || !patient) return false;
  // Both directions are built in a local first, so a bad column direction leaves `*patient`
  // untouched.
  tagSZekIPPPatientOrientation result{};
  if (!DirectionLetters(orientation->m_adRow, result.m_szRowDirection, 16) ||
      !DirectionLetters(orientation->m_adColumn, result.m_szColumnDirection, 16))
    return false;
  result.m_bValid = 1;
  *patient = result;
  return true;
}
