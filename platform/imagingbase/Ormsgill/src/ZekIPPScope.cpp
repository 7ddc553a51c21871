/*
 * Gives the two scope kinds their identifiers; a scope is initialised from another by taking over
 * its type.
 */
#include <Ormsgill/ZekIPPScope.h>

const GUID g_ScopeCollectionType = MakeGuid("{9AAA540E-AAE9-477B-9903-D068F3D225D9}");
const GUID g_ScopeElementType = MakeGuid("{414A9C43-8C24-4DB3-88C1-C35602F8CE45}");

CZekIPPScopeC::~CZekIPPScopeC() = default;

bool CZekIPPScopeC::InitializeFromScope(const CZekIPPScopeC* other) {
  if (!other) return false;
  m_Type = other->m_Type;
  return true;
}

void CZekIPPScopeC::Dump() const {}
