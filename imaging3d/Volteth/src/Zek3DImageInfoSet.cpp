/*
 * Keeps an ordered list of scope and collection pairs, one per slice, and derives stacking
 * geometry from the positions and the first slice's orientation held in those collections. The
 * angle methods compare the step from slice 0 to slice 1 with one direction of slice 0. The
 * distance method walks over all the origins and then scales its result by the normal angle, so it
 * depends on the angle code and its cache. Adding, removing or clearing slices resets the cached
 * results. Whether objects are copied and deleted, or merely pointed to, follows the ownership
 * flag at the time of each call.
 */
#include <Volteth/Zek3DImageInfoSet.h>

#include <cmath>
#include <memory>
#include <new>

#include <Wrothe/Wrothe.h>

namespace {

constexpr double kHalfPi = 1.5707963267948966;

void Report(const WCHAR* location, const WCHAR* message, int level = eWrotheError) {
  g_ZekIPError.SetError(location, message, level);
}

// A new scope of the kind `type` names, or null for a kind we do not know.
CZekIPPScopeC* CreateScopeByType(const GUID& type) {
  CZekIPPScopeC* scope = nullptr;
  if (IsEqualGUID(type, g_ScopeCollectionType)) {
    scope = new CZekIPPScopeCollectionC;
  } else if (IsEqualGUID(type, g_ScopeElementType)) {
    scope = new CZekIPPScopeElementC;
  }
  if (scope) scope->SetType(type);
  return scope;
}

// The type GUID picks the concrete class first, because an object has to exist before
// InitializeFromScope can fill it. The result is null when the GUID matches neither known kind, so
// callers that take scopes from outside must test it.
std::unique_ptr<CZekIPPScopeC> CopyScope(const CZekIPPScopeC& scope) {
  std::unique_ptr<CZekIPPScopeC> copy(CreateScopeByType(scope.GetType()));
  if (copy) copy->InitializeFromScope(&scope);
  return copy;
}

// The first element of `type` in the collection (it stays the collection's).
const CZekIPPElement* FirstElement(const CZekIPPCollection* collection, tagEZekIPPElementType type) {
  CZekIPPCollectionIterator it(collection, type, true);
  return it.PeekNextElement();
}

// Texts of the position reads, for the first and the second slice of a pair.
struct PositionTexts {
  const WCHAR* noCollection;
  const WCHAR* noElement;
  const WCHAR* noRecord;
};
constexpr PositionTexts kFirst = {u"Unable to retrieve ipp collection of the first image",
                                  u"Unable to retrieve image position ipp elem. of the first image",
                                  u"Unable to retrieve image position info of the first image"};
constexpr PositionTexts kSecond = {u"Unable to retrieve ipp collection of the second image",
                                   u"Unable to retrieve image position ipp elem. of the second image",
                                   u"Unable to retrieve image position info of the second image"};

double Length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

void DebugTraceIPPElementContentAsString(const CZekIPPElement*) {}

CZek3DImageInfoSet::CZek3DImageInfoSet(bool bOwnData) : m_bOwnsData(bOwnData) { ResetCaches(); }

CZek3DImageInfoSet::~CZek3DImageInfoSet() { Clear(true); }

// The flags alone tell whether a cached value may be used; -1 and 0 are just resting values. Any
// new way of changing m_Slices has to call this, or the geometry methods would go on answering for
// the former list.
void CZek3DImageInfoSet::ResetCaches() {
  m_bIntersliceCached = false;
  m_dIntersliceDistance = -1.0;
  for (int i = 0; i < 3; ++i) {
    m_abAngleCached[i] = false;
    m_adAngle[i] = 0.0;
  }
}

bool CZek3DImageInfoSet::AddImageInfo(CZekIPPScopeC* scope, CZekIPPCollection* collection) {
  if (!collection) return false;
  ResetCaches();
  if (!m_bOwnsData) {
    m_Slices.emplace_back(scope, collection);
    return true;
  }
  std::unique_ptr<CZekIPPScopeC> scopeCopy;
  if (scope) {
    scopeCopy = CopyScope(*scope);
    if (!scopeCopy) {
      Report(u"CZek3DImageInfoSet::AddImageInfo", u"Unknown scope type");
      return false;
    }
  }
  auto collectionCopy = std::make_unique<CZekIPPCollection>(*collection);
  // The copies stay with their smart pointers until emplace_back has returned, so an exception
  // while the vector grows frees them both. Only then is ownership released to the list. A null
  // scope is stored as null.
  m_Slices.emplace_back(scopeCopy.get(), collectionCopy.get());
  scopeCopy.release();
  collectionCopy.release();
  return true;
}

// With five slices in the other set, start 2 and stop 4 append three slices, while stop 5 is
// refused before anything is added. If a slice fails partway, those appended before it stay in the
// list.
bool CZek3DImageInfoSet::AddImageInfoSet(const CZek3DImageInfoSet* other, int start, int stop) {
  ResetCaches();
  if (!other || other->IsEmpty() || stop < start || start < 0 || stop < 0) return false;
  const UINT count = other->GetNumberOfImageInfo();
  if (static_cast<UINT>(start) >= count || static_cast<UINT>(stop) >= count) return false;
  for (int i = start; i <= stop; ++i) {
    CZekIPPScopeC* scope = nullptr;
    CZekIPPCollection* collection = nullptr;
    if (!other->GetOriginalImageInfoAt(static_cast<UINT>(i), &scope, &collection)) return false;
    // An owning set goes through AddImageInfo to get its own copies. A non-owning one takes the
    // other set's stored pointers, so those objects must live for as long as this set uses them.
    if (m_bOwnsData) {
      if (!AddImageInfo(scope, collection)) return false;
    } else {
      m_Slices.emplace_back(scope, collection);
    }
  }
  return true;
}

bool CZek3DImageInfoSet::RemoveImageInfo(UINT index) {
  ResetCaches();
  if (index >= m_Slices.size()) {
    Report(u"CZek3DImageInfoSet::RemoveImageInfo", u"Index out of bounds");
    return false;
  }
  if (m_bOwnsData) {
    delete m_Slices[index].first;
    delete m_Slices[index].second;
  }
  // Later slices move down by one: after slice 1 of four is removed, the old slice 2 answers to
  // index 1.
  m_Slices.erase(m_Slices.begin() + index);
  return true;
}

UINT CZek3DImageInfoSet::GetNumberOfImageInfo() const { return static_cast<UINT>(m_Slices.size()); }

bool CZek3DImageInfoSet::GetImageInfoAt(UINT index, CZekIPPScopeC** scope, CZekIPPCollection** collection) const {
  if (index >= m_Slices.size()) {
    Report(u"CZek3DImageInfoSet::GetImageInfoAt", u"Index out of bounds");
    return false;
  }
  const auto& slice = m_Slices[index];
  if (!m_bOwnsData) {
    if (scope) *scope = slice.first;
    if (collection) *collection = slice.second;
    return true;
  }
  // Stored scopes are always of a kind the factory knows (AddImageInfo checks).
  if (scope) *scope = slice.first ? CopyScope(*slice.first).release() : nullptr;
  if (collection) *collection = new CZekIPPCollection(*slice.second);
  return true;
}

bool CZek3DImageInfoSet::GetOriginalImageInfoAt(UINT index, CZekIPPScopeC** scope,
                                                CZekIPPCollection** collection) const {
  if (index >= m_Slices.size()) {
    Report(u"CZek3DImageInfoSet::GetOriginalImageInfoAt", u"Index out of bounds");
    return false;
  }
  if (scope) *scope = m_Slices[index].first;
  if (collection) *collection = m_Slices[index].second;
  return true;
}

// The ownership flag as it stands now decides whether the stored objects are deleted, so a
// SetOwnData call made after slices were added changes what happens to them here and in the
// destructor.
void CZek3DImageInfoSet::Clear(bool) {
  if (m_bOwnsData) {
    for (auto& slice : m_Slices) {
      delete slice.first;
      delete slice.second;
    }
  }
  m_Slices.clear();
  ResetCaches();
}

namespace {

// Reads slice `index`'s origin; reports with `texts` at `location` on failure.
bool ReadOrigin(const CZek3DImageInfoSet& set, UINT index, const WCHAR* location, const PositionTexts& texts,
                double* origin) {
  // Collection, element and record are checked in turn, each with its own text, and origin is
  // written only once all three are there.
  CZekIPPScopeC* scope = nullptr;
  CZekIPPCollection* collection = nullptr;
  if (!set.GetOriginalImageInfoAt(index, &scope, &collection) || !collection) {
    Report(location, texts.noCollection);
    return false;
  }
  const CZekIPPElement* element = FirstElement(collection, EZekIPPTypeImagePosition);
  if (!element) {
    Report(location, texts.noElement);
    return false;
  }
  const auto* position = ZekIPPRecord<tagSZekIPPImagePosition>(element);
  if (!position) {
    Report(location, texts.noRecord);
    return false;
  }
  origin[0] = position->m_dX;
  origin[1] = position->m_dY;
  origin[2] = position->m_dZ;
  return true;
}

}  // namespace

// Takes the arc cosine of the dot product of two unit vectors: the step between the first two
// origins, and slice 0's row (0), column (1) or normal (2). Example: origins (0,0,0) and (0,0,2)
// give a step of length 2; against the normal (0,0,1) the cosine is 1 and the angle 0, against the
// row (1,0,0) the cosine is 0 and the angle pi/2.
bool CZek3DImageInfoSet::GetOriginsVectorAngleWithOrientationVersor(double* angle, int direction) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoSet::GetOriginsVectorAngleWithOrientationVersor";
  if (direction < 0 || direction > 2) return false;
  // Clears the cache entry of the requested direction only; the other two angles stay valid.
  auto fail = [this, direction](const WCHAR* message) {
    Report(kLocation, message);
    m_abAngleCached[direction] = false;
    m_adAngle[direction] = 0.0;
    return false;
  };
  if (!angle) return fail(u"Invalid arg");
  if (m_Slices.size() < 2) return fail(u"The info set has less then two images");
  if (m_abAngleCached[direction]) {
    *angle = m_adAngle[direction];
    return true;
  }
  double p0[3], p1[3];
  // ReadOrigin has already reported the reason, so the cache entry is cleared by hand here; going
  // through fail would add a second message.
  if (!ReadOrigin(*this, 0, kLocation, kFirst, p0) || !ReadOrigin(*this, 1, kLocation, kSecond, p1)) {
    m_abAngleCached[direction] = false;
    m_adAngle[direction] = 0.0;
    return false;
  }
  double v[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const double stepLength = Length(v);
  // Coinciding origins (or a direction of no length) give no angle at all;
  // a NaN here would pass every comparison below.
  if (!(stepLength > 0)) return fail(u"Zero length vector");

  CZekIPPCollection* first = nullptr;
  GetOriginalImageInfoAt(0, nullptr, &first);
  const CZekIPPElement* element = FirstElement(first, EZekIPPTypeImageOrientation);
  if (!element) return fail(u"Unable to retrieve image orient. ipp elem. of the first image");
  const auto* orientation = ZekIPPRecord<tagSZekIPPImageOrientation>(element);
  if (!orientation) return fail(u"Unable to retrieve image orient. info of the first image");
  const double* d = direction == 0 ? orientation->m_adRow
                    : direction == 1 ? orientation->m_adColumn
                                     : orientation->m_adNormal;
  // The stored direction is not taken to be of unit length; both vectors are divided by their
  // lengths in the sum below.
  const double directionLength = Length(d);
  if (!(directionLength > 0)) return fail(u"Zero length vector");

  double c = 0;
  for (int i = 0; i < 3; ++i) c += (d[i] / directionLength) * (v[i] / stepLength);
  // This has to come before acos, which has no real result for an argument outside -1 to 1.
  if (!CapOriginsCosine(c)) {
    m_abAngleCached[direction] = false;
    m_adAngle[direction] = 0.0;
    return false;
  }
  m_adAngle[direction] = std::acos(c);
  m_abAngleCached[direction] = true;
  *angle = m_adAngle[direction];
  return true;
}

// A cosine of 1.0000005 becomes 1 with a warning and the result is true; 1.00001 is reported as an
// error and the result is false. Reports carry the angle method's location, since the check is
// made on its behalf.
bool CZek3DImageInfoSet::CapOriginsCosine(double& c) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoSet::GetOriginsVectorAngleWithOrientationVersor";
  if (c > 1) {
    if (std::fabs(c - 1) > 1e-6) {
      Report(kLocation, u"Overunity positive orientation");
      return false;
    }
    c = 1.0;
    Report(kLocation, u"Capping orientation to 1", eWrotheWarning);
  } else if (c < -1) {
    if (std::fabs(c + 1) > 1e-6) {
      Report(kLocation, u"Overunity negative orientation");
      return false;
    }
    c = -1.0;
    Report(kLocation, u"Capping orientation to -1", eWrotheWarning);
  }
  return true;
}

bool CZek3DImageInfoSet::GetFirstShearingAngleWithRow(double* angle) {
  return GetOriginsVectorAngleWithOrientationVersor(angle, 0);
}
bool CZek3DImageInfoSet::GetFirstShearingAngleWithColumn(double* angle) {
  return GetOriginsVectorAngleWithOrientationVersor(angle, 1);
}
bool CZek3DImageInfoSet::GetFirstShearingAngleWithNormal(double* angle) {
  return GetOriginsVectorAngleWithOrientationVersor(angle, 2);
}

// An angle above pi/2 means that the step has a part pointing against the normal: a step of
// (0,0,-2) with the normal (0,0,1) gives the angle pi, hence true. False is also the answer when
// the angle can't be computed or the step lies almost in the slice plane, and only the reports
// tell these cases from a regular order.
bool CZek3DImageInfoSet::AreImagesInReversedOrder() {
  static const WCHAR* const kLocation = u"CZek3DImageInfoSet::AreImagesInReversedOrder";
  double a = 0;
  if (!GetFirstShearingAngleWithNormal(&a)) {
    Report(kLocation, u"Unable to get angle between normal and origins versor");
    return false;
  }
  if (std::fabs(a - kHalfPi) <= 1e-6) {
    Report(kLocation, u"Almost coplanar images");
    return false;
  }
  return a > kHalfPi;
}

// Finds the shortest straight step between neighbouring origins, then multiplies it by the cosine
// of the angle between the first step and the normal. Steps of (0,3,4) with the normal (0,0,1)
// have length 5 and cosine 0.8, which gives 4. The one cosine serves the whole stack, so the
// result fits slices that all step along the same line.
bool CZek3DImageInfoSet::GetMinimumIntersliceDistanceMetric(double* distance) {
  static const WCHAR* const kLocation = u"CZek3DImageInfoSet::GetMinimumIntersliceDistanceMetric";
  // A null message means that the reason was already reported by ReadOrigin; the cache is reset
  // either way.
  auto fail = [this](const WCHAR* message) {
    if (message) Report(kLocation, message);
    m_bIntersliceCached = false;
    m_dIntersliceDistance = -1.0;
    return false;
  };
  if (!distance) return fail(u"Invalid param");
  if (m_Slices.size() < 2) return fail(u"The info set has less then two images");
  if (m_bIntersliceCached) {
    *distance = m_dIntersliceDistance;
    return true;
  }
  double minimum = 0;
  double previous[3];
  if (!ReadOrigin(*this, 0, kLocation, kFirst, previous)) return fail(nullptr);
  for (UINT i = 1; i < m_Slices.size(); ++i) {
    double next[3];
    if (!ReadOrigin(*this, i, kLocation, kSecond, next)) return fail(nullptr);
    double step[3] = {next[0] - previous[0], next[1] - previous[1], next[2] - previous[2]};
    double length = Length(step);
    // The first step seeds the minimum, since no length could be below the initial 0. Later slices
    // sharing a position bring the minimum to 0, whereas a coinciding first pair fails in the
    // angle call below.
    if (i == 1 || length < minimum) minimum = length;
    for (int k = 0; k < 3; ++k) previous[k] = next[k];
  }
  double a = 0;
  if (!GetFirstShearingAngleWithNormal(&a)) return fail(u"Invalid input z dim");
  // The absolute value keeps the distance positive for a stack that steps against the normal,
  // where the cosine is negative.
  m_dIntersliceDistance = std::fabs(std::cos(a) * minimum);
  m_bIntersliceCached = true;
  *distance = m_dIntersliceDistance;
  return true;
}

void CZek3DImageInfoSet::DebugTraceContentAsString(tagEZekIPPElementType type, bool bDumpScopes) {
  for (UINT i = 0; i < GetNumberOfImageInfo(); ++i) {
    CZekIPPScopeC* scope = nullptr;
    CZekIPPCollection* collection = nullptr;
    if (!GetImageInfoAt(i, &scope, &collection)) continue;
    if (bDumpScopes && scope) scope->Dump();
    CZekIPPCollectionIterator it(collection, type, true);
    // This element is deleted after the hook has seen it, unlike the one FirstElement peeks at,
    // which stays in its collection.
    CZekIPPElement* element = it.GetFirstElement();
    DebugTraceIPPElementContentAsString(element);
    delete element;
    // An owning set handed out fresh copies, which end with each pass; a non-owning set handed out
    // the stored pointers, and deleting those would destroy the caller's objects.
    if (m_bOwnsData) {
      delete scope;
      delete collection;
    }
  }
}
