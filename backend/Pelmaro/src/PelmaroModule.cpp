/*
 * Defines the one module object, enters the class in ATL's object map and exports the DLL
 * functions.
 */
#include "PelmaroModule.h"

#include <embedded/kKalvornDatabaseRgs.h>

#include "KalvornDatabase.h"

CVyKSalDatabaseModule _AtlModule;

ZEK_REGISTRY_RESOURCE(101, kKalvornDatabaseRgs);

OBJECT_ENTRY_AUTO(CLSID_KalvornDatabase, CKalvornDatabase);

ZEK_DLL_EXPORTS(_AtlModule)
