#pragma once
// The ordered list of slices of one series as the 3D classes see it: for each
// slice a presentation scope (may be absent) and a presentation-parameter
// collection. An owning set keeps copies of what it is given and frees them;
// a non-owning set keeps the caller's pointers. Failures are reported to
// g_ZekIPError and answered with false.
#include <utility>
#include <vector>

#include <Ormsgill/ZekIPPScope.h>
#include <Tandrell/ZekIPPElement.h>
#include <Volteth/Volteth.h>

class VOLTETH_API CZek3DImageInfoSet {
 public:
  explicit CZek3DImageInfoSet(bool bOwnData);
  CZek3DImageInfoSet(const CZek3DImageInfoSet&) = delete;
  CZek3DImageInfoSet& operator=(const CZek3DImageInfoSet&) = delete;
  virtual ~CZek3DImageInfoSet();

  // Appends a slice; false for a null collection, or (owning set) a scope of a
  // kind it cannot copy.
  virtual bool AddImageInfo(CZekIPPScopeC* scope, CZekIPPCollection* collection);
  // Appends the other set's slices start to stop, both included.
  virtual bool AddImageInfoSet(const CZek3DImageInfoSet* other, int start, int stop);
  virtual bool RemoveImageInfo(UINT index);
  virtual UINT GetNumberOfImageInfo() const;
  // Owning set: fresh copies the caller deletes; non-owning: the stored pointers.
  // A null output is left out.
  virtual bool GetImageInfoAt(UINT index, CZekIPPScopeC** scope, CZekIPPCollection** collection) const;
  // The stored objects, which stay the set's.
  virtual bool GetOriginalImageInfoAt(UINT index, CZekIPPScopeC** scope, CZekIPPCollection** collection) const;

  void SetOwnData(bool bOwnData) { m_bOwnsData = bOwnData; }
  bool GetOwnsData() const { return m_bOwnsData; }
  bool IsEmpty() const { return m_Slices.empty(); }
  void Clear(bool bFree);

  // Angles (radians) between the first step of the slice origins and the first
  // slice's row, column or normal direction.
  bool GetFirstShearingAngleWithRow(double* angle);
  bool GetFirstShearingAngleWithColumn(double* angle);
  bool GetFirstShearingAngleWithNormal(double* angle);
  // Whether the slices step against the first slice's normal.
  bool AreImagesInReversedOrder();
  // The smallest step between consecutive origins along the normal, mm.
  bool GetMinimumIntersliceDistanceMetric(double* distance);

  // Hands the first element of `type` of every slice to the trace hook, and
  // dumps the scopes when asked.
  void DebugTraceContentAsString(tagEZekIPPElementType type, bool bDumpScopes);

 protected:
  bool GetOriginsVectorAngleWithOrientationVersor(double* angle, int direction);
  void ResetCaches();
  // Rounding can push the cosine of two unit vectors just past +-1: within
  // 1e-6 it is capped (with a warning), beyond that it is refused.
  static bool CapOriginsCosine(double& c);

 private:
  std::vector<std::pair<CZekIPPScopeC*, CZekIPPCollection*>> m_Slices;
  bool m_bOwnsData;
  bool m_bIntersliceCached = false;
  double m_dIntersliceDistance = -1.0;
  // Row, column and normal angle caches.
  bool m_abAngleCached[3] = {false, false, false};
  double m_adAngle[3] = {0.0, 0.0, 0.0};
};

// The content trace's hook for one element; it writes nothing.
VOLTETH_API void DebugTraceIPPElementContentAsString(const CZekIPPElement* element);
