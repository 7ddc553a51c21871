#pragma once
// Stand-in for the maker's presentation-scope library: a scope tells which
// presentation parameters a tool applies to; the two kinds are told apart by a
// published 16-byte type identifier, which is also the class identifier of the
// COM object that wraps a scope of that kind.
#include <windows.h>

extern const GUID g_ScopeCollectionType;  // {9AAA540E-AAE9-477B-9903-D068F3D225D9}
extern const GUID g_ScopeElementType;     // {414A9C43-8C24-4DB3-88C1-C35602F8CE45}

class CZekIPPScopeC {
 public:
  virtual ~CZekIPPScopeC();

  const GUID& GetType() const { return m_Type; }
  void SetType(const GUID& type) { m_Type = type; }
  // Makes this scope a copy of `other`; false for null.
  virtual bool InitializeFromScope(const CZekIPPScopeC* other);
  // Writes the scope to the diagnostic output; the stand-in has none.
  virtual void Dump() const;

 protected:
  explicit CZekIPPScopeC(const GUID& type) : m_Type(type) {}

 private:
  GUID m_Type;
};

class CZekIPPScopeCollectionC : public CZekIPPScopeC {
 public:
  CZekIPPScopeCollectionC() : CZekIPPScopeC(g_ScopeCollectionType) {}
};

class CZekIPPScopeElementC : public CZekIPPScopeC {
 public:
  CZekIPPScopeElementC() : CZekIPPScopeC(g_ScopeElementType) {}
};
