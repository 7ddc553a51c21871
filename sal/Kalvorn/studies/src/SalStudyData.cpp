// Bulk data of a study: bodies of bookmarks, presentations and sequence orders.
#include <Kalvorn/SalStudy.h>

STDMETHODIMP CVyKSalStudy::AddBookmarkWithData(IVyKSalSession*, tagBookmarkAttributes, BYTE*, ULONG) {
  return E_NOTIMPL;
}
STDMETHODIMP CVyKSalStudy::AddStudyPresentationWithData(IVyKSalSession*, tagStudyPresentationInfo, BYTE*, LONG, BYTE*,
                                                        LONG, BYTE*, LONG, BSTR*, BSTR*, BSTR*) {
  return E_NOTIMPL;
}
STDMETHODIMP CVyKSalStudy::GetBookmarkData(IVyKSalSession*, tagBookmarkAttributes, BYTE**, ULONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalStudy::SaveSeqOrderWithData(IVyKSalSession*, tagSeqOrderDescriptor, BYTE*, ULONG) {
  return E_NOTIMPL;
}
