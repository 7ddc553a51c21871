#include <Kalvorn/RefData.h>
#include <Kalvorn/Registration.h>

#include <algorithm>
#include <vector>

namespace {

const KalvornRefDataTexts kBodyPartTexts = {
    &IID_IVyKSalBodyPartCollection,
    u"CVyKSalBodyPartCollection::GetBodyPartWithId",
    u"CVyKSalBodyPartCollection::EnumBodyParts",
    u"oppBodyPart and ipSession cannot be NULL",
    u"Failed to retrieve Body Parts with given ID %d.",
    u"oppBodyPartEnum and ipSession cannot be NULL",
    u"CVyKSalBodyPartCollection: Enumerating body parts.",
    u"CVyKSalBodyPartCollection::Initialize: Invalid Parameter.",
    u"CVyKSalBodyPartCollection::Initialize: Failed to retrieve all body parts from the database.",
    u"CVyKSalBodyPartCollection::GetAllBodyParts:Unable to retrieve the records for all the Body Parts from the "
    u"Database.",
    u"CVyKSalBodyPartCollection::GetAllBodyParts:Unable to create Body Part Info Object for Body Part with Id %d.",
    u"CVyKSalBodyPartCollection::GetAllBodyParts:Unable to initialize Body Part Info Object (Id %d).",
    u"CVyKSalBodyPartCollection::GetAllBodyParts: Unknown error has occurred.",
};

const KalvornRefDataTexts kProcedureTypeTexts = {
    &IID_IVyKSalProcedureTypeCollection,
    u"CVyKSalProcedureTypeCollection::GetProcedureTypeWithId",
    u"CVyKSalProcedureTypeCollection::EnumProcedureTypes",
    u"oppProcType and ipSession cannot be NULL",
    u"Failed to retrieve Procedure Type with given ID %d.",
    u"oppProcTypeEnum and ipSession cannot be NULL",
    u"CVyKSalProcedureTypeCollection: Enumerating procedure types.",
    u"CVyKSalProcedureTypeCollection::Initialize: Invalid Parameter.",
    u"CVyKSalProcedureTypeCollection::Initialize: Failed to retrieve all Procedure Types from the database.",
    u"CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb:Unable to retrieve the records for all the Procedure "
    u"Types from the Database.",
    u"CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb:Unable to create Procedure Type Info Object for "
    u"Procedure Type with Id %d.",
    u"CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb:Unable to initialize Procedure Type Info Object (Id "
    u"%d).",
    u"CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb: Unknown Error has Ocurred.",
};

// Code unit by code unit as unsigned 16-bit numbers: no locale, no case folding.
bool DescriptionLess(const OLECHAR* a, const OLECHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b || *a == 0) return static_cast<uint16_t>(*a) < static_cast<uint16_t>(*b);
  }
}

}  // namespace

// --- body parts ---------------------------------------------------------

CVyKSalBodyPartCollection::CVyKSalBodyPartCollection() : CVyKSalRefCollectionCore(kBodyPartTexts) {}

HRESULT CVyKSalBodyPartCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  return InitializeWith(ibstrConnection, ipDatabase, [this] { return GetAllBodyParts(); }, [] {});
}

HRESULT CVyKSalBodyPartCollection::GetAllBodyParts() {
  return LoadWith(&IKalvornDatabase::GetAllBodyParts, [](ItemObject*) {});
}

STDMETHODIMP CVyKSalBodyPartCollection::GetBodyPartWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                          void** oppBodyPart) {
  return LookUp(*this, ipSession, inId, iRiid, oppBodyPart);
}

STDMETHODIMP CVyKSalBodyPartCollection::EnumBodyParts(IVyKSalSession* ipSession, REFIID iRiid,
                                                      void** oppBodyPartEnum) {
  HRESULT hr = CheckEnum(ipSession, oppBodyPartEnum);
  if (hr != S_OK) return hr;
  ObjectLock lock(this);
  return CEnumXFactory::CreateEnum<CVyKEnumBodyParts>(&m_itemsByIdEnum, &m_itemsById, iRiid, oppBodyPartEnum,
                                                      m_texts.enumContext);
}

// --- procedure types ----------------------------------------------------

CVyKSalProcedureTypeCollection::CVyKSalProcedureTypeCollection() : CVyKSalRefCollectionCore(kProcedureTypeTexts) {}

CVyKSalProcedureTypeCollection::~CVyKSalProcedureTypeCollection() {
  m_itemsByDescriptionEnum.NotifyEnums(kEnumXEventGone, nullptr);
  m_itemsByDescription.clear();
}

HRESULT CVyKSalProcedureTypeCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  return InitializeWith(
      ibstrConnection, ipDatabase, [this] { return GetAllProcedureTypesFromDb(); },
      [this] {
        // std::list::sort is a stable merge sort: equal descriptions keep the load order.
        m_itemsByDescriptionEnum.EnterWriteLock();
        m_itemsByDescription.sort([](const ItemObject* a, const ItemObject* b) {
          return DescriptionLess(a->Record().wsDescription_, b->Record().wsDescription_);
        });
        m_itemsByDescriptionEnum.LeaveWriteLock();
      });
}

HRESULT CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb() {
  if (!m_database) return S_FALSE;
  m_itemsByDescriptionEnum.EnterWriteLockAddChange();
  HRESULT hr = E_FAIL;
  try {
    hr = LoadWith(&IKalvornDatabase::GetAllProcedureTypes,
                  [this](ItemObject* item) { m_itemsByDescription.push_back(item); });
  } catch (...) {
    // LoadWith catches its own; an append that throws after the map took the
    // item leaves the list one short, reported as the unknown error.
    FenwithModule()->TraceW(eCatError, u"%s", m_texts.unknown);
  }
  m_itemsByDescriptionEnum.LeaveWriteLock();
  return hr;
}

STDMETHODIMP CVyKSalProcedureTypeCollection::GetProcedureTypeWithId(IVyKSalSession* ipSession, LONG inId,
                                                                    REFIID iRiid, void** oppProcType) {
  return LookUp(*this, ipSession, inId, iRiid, oppProcType);
}

STDMETHODIMP CVyKSalProcedureTypeCollection::EnumProcedureTypes(IVyKSalSession* ipSession, LONG inSortOrder,
                                                                REFIID iRiid, void** oppProcTypeEnum) {
  HRESULT hr = CheckEnum(ipSession, oppProcTypeEnum);
  if (hr != S_OK) return hr;
  ObjectLock lock(this);
  if (inSortOrder == 1)
    return CEnumXFactory::CreateEnum<CVyKEnumProcedureTypes>(&m_itemsByIdEnum, &m_itemsById, iRiid, oppProcTypeEnum,
                                                             m_texts.enumContext);
  if (inSortOrder == 2)
    return CEnumXFactory::CreateEnum<CVyKEnumProcedureTypesForList>(
        &m_itemsByDescriptionEnum, &m_itemsByDescription, iRiid, oppProcTypeEnum, m_texts.enumContext);
  return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalProcedureTypeCollection, m_texts.enumSource,
                                 u"Unknown sort order requested for Proc. Type. Enumerator.");
}

// --- registration -------------------------------------------------------

HRESULT WINAPI CVyKSalProcedureTypeInfo::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalProcedureTypeInfo, b);
}
HRESULT WINAPI CVyKSalProcedureTypeCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalProcedureTypeCollection, b);
}
HRESULT WINAPI CVyKSalBodyPartInfo::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalBodyPartInfo, b); }
HRESULT WINAPI CVyKSalBodyPartCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalBodyPartCollection, b);
}
