#pragma once
// What the server core calls of the study and patient objects (the SAL studies
// and patients part of this program). Each answers E_NOTIMPL until those
// objects exist.
#include <atlbase.h>

#include <vector>

// The one study (patient) object of the process for the id, found or created
// and initialised from the record caches, through the asked interface.
HRESULT CreateSalStudy(LONG studyId, REFIID iid, void** out);
HRESULT CreateSalPatient(LONG patientId, REFIID iid, void** out);

// The studies subscribed for polling and still alive, each with a reference;
// S_FALSE with none.
HRESULT GetSubscribedStudies(std::vector<ATL::CComPtr<IUnknown>>& studies);

enum class KalvornStudyCheck { StatusChange, NewImages, NewCadSR };
// One study's poll check; `changed` tells whether something was found.
HRESULT CheckSubscribedStudy(IUnknown* study, KalvornStudyCheck check, ULONG mode, ULONG intervalMs, bool* changed);

// Reload (or invalidate) the live object of the id, when there is one, and
// with `notify` queue its event.
HRESULT ReinitializeSalStudy(LONG studyId, bool notify);
HRESULT InvalidateSalStudy(LONG studyId, bool notify);
HRESULT ReinitializeSalPatient(LONG patientId, bool notify);
HRESULT InvalidateSalPatient(LONG patientId, bool notify);
