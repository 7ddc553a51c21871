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

// What both owning records share: construction and assignment by deep copy,
// destruction by Clear. `Derived` gives the static Copy(destination, source)
// and Clear(record).
template <class Derived, class Record>
class CVyKRecordAutoT : public Record {
 public:
  CVyKRecordAutoT() : Record{} {}
  explicit CVyKRecordAutoT(const Record& source) : Record{} { Derived::Copy(*this, source); }
  CVyKRecordAutoT(const CVyKRecordAutoT& source) : Record{} { Derived::Copy(*this, source); }
  CVyKRecordAutoT& operator=(const CVyKRecordAutoT& source) { return *this = static_cast<const Record&>(source); }
  CVyKRecordAutoT& operator=(const Record& source) {
    if (&source == static_cast<Record*>(this)) return *this;  // clearing first would free the source
    Derived::Clear(*this);
    Derived::Copy(*this, source);
    return *this;
  }
  ~CVyKRecordAutoT() { Derived::Clear(*this); }

  // Field-by-field deep copy into this (cleared) record; allocation failures
  // leave a field null or an array empty and do not stop the copy.
  void CopyFrom(const Record& source) { Derived::Copy(*this, source); }
  // Frees the owned strings and arrays and zeroes every field.
  void Clear() { Derived::Clear(*this); }
};

class CVyKStudyAuto : public CVyKRecordAutoT<CVyKStudyAuto, tagVyKStudy> {
 public:
  using CVyKRecordAutoT::CVyKRecordAutoT;
  using CVyKRecordAutoT::operator=;
  using CVyKRecordAutoT::Clear;
  static void Copy(tagVyKStudy& destination, const tagVyKStudy& source);
  static void Clear(tagVyKStudy& record);
  // The destination becomes a new copy of the source's text (empty for null);
  // null with an error trace when it cannot be allocated.
  static void CopyCustomField(BSTR source, BSTR& destination);
};

class CVyKPatientAuto : public CVyKRecordAutoT<CVyKPatientAuto, tagVyKPatient> {
 public:
  using CVyKRecordAutoT::CVyKRecordAutoT;
  using CVyKRecordAutoT::operator=;
  using CVyKRecordAutoT::Clear;
  static void Copy(tagVyKPatient& destination, const tagVyKPatient& source);
  static void Clear(tagVyKPatient& record);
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
