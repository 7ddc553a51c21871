#pragma once
// The server's reference-data collections, the users' aside. The server makes
// the context, facility and source collections in its final construction and
// the procedure-type, body-part and diagnosis collections on their first
// request; it owns them all and deletes them in its final release.
//
//   KalvornRefDataCollections* refData = KalvornServerRefData(*server);  // under the server lock
//   KalvornCreateDbCollection(refData->contexts, connection, database,
//                             "Failed to create Context Collection.", "Failed to initialize Context Collection.");
#include <Kalvorn/RefData.h>

class CVyKSalServer;

struct KalvornRefDataCollections {
  CComObjectNoDelete<CVyKSalProcedureTypeCollection>* procedureTypes = nullptr;
  CComObjectNoDelete<CVyKSalBodyPartCollection>* bodyParts = nullptr;
  CComObjectNoDelete<CVyKSalContextCollection>* contexts = nullptr;
  CComObjectNoDelete<CVyKSalDiagnosisCollection>* diagnoses = nullptr;
  CComObjectNoDelete<CVyKSalFacilityCollection>* facilities = nullptr;
  CComObjectNoDelete<CVyKSalSourceCollection>* sources = nullptr;

  KalvornRefDataCollections() = default;
  // Deletes the collections that exist, whatever their reference counts.
  ~KalvornRefDataCollections();
  KalvornRefDataCollections(const KalvornRefDataCollections&) = delete;
  KalvornRefDataCollections& operator=(const KalvornRefDataCollections&) = delete;
};

// The server's collections; null outside the server's life.
KalvornRefDataCollections* KalvornServerRefData(CVyKSalServer& server);

// Makes the collection when `collection` is null, then initialises it with the
// connection text and the database SAL. Throws util::runtime_errorh(notCreated,
// E_FAIL) when none can be made and the initialisation's failure with
// `notInitialized`; a collection that failed to initialise stays in `collection`.
template <class Collection>
void KalvornCreateDbCollection(CComObjectNoDelete<Collection>*& collection, BSTR connection,
                               IKalvornDatabase* database, const char* notCreated, const char* notInitialized) {
  if (collection != nullptr) return;
  CComObjectNoDelete<Collection>* made = nullptr;
  if (FAILED(CComObjectNoDelete<Collection>::CreateInstance(&made)) || made == nullptr)
    throw util::runtime_errorh(notCreated, E_FAIL);
  // Kept only once it has read the database.
  HRESULT hr = made->Initialize(connection, database);
  if (FAILED(hr)) {
    delete made;
    util::ThrowIfFailed(hr, notInitialized);
  }
  collection = made;
}
