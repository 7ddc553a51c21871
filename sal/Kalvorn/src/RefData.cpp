/*
 * Holds body parts, procedure types, contexts, diagnoses, facilities and sources from the database
 * in memory and serves them as COM objects: by id, through enumerators, and for some by code, by
 * source or in description order. Initialize passes a load step to InitializeWith; that step gives
 * LoadWith the database query and a hook for loaded items, which fills extra indexes where a
 * collection has them. Look-ups and enumerations then go through shared helpers, with message
 * texts from one table per collection. Diagnoses can also be created through a back end and join
 * the loaded ones.
 */
#include <Kalvorn/RefData.h>
#include <Kalvorn/Registration.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// The entries are positional and nearly all of one type, so the compiler will not notice two that
// are swapped: keep them in the member order of KalvornRefDataTexts. Texts with a %d are format
// strings for an id, and a rewording must keep that one placeholder.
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

// GetContextWithSource also uses the retrieval text of this table and formats the context id into
// its %d, so a change to that text shows in both kinds of look-up.
const KalvornRefDataTexts kContextTexts = {
    &IID_IVyKSalContextCollection,
    u"CVyKSalContextCollection::GetContextWithId",
    u"CVyKSalContextCollection::EnumContexts",
    u"oppContext and ipSession cannot be NULL",
    u"Failed to retrieve Context with given ID %d.",
    u"oppContextEnum and ipSession cannot be NULL",
    u"CVyKSalContextCollection: Enumerating contexts.",
    u"CVyKSalContextCollection::Initialize: Invalid Parameter.",
    u"CVyKSalContextCollection::Initialize: Failed to retrieve all ID Contexts from the database.",
    u"CVyKSalContextCollection::GetAllContextsFromDb:Unable to retrieve the records for all the Contexts from the "
    u"Database.",
    u"CVyKSalContextCollection::GetAllContextsFromDb:Unable to create Contexts Info Object for Context with Id %d.",
    u"CVyKSalContextCollection::GetAllContextsFromDb:Unable to initialize Context Info Object (Id %d).",
    u"CVyKSalContextCollection::GetAllContextsFromDb: Unknown Error has Ocurred.",
};

const KalvornRefDataTexts kDiagnosisTexts = {
    &IID_IVyKSalDiagnosisCollection,
    u"CVyKSalDiagnosisCollection::GetDiagnosisWithId",
    u"CVyKSalDiagnosisCollection::EnumDiagnosis",
    u"oppDiagnosis and ipSession cannot be NULL",
    u"Failed to retrieve Diagnosis with given ID %d.",
    u"oppDiagnosisEnum and ipSession cannot be NULL",
    u"CVyKSalDiagnosisCollection: Enumerating diagnosis.",
    u"CVyKSalDiagnosisCollection::Initialize: Invalid Parameter.",
    u"CVyKSalDiagnosisCollection::Initialize: Failed to retrieve all Diagnosis from the database.",
    u"CVyKSalDiagnosisCollection::GetAllDiagnosis:Unable to retrieve the records for all the Diagnosis from the "
    u"Database.",
    u"CVyKSalDiagnosisCollection::GetAllDiagnosis:Unable to create Diagnosis Info Object for Diagnosis with Id %d.",
    u"CVyKSalDiagnosisCollection::GetAllDiagnosis:Unable to initialize Diagnosis Info Object (Id %d).",
    u"CVyKSalDiagnosisCollection::GetAllDiagnosis: Unknown error has occurred.",
};

// The four wide load texts are null here, and narrow strings at the end carry the load messages
// instead: the function name, the noun for one item and three failure texts. Code that reads the
// wide load texts must therefore allow for null. The source table has the same shape.
const KalvornRefDataTexts kFacilityTexts = {
    &IID_IVyKSalFacilityCollection,
    u"CVyKSalFacilityCollection::GetFacilityWithId",
    u"CVyKSalFacilityCollection::EnumFacilities",
    u"oppFacility and ipSession cannot be NULL",
    u"Failed to retrieve Facility with given ID %d.",
    u"oppFacilityEnum and ipSession cannot be NULL",
    u"CVyKSalFacilityCollection: Enumerating facilities.",
    u"CVyKSalFacilityCollection::Initialize: Invalid Parameter.",
    u"CVyKSalFacilityCollection::Initialize: Failed to retrieve all Facilties from the database.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "CVyKSalFacilityCollection::GetAllFacilitiesFromDb",
    "facility",
    {"Failed to get all Facilities.", "Failed to create Facilty Info.", "Failed to initialize Facility Info."},
};

// The enumeration entry says EnumContexts because that is the name of this collection's method,
// although it enumerates sources.
const KalvornRefDataTexts kSourceTexts = {
    &IID_IVyKSalSourceCollection,
    u"CVyKSalSourceCollection::GetSourceWithId",
    u"CVyKSalSourceCollection::EnumContexts",
    u"oppSource and ipSession cannot be NULL",
    u"Failed to retrieve Source with given ID %d.",
    u"oppSourceEnum and ipSession cannot be NULL",
    u"CVyKSalSourceCollection: Enumerating sources.",
    u"CVyKSalSourceCollection::Initialize: Invalid Parameter.",
    u"CVyKSalSourceCollection::Initialize: Failed to retrieve all ID Source from the database.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "CVyKSalSourceCollection::GetAllSourcesFromDb",
    "Source",
    {"Failed to get all Sources.", "Failed to create Source Info.", "Failed to initialize Source Info."},
};

// The pause set for tests in milliseconds; below 0: none set.
std::atomic<long long> g_reloadPauseMs{-1};

// Code unit by code unit as unsigned 16-bit numbers: no locale, no case folding.
bool DescriptionLess(const OLECHAR* a, const OLECHAR* b) {
  // Stops at the first difference or at a shared terminator. "CT" sorts before "CTA", since its
  // third unit is 0 against 'A'; "Ab" sorts before "ab", since 0x41 is below 0x61. Equal texts end
  // at 0 against 0 and give false, as a sort needs from a strict ordering. Both texts must be
  // terminated, for there is no other bound.
  for (;; ++a, ++b) {
    if (*a != *b || *a == 0) return static_cast<uint16_t>(*a) < static_cast<uint16_t>(*b);
  }
}

}  // namespace

// A pause set for tests wins, and 0 counts as set and means no pause. Otherwise the result is the
// larger of 250 ms and the time passed in: 40 ms gives 250 ms, 900 ms gives 900 ms. The template
// argument of max is spelled out because its two operands have different duration types.
std::chrono::steady_clock::duration KalvornRefDataReloadPause(std::chrono::steady_clock::duration took) {
  const long long set = g_reloadPauseMs.load();
  if (set >= 0) return std::chrono::milliseconds(set);
  return std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), took);
}

// Acts on all the collections, as the value is global to the process. A negative pause removes the
// setting and brings back the computed one.
void SetKalvornRefDataReloadPauseForTesting(std::chrono::milliseconds pause) { g_reloadPauseMs = pause.count(); }

// --- body parts ---------------------------------------------------------

CVyKSalBodyPartCollection::CVyKSalBodyPartCollection() : CVyKSalRefCollectionCore(kBodyPartTexts) {}

HRESULT CVyKSalBodyPartCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  // The first callable loads the items; the second is for work on the loaded items and is empty
  // here, as body parts have no other order to prepare.
  return InitializeWith(ibstrConnection, ipDatabase, [this] { return GetAllBodyParts(); }, [] {});
}

HRESULT CVyKSalBodyPartCollection::GetAllBodyParts() {
  // The query lambda captures nothing and only picks the database method that fills count and
  // records. The empty hook means that no index is kept besides the one by id.
  return LoadWith([](IKalvornDatabase* db, BSTR connection, LONG* count,
                      tagVyKBodyPart** records) { return db->GetAllBodyParts(connection, count, records); },
                  [](LONG, ItemObject*) {});
}

STDMETHODIMP CVyKSalBodyPartCollection::GetBodyPartWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                          void** oppBodyPart) {
  return LookUp(*this, ipSession, inId, iRiid, oppBodyPart);
}

STDMETHODIMP CVyKSalBodyPartCollection::EnumBodyParts(IVyKSalSession* ipSession, REFIID iRiid,
                                                      void** oppBodyPartEnum) {
  // The enumerator class is the one thing specific to body parts here; the walk is over the items
  // by id.
  return EnumerateById<CVyKEnumBodyParts>(*this, ipSession, iRiid, oppBodyPartEnum);
}

// --- procedure types ----------------------------------------------------

CVyKSalProcedureTypeCollection::CVyKSalProcedureTypeCollection() : CVyKSalRefCollectionCore(kProcedureTypeTexts) {}

// Runs before the base class destructor and before the members go, so enumerators over the list by
// description are told that it is gone while it still exists. The list is only cleared: its
// pointers refer to items that are also held by id, and deleting them here would free them a
// second time.
CVyKSalProcedureTypeCollection::~CVyKSalProcedureTypeCollection() {
  m_itemsByDescriptionEnum.NotifyEnums(kEnumXEventGone, nullptr);
  m_itemsByDescription.clear();
}

HRESULT CVyKSalProcedureTypeCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  // The load appends items in the order in which the database returns them, so the list by
  // description is sorted in the second step, once it is complete.
  return InitializeWith(
      ibstrConnection, ipDatabase, [this] { return GetAllProcedureTypesFromDb(); },
      [this] {
        // std::list::sort is a stable merge sort: equal descriptions keep the load order.
        m_itemsByDescriptionEnum.EnterWriteLock();
        // Sorting relinks the list's nodes, which would change the order under an enumerator in
        // mid-walk; hence the write lock around it. The comparator reads the item records, so the
        // pointers in the list must be valid and not null.
        m_itemsByDescription.sort([](const ItemObject* a, const ItemObject* b) {
          return DescriptionLess(a->Record().wsDescription_, b->Record().wsDescription_);
        });
        // Left by an explicit call, not by a guard object, so a return added between the two calls
        // would keep the list locked.
        m_itemsByDescriptionEnum.LeaveWriteLock();
      });
}

// The hook adds each item it is given to the list by description, and the last two callables take
// and leave that list's lock around the writing. Code that needs both locks must take this one
// first and the one by id second; the opposite order could deadlock with a load.
HRESULT CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb() {
  // The list by description is written with the items by id, under its own
  // write lock taken just outside theirs.
  return LoadWith([](IKalvornDatabase* db, BSTR connection, LONG* count,
                     tagVyKProcedureType** records) { return db->GetAllProcedureTypes(connection, count, records); },
                  [this](LONG, ItemObject* item) { m_itemsByDescription.push_back(item); },
                  [this] { m_itemsByDescriptionEnum.EnterWriteLockAddChange(); },
                  [this] { m_itemsByDescriptionEnum.LeaveWriteLock(); });
}

STDMETHODIMP CVyKSalProcedureTypeCollection::GetProcedureTypeWithId(IVyKSalSession* ipSession, LONG inId,
                                                                    REFIID iRiid, void** oppProcType) {
  return LookUp(*this, ipSession, inId, iRiid, oppProcType);
}

STDMETHODIMP CVyKSalProcedureTypeCollection::EnumProcedureTypes(IVyKSalSession* ipSession, LONG inSortOrder,
                                                                REFIID iRiid, void** oppProcTypeEnum) {
  // Any result but S_OK ends the call and is passed on as it is, success codes such as S_FALSE
  // included.
  HRESULT hr = CheckEnum(ipSession, oppProcTypeEnum);
  if (hr != S_OK) return hr;
  // Held until return, so the enumerator is created under the object's lock.
  ObjectLock lock(this);
  // Sort order 1 walks the items by id and 2 the list by description. They are different
  // containers, each with its own lock and change notice, so each needs its own enumerator class
  // and must be paired with its own Enum member.
  if (inSortOrder == 1)
    return CEnumXFactory::CreateEnum<CVyKEnumProcedureTypes>(&m_itemsByIdEnum, &m_itemsById, iRiid, oppProcTypeEnum,
                                                             m_texts.enumContext);
  if (inSortOrder == 2)
    return CEnumXFactory::CreateEnum<CVyKEnumProcedureTypesForList>(
        &m_itemsByDescriptionEnum, &m_itemsByDescription, iRiid, oppProcTypeEnum, m_texts.enumContext);
  // Reached for a sort order other than 1 or 2; there is no default order to fall back on.
  return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalProcedureTypeCollection, m_texts.enumSource,
                                 u"Unknown sort order requested for Proc. Type. Enumerator.");
}

// --- contexts -----------------------------------------------------------

CVyKSalContextCollection::CVyKSalContextCollection() : CVyKSalRefCollectionCore(kContextTexts) {}

// Contexts need no work after the load, so the second callable is empty.
HRESULT CVyKSalContextCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  return InitializeWith(ibstrConnection, ipDatabase, [this] { return GetAllContextsFromDb(); }, [] {});
}

HRESULT CVyKSalContextCollection::GetAllContextsFromDb() {
  return LoadWith([](IKalvornDatabase* db, BSTR connection, LONG* count,
                     tagVyKContext** records) { return db->GetAllContexts(connection, count, records); },
                  [](LONG, ItemObject*) {});
}

STDMETHODIMP CVyKSalContextCollection::GetContextWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                        void** oppContext) {
  return LookUp(*this, ipSession, inId, iRiid, oppContext);
}

STDMETHODIMP CVyKSalContextCollection::EnumContexts(IVyKSalSession* ipSession, REFIID iRiid, void** oppContextEnum) {
  return EnumerateById<CVyKEnumContexts>(*this, ipSession, iRiid, oppContextEnum);
}

// Turns a source into a context in two steps: the source names a context id, which is then
// searched for here. S_FALSE means that nothing was found, with *oppContext null from the start; a
// failure code means that the source, the search or the reload went wrong.
STDMETHODIMP CVyKSalContextCollection::GetContextWithSource(IVyKSalSession* ipSession, IVyKSalSourceInfo* ipSourceInfo,
                                                            LONG inContextKind, REFIID iRiid, void** oppContext) {
  static constexpr const char16_t* kSource = u"CVyKSalContextCollection::GetContextWithSource";
  if (oppContext == nullptr || ipSession == nullptr || ipSourceInfo == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalContextCollection, kSource,
                                   u"oppContext,ipSourceInfo and ipSession cannot be NULL");
  *oppContext = nullptr;
  // An uninitialised collection counts as one without the context, not as an error.
  if (!IsInitialized()) return S_FALSE;
  // The source item may be any object: it is asked before any lock is taken.
  LONG id = 0;
  HRESULT hr = S_FALSE;
  // Kind 1 asks for the source's query context and kind 2 for its accessor context. Another kind
  // gives S_FALSE without asking the source at all.
  if (inContextKind == 1)
    hr = ipSourceInfo->GetQueryContextId(&id);
  else if (inContextKind == 2)
    hr = ipSourceInfo->GetAccessorContextId(&id);
  else
    return S_FALSE;
  // Only failure codes stop here. After a success code the search goes on with whatever id holds,
  // which is 0 if the source wrote nothing.
  if (FAILED(hr))
    return FenwithModule()->ErrorW(hr, IID_IVyKSalContextCollection, kSource,
                                   u"Failed to retrieve Context. Unable to retrieve Query Context Id from source info.");
  // A hit and a real error both return at once; S_FALSE alone, a plain miss, is worth a reload.
  hr = FindItem(*this, id, iRiid, oppContext, kSource);
  if (hr != S_FALSE) return hr;
  // As the look-up by id: the database may list the context now.
  const HRESULT reloaded = ReloadForMiss();
  // The search is repeated even when the reload failed, as the context may be present all the
  // same. The reload's error is reported only if the id is still missing. For id 12, a good reload
  // that does not list it gives S_FALSE, and a failed one gives its own code with 12 in the
  // message.
  hr = FindItem(*this, id, iRiid, oppContext, kSource);
  if (hr == S_FALSE && FAILED(reloaded))
    return FenwithModule()->ErrorW(reloaded, IID_IVyKSalContextCollection, kSource, kContextTexts.retrieval, id);
  return hr;
}

// --- diagnoses ----------------------------------------------------------

CVyKSalDiagnosisCollection::CVyKSalDiagnosisCollection() : CVyKSalRefCollectionCore(kDiagnosisTexts) {}

// Drops the back end before the base class destructor runs.
CVyKSalDiagnosisCollection::~CVyKSalDiagnosisCollection() { m_backendDb.Release(); }

// Takes two callables that load, because the first also stores the back end. It captures the raw
// ipBackendDb argument and so is valid only as long as the caller's pointer is; the one for
// reloads captures just this and can be run later.
HRESULT CVyKSalDiagnosisCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase,
                                               IVyKSalBackendDb* ipBackendDb) {
  return InitializeWith(
      ibstrConnection, ipDatabase,
      [this, ipBackendDb] {
        // Stored before the load, so the back end stays set even if reading the diagnoses fails.
        m_backendDb = ipBackendDb;
        return GetAllDiagnosis();
      },
      [] {},
      // A reload leaves the back end as set: CreateNewDiagnosis reads it.
      [this] { return GetAllDiagnosis(); });
}

HRESULT CVyKSalDiagnosisCollection::InitializeEmpty(BSTR ibstrConnection, IKalvornDatabase* ipDatabase,
                                                    IVyKSalBackendDb* ipBackendDb) {
  // Nothing is loaded: S_OK, or E_INVALIDARG for a null database SAL.
  return InitializeWith(
      ibstrConnection, ipDatabase,
      [this, ipBackendDb] {
        // Needed although nothing is loaded: without a back end CreateNewDiagnosis fails with
        // E_FAIL.
        m_backendDb = ipBackendDb;
        return S_OK;
      },
      [] {}, nullptr);  // holds only what it creates: a miss reads nothing
}

// Reads only diagnoses with the active status. CreateNewDiagnosis passes the same status, so what
// it creates belongs to the set that a reload asks for.
HRESULT CVyKSalDiagnosisCollection::GetAllDiagnosis() {
  return LoadWith(
      [](IKalvornDatabase* db, BSTR connection, LONG* count, tagVyKDiagnosis** records) {
        return db->GetAllDiagnosisWithStatus(connection, eDiagnosisActive, count, records);
      },
      [](LONG, ItemObject*) {});
}

STDMETHODIMP CVyKSalDiagnosisCollection::GetDiagnosisWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                            void** oppDiagnosis) {
  return LookUp(*this, ipSession, inId, iRiid, oppDiagnosis);
}

STDMETHODIMP CVyKSalDiagnosisCollection::EnumDiagnosis(IVyKSalSession* ipSession, REFIID iRiid,
                                                       void** oppDiagnosisEnum) {
  return EnumerateById<CVyKEnumDiagnosis>(*this, ipSession, iRiid, oppDiagnosisEnum);
}

// The back end makes the diagnosis first and fills a record; the record then becomes an item,
// which is added by id and handed to the caller. A failure after the back-end call returns an
// error although the back end has already reported success, so a caller that simply repeats the
// call may create a second diagnosis.
STDMETHODIMP CVyKSalDiagnosisCollection::CreateNewDiagnosis(IVyKSalSession* ipSession, BSTR ibstrDescription,
                                                            IVyKSalDiagnosisInfo** oppDiagnosis) {
  static constexpr const char16_t* kSource = u"CVyKSalDiagnosisCollection::CreateNewDiagnosis";
  static constexpr const char16_t* kUnknown = u"Failed to create new diagnosis. An unknown error occurred.";
  CFenwithModuleBase* module = FenwithModule();
  if (oppDiagnosis == nullptr || ipSession == nullptr)
    return module->ErrorW(E_POINTER, IID_IVyKSalDiagnosisCollection, kSource,
                          u"oppDiagnosis and ipSession cannot be NULL");
  *oppDiagnosis = nullptr;
  // Without initialisation nothing is created, and the caller gets S_FALSE with a null pointer.
  if (!IsInitialized()) return S_FALSE;
  // Held to the end, across the back-end call, so a slow back end delays other calls that take
  // this object's lock.
  ObjectLock lock(this);
  // Makes sure that an error path returns an error: if CreateInstance succeeds with S_OK but
  // yields a null item, hr is 0 and the caller gets E_FAIL.
  auto fail = [&](HRESULT hr, const char16_t* format, auto... args) {
    return module->ErrorW(hr < 0 ? hr : E_FAIL, IID_IVyKSalDiagnosisCollection, kSource, format, args...);
  };
  // Declared outside the try block so that the catch handler can delete an item that has not been
  // handed over.
  ItemObject* item = nullptr;
  try {
    // Freed at the end of the try block, while the item may live on in the collection; the item
    // must therefore not keep this pointer after Initialize.
    auto record = std::make_unique<tagVyKDiagnosis>();  // every byte zero
    if (!m_backendDb) return fail(E_FAIL, u"%s", kUnknown);
    HRESULT hr = m_backendDb->CreateNewDiagnosis(eDiagnosisActive, 0, ibstrDescription, record.get());
    if (FAILED(hr))
      return fail(hr,
                  u"Failed to retrieve new diagnosis from the database. Call to VykBackendDb method CreateNewDiagnosis "
                  u"failed with hr %x.",
                  hr);
    // The key is the same LONG that the look-up by id takes.
    const LONG id = static_cast<LONG>(record->pkDiagnosisId_);
    hr = ItemObject::CreateInstance(&item);
    if (FAILED(hr) || item == nullptr)
      return fail(hr, u"Failed to create Diagnosis Info Object for Diagnosis with ID %d.", id);
    hr = item->Initialize(record.get());
    if (FAILED(hr)) {
      // The item is not in the collection yet, so nothing else would delete it.
      delete item;
      return fail(hr, u"Failed to initialize Diagnosis Info Object for Diagnosis with ID %d.", id);
    }
    // An id already held keeps its item: the caller gets that one and the new
    // item goes.
    m_itemsByIdEnum.EnterWriteLockAddChange();
    // emplace never replaces an entry. If id 57 is already held, inserted is false, it points to
    // the old item, and pointers to that item held elsewhere stay good.
    auto [it, inserted] = m_itemsById.emplace(id, item);
    m_itemsByIdEnum.LeaveWriteLock();
    if (!inserted) delete item;
    // From here on the collection owns the item, or it has been deleted. Without the null, an
    // exception in the next line would make the handler delete it again.
    item = nullptr;
    // If the requested interface is refused, the caller gets that error but the new item stays in
    // the collection.
    return it->second->QueryInterface(IID_IVyKSalDiagnosisInfo, reinterpret_cast<void**>(oppDiagnosis));
  } catch (...) {
    delete item;
    return fail(E_FAIL, u"%s", kUnknown);
  }
}

// --- facilities ---------------------------------------------------------

CVyKSalFacilityCollection::CVyKSalFacilityCollection() : CVyKSalCodedCollectionCore(kFacilityTexts) {}

HRESULT CVyKSalFacilityCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  // The code index is filled during the load itself, so no second step is needed.
  return InitializeWith(ibstrConnection, ipDatabase, [this] { return GetAllFacilitiesFromDb(); }, [] {});
}

HRESULT CVyKSalFacilityCollection::GetAllFacilitiesFromDb() {
  // The hook enters each facility it is given under its code as well, which is what
  // GetFacilityWithFacilityCode searches. Facilities without this call could be found by id only.
  return LoadWith([](IKalvornDatabase* db, BSTR connection, LONG* count,
                     tagVyKFacility** records) { return db->GetAllFacilities(connection, count, records); },
                  [this](LONG id, ItemObject* item) { AddCode(id, item->Record().wsCode_); });
}

STDMETHODIMP CVyKSalFacilityCollection::GetFacilityWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                          void** oppFacility) {
  return LookUp(*this, ipSession, inId, iRiid, oppFacility);
}

STDMETHODIMP CVyKSalFacilityCollection::EnumFacilities(IVyKSalSession* ipSession, REFIID iRiid,
                                                       void** oppFacilityEnum) {
  return EnumerateById<CVyKEnumFacilities>(*this, ipSession, iRiid, oppFacilityEnum);
}

STDMETHODIMP CVyKSalFacilityCollection::GetFacilityWithFacilityCode(IVyKSalSession* ipSession, BSTR ibstrCode,
                                                                    REFIID iRiid, void** oppFacility) {
  // The method name and the null-argument message are passed in because the text table's entries
  // are worded for the look-up by id.
  return LookUpByCode(*this, ipSession, ibstrCode, iRiid, oppFacility,
                      u"CVyKSalFacilityCollection::GetFacilityWithFacilityCode",
                      u"oppFacility and ipSession cannot be NULL");
}

// --- sources ------------------------------------------------------------

CVyKSalSourceCollection::CVyKSalSourceCollection() : CVyKSalCodedCollectionCore(kSourceTexts) {}

HRESULT CVyKSalSourceCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  return InitializeWith(ibstrConnection, ipDatabase, [this] { return GetAllSourcesFromDb(); }, [] {});
}

HRESULT CVyKSalSourceCollection::GetAllSourcesFromDb() {
  // As with facilities, the hook feeds the index by code; GetSourceWithSourceCode depends on it.
  return LoadWith([](IKalvornDatabase* db, BSTR connection, LONG* count,
                     tagVyKSource** records) { return db->GetAllSources(connection, count, records); },
                  [this](LONG id, ItemObject* item) { AddCode(id, item->Record().wsCode_); });
}

STDMETHODIMP CVyKSalSourceCollection::GetSourceWithId(IVyKSalSession* ipSession, LONG inId, REFIID iRiid,
                                                      void** oppSource) {
  return LookUp(*this, ipSession, inId, iRiid, oppSource);
}

STDMETHODIMP CVyKSalSourceCollection::EnumContexts(IVyKSalSession* ipSession, REFIID iRiid, void** oppSourceEnum) {
  // Enumerates sources in spite of the method's name, as the enumerator class shows.
  return EnumerateById<CVyKEnumSources>(*this, ipSession, iRiid, oppSourceEnum);
}

STDMETHODIMP CVyKSalSourceCollection::GetSourceWithSourceCode(IVyKSalSession* ipSession, BSTR ibstrCode, REFIID iRiid,
                                                              void** oppSource) {
  return LookUpByCode(*this, ipSession, ibstrCode, iRiid, oppSource, u"CVyKSalSourceCollection::GetSourceWithSourceCode",
                      u"oppSource and ipSession cannot be NULL");
}

// --- registration -------------------------------------------------------

HRESULT WINAPI CVyKSalProcedureTypeInfo::UpdateRegistry(BOOL b) {
  // The UpdateRegistry methods differ only in the class id, and the flag goes through unchanged.
  // The id must be the one of the class that defines the method: with a copied line left
  // unadapted, one class would be handled twice and another not at all.
  return KalvornUpdateRegistry(CLSID_VyKSalProcedureTypeInfo, b);
}
HRESULT WINAPI CVyKSalProcedureTypeCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalProcedureTypeCollection, b);
}
HRESULT WINAPI CVyKSalBodyPartInfo::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalBodyPartInfo, b); }
HRESULT WINAPI CVyKSalBodyPartCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalBodyPartCollection, b);
}
HRESULT WINAPI CVyKSalContextInfo::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalContextInfo, b); }
HRESULT WINAPI CVyKSalContextCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalContextCollection, b);
}
// Info and collection classes are separate COM classes, so each kind of reference data needs a
// pair of these methods.
HRESULT WINAPI CVyKSalDiagnosisInfo::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalDiagnosisInfo, b);
}
HRESULT WINAPI CVyKSalDiagnosisCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalDiagnosisCollection, b);
}
HRESULT WINAPI CVyKSalFacilityInfo::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalFacilityInfo, b); }
HRESULT WINAPI CVyKSalFacilityCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalFacilityCollection, b);
}
HRESULT WINAPI CVyKSalSourceInfo::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalSourceInfo, b); }
HRESULT WINAPI CVyKSalSourceCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalSourceCollection, b);
}
