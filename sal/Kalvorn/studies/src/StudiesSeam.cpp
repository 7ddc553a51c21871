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

// One poll check of a subscribed study, with the server's mode and interval;
// the study fires its own events when it finds a change.
HRESULT CheckSubscribedStudy(IUnknown* study, KalvornStudyCheck check, ULONG mode, ULONG intervalMs, bool* changed) {
  bool found = false, statusChanged = false;
  if (changed) *changed = false;
  if (study == nullptr) return E_POINTER;
  ATL::CComPtr<IVyKSalStudy> itf;
  HRESULT hr = study->QueryInterface(__uuidof(IVyKSalStudy), reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  auto* object = dynamic_cast<CVyKSalStudy*>(itf.p);
  if (object == nullptr) return E_NOINTERFACE;
  const LONG origin = static_cast<LONG>(mode);
  switch (check) {
    case KalvornStudyCheck::StatusChange:
      hr = object->CheckForStatusChange(origin, intervalMs, &found);
      break;
    case KalvornStudyCheck::NewImages:
      hr = object->CheckForNewImages(origin, intervalMs, &found, &statusChanged);
      break;
    case KalvornStudyCheck::NewCadSR:
      hr = object->CheckForNewCadSR(origin, intervalMs, &found, &statusChanged);
      break;
  }
  if (changed) *changed = found || statusChanged;
  return hr;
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
