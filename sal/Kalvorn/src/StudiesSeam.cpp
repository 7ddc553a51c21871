/*
 * Answers each study and patient call with E_NOTIMPL, after setting any output it was given to
 * null, empty or false, so that a caller ignoring the failure reads no stale value.
 */
#include <Kalvorn/StudiesSeam.h>

HRESULT CreateSalStudy(LONG, REFIID, void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT CreateSalPatient(LONG, REFIID, void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT GetSubscribedStudies(std::vector<ATL::CComPtr<IUnknown>>& studies) {
  studies.clear();
  return E_NOTIMPL;
}
HRESULT CheckSubscribedStudy(IUnknown*, KalvornStudyCheck, ULONG, ULONG, bool* changed) {
  if (changed) *changed = false;
  return E_NOTIMPL;
}
HRESULT ReinitializeSalStudy(LONG, bool) { return E_NOTIMPL; }
HRESULT InvalidateSalStudy(LONG, bool) { return E_NOTIMPL; }
HRESULT ReinitializeSalPatient(LONG, bool) { return E_NOTIMPL; }
HRESULT InvalidateSalPatient(LONG, bool) { return E_NOTIMPL; }
