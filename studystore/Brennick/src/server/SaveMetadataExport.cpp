// Brennick's export for the disc-publishing program.
#include <Brennick/StudySaver.h>

// C linkage keeps the exported symbol plain "SaveMetadata", so it can be looked up by that name;
// the arguments pass unchanged to RunSaveMetadata.
extern "C" __attribute__((visibility("default"))) HRESULT SaveMetadata(
    LONG nStudyPK, const char16_t* strPath, LONG nUpdateController, SaveMetadataLogCallback callback,
    IVyKSalStudy* pSalStudy, IVyKSalSession* pSalSession, IVyKSalServer* pSalServer) {
  return RunSaveMetadata(nStudyPK, strPath, nUpdateController, callback, pSalStudy, pSalSession, pSalServer);
}
