// What the server core calls of the study and patient objects.
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/StudiesSeam.h>

namespace {
// The live registered object of the id with a reference, or null.
template <class Object>
Object* Find(LONG id) {
  Object* object = nullptr;
  if (Object::FindLive(id, &object) != S_OK) return nullptr;
  return object;
}
}  // namespace

HRESULT GetSubscribedStudies(std::vector<ATL::CComPtr<IUnknown>>& studies) {
  studies.clear();
  std::vector<ATL::CComPtr<IVyKSalStudy>> live;
  HRESULT hr = CVyKSalStudyObject::GetAllRegistered(live);
  for (auto& s : live) studies.emplace_back(static_cast<IUnknown*>(s.p));
  return hr;
}

// The poll checks come with the study's refresh.
HRESULT CheckSubscribedStudy(IUnknown*, KalvornStudyCheck, ULONG, ULONG, bool* changed) {
  if (changed) *changed = false;
  return E_NOTIMPL;
}

HRESULT ReinitializeSalStudy(LONG studyId, bool notify) {
  CVyKSalStudyObject* study = Find<CVyKSalStudyObject>(studyId);
  if (study == nullptr) return S_FALSE;
  HRESULT hr = study->Reinitialize(notify);
  study->Release();
  return hr;
}

HRESULT InvalidateSalStudy(LONG studyId, bool notify) {
  CVyKSalStudyObject* study = Find<CVyKSalStudyObject>(studyId);
  if (study == nullptr) return S_FALSE;
  HRESULT hr = study->InvalidateStudy(notify);
  study->Release();
  return hr;
}

HRESULT ReinitializeSalPatient(LONG patientId, bool notify) {
  CVyKSalPatientObject* patient = Find<CVyKSalPatientObject>(patientId);
  if (patient == nullptr) return S_FALSE;
  HRESULT hr = S_OK;
  try {
    hr = patient->Reinitialize(notify);
  } catch (const util::com_exception& e) {  // the notification object could not be had
    hr = e.hresult();
  }
  patient->Release();
  return hr;
}

HRESULT InvalidateSalPatient(LONG patientId, bool notify) {
  CVyKSalPatientObject* patient = Find<CVyKSalPatientObject>(patientId);
  if (patient == nullptr) return S_FALSE;
  HRESULT hr = S_OK;
  try {
    hr = patient->InvalidatePatient(notify);
  } catch (const util::com_exception& e) {  // the notification object could not be had
    hr = e.hresult();
  }
  patient->Release();
  return hr;
}
