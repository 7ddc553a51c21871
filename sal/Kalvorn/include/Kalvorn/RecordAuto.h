#pragma once
// Owning forms of the study and patient records and the person-user copies.
//
// A CVyKStudyAuto is a tagVyKStudy that owns every string and array it points
// to; copies are deep, and after a copy every custom field (and the study's
// indications) is a real string, never null, unless its allocation failed.
//
//   CVyKStudyAuto cached(recordFromDatabase);   // deep copy; the source stays the caller's
//   cached = newerRecord;                       // frees the old contents, copies the new
#include <VyKRecords.h>
#include <oleauto.h>

class CVyKStudyAuto : public tagVyKStudy {
 public:
  CVyKStudyAuto();
  explicit CVyKStudyAuto(const tagVyKStudy& source);
  CVyKStudyAuto(const CVyKStudyAuto& source);
  CVyKStudyAuto& operator=(const CVyKStudyAuto& source);
  CVyKStudyAuto& operator=(const tagVyKStudy& source);
  ~CVyKStudyAuto();

  // Field-by-field deep copy into this (cleared) record; allocation failures
  // leave a field null or an array empty and do not stop the copy.
  void CopyFrom(const tagVyKStudy& source);
  // Frees the owned strings and arrays and zeroes every field.
  static void Clear(tagVyKStudy& record);
  void Clear() { Clear(*this); }
  // The destination becomes a new copy of the source's text (empty for null);
  // null with an error trace when it cannot be allocated.
  static void CopyCustomField(BSTR source, BSTR& destination);
};

class CVyKPatientAuto : public tagVyKPatient {
 public:
  CVyKPatientAuto();
  explicit CVyKPatientAuto(const tagVyKPatient& source);
  CVyKPatientAuto(const CVyKPatientAuto& source);
  CVyKPatientAuto& operator=(const CVyKPatientAuto& source);
  CVyKPatientAuto& operator=(const tagVyKPatient& source);
  ~CVyKPatientAuto();

  void CopyFrom(const tagVyKPatient& source);
  static void Clear(tagVyKPatient& record);
  void Clear() { Clear(*this); }
  static void CopyCustomField(BSTR source, BSTR& destination);
};

// Each string of the destination becomes a new copy (empty for null). The first
// failed allocation stops the copy with E_OUTOFMEMORY; what was copied stays for
// ClearPersonUser to free, fields not reached are null.
HRESULT CopyPersonContactInfo(tagBSPersonContactInfo& destination, const tagBSPersonContactInfo& source);
HRESULT CopyPersonUser(tagVyKBSPersonUser& destination, const tagVyKBSPersonUser& source);
// Frees the ten strings of a person-user record and zeroes it.
void ClearPersonUser(tagVyKBSPersonUser& record);
inline void FreeUserRecord(tagVyKBSPersonUser& record) { ClearPersonUser(record); }
