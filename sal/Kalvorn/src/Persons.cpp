/*
 * Serves one person's data to COM callers from a record read once from the database. Initialize
 * fills m_record and sets m_bInitialized under m_initLock; until that has succeeded the getters
 * answer S_FALSE. Afterwards they copy fields out under the object lock, and the strings they
 * return are new BSTRs that the caller must free. No code here writes the record again after a
 * successful load.
 */
#include <Kalvorn/Persons.h>
#include <Kalvorn/Registration.h>
#include <Kalvorn/Users.h>

#include <framework/fenwith_module.h>
#include <win32/field.h>

#include <cstring>
#include <new>
#include <string_view>

namespace {

HRESULT Report(HRESULT hr, const char* source, const char* text) {
  // The text goes through "%s", so a percent sign in it is not read as a format.
  return FenwithModule()->ErrorA(hr, IID_IVyKSalPerson, source, "%s", text);
}

// The length is passed along, so the view needs no terminator. Empty text still yields an
// allocated BSTR, which lets callers read a null result as lack of memory and nothing else.
BSTR NewText(std::u16string_view text) { return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

}  // namespace

HRESULT WINAPI CVyKSalPerson::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalPerson, b); }

STDMETHODIMP CVyKSalPerson::InterfaceSupportsErrorInfo(REFIID riid) {
  // The only interface confirmed is the one Report files its errors under; the two must stay the
  // same for clients to look up the error text.
  return ::IsEqualIID(riid, IID_IVyKSalPerson) ? S_OK : S_FALSE;
}

bool CVyKSalPerson::IsInitialized() {
  // The lock makes a caller wait while Initialize is still reading, so true means that the record
  // is complete.
  util::CXMutexLock lock(m_initLock);
  return m_bInitialized;
}

HRESULT CVyKSalPerson::Initialize(LONG inPersonId, BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  // Held through the database call: a second thread waits here, then finds the flag set and
  // returns without reading again.
  util::CXMutexLock lock(m_initLock);
  // A later call gets S_OK even with another id, and the object keeps the person loaded first.
  if (m_bInitialized) return S_OK;
  // Ids start at 1, so 0 and -5 are both refused before the database is asked.
  if (inPersonId < 1) {
    FenwithModule()->TraceA(eCatError, "%s",
                            "CVyKSalPerson::Initialize(): Failed to retrieve Person data from the database - invalid Id.");
    return E_INVALIDARG;
  }
  if (ipDatabase == nullptr) {
    FenwithModule()->TraceA(eCatError, "%s",
                            "CVyKSalPerson::Initialize(): Failed to retrieve Person data from the database - invalid "
                            "pointer to DatabaseSal.");
    return E_INVALIDARG;
  }
  HRESULT hr = ipDatabase->GetPersonWithId(ibstrConnection, inPersonId, &m_record);
  if (FAILED(hr)) {
    std::memset(static_cast<void*>(&m_record), 0, sizeof m_record);  // nothing half-read stays
    FenwithModule()->TraceA(eCatError, "%s",
                            "CVyKSalPerson::Initialize(): Failed to retrieve Person data from the database - "
                            "DatabaseSal error.");
    // The flag is still false at this point, so Initialize may be called again after a failure.
    return hr;
  }
  // Set only once the record is filled, because the getters take the flag as leave to read it.
  m_bInitialized = true;
  FenwithModule()->TraceA(eCatVerbose,
                          "CVyKSalPerson::Initialize(): Successfully retrieved Person data from the database for "
                          "person id %d.",
                          static_cast<int>(inPersonId));
  return hr;
}

template <size_t N>
HRESULT CVyKSalPerson::CopyField(BSTR* out, const WCHAR (&field)[N], const char* source, const char* nullText) {
  // N comes from the array argument, so one body serves fields of different lengths. The pointer
  // is tested before it is written, and the result is null in every case but S_OK.
  if (out == nullptr) return Report(E_POINTER, source, nullText);
  *out = nullptr;
  // S_FALSE passes a SUCCEEDED test, so callers must compare with S_OK to know that they have
  // text. IsInitialized has released m_initLock by the time the object lock is taken; the two are
  // not nested.
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  *out = NewText(zek::FieldView(field));
  if (*out == nullptr) return Report(E_OUTOFMEMORY, source, "Memory Allocation Error.");
  return S_OK;
}

STDMETHODIMP CVyKSalPerson::GetPersonId(LONG* opnPersonId) {
  if (opnPersonId == nullptr) return Report(E_POINTER, "CVyKSalPerson::GetPersonId", "opnPersonId cannot be NULL.");
  *opnPersonId = 0;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  *opnPersonId = static_cast<LONG>(m_record.pkPersonId_);
  return S_OK;
}

STDMETHODIMP CVyKSalPerson::GetPersonContactInfo(tagBSPersonContactInfo* opContactInfo) {
  if (opContactInfo == nullptr)
    return Report(E_POINTER, "CVyKSalPerson::GetPersonContactInfo", "opContactInfo cannot be NULL.");
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  const std::pair<BSTR*, std::u16string_view> fields[] = {
      {&opContactInfo->personAddress_, zek::FieldView(m_record.wsAddress_)},
      {&opContactInfo->personEmail_, zek::FieldView(m_record.wsEmail_)},
      {&opContactInfo->personFax_, zek::FieldView(m_record.wsFax_)},
      {&opContactInfo->personPhone_, zek::FieldView(m_record.wsPhone_)}};
  // Clearing all four before the first allocation lets the clean-up below run over the whole
  // table: if the third fails, two strings are freed and the other two are null, which
  // SysFreeString ignores.
  for (const auto& [to, text] : fields) *to = nullptr;
  for (const auto& [to, text] : fields) {
    *to = NewText(text);
    if (*to == nullptr) {
      for (const auto& [made, unused] : fields) {
        ::SysFreeString(*made);
        *made = nullptr;
      }
      FenwithModule()->TraceA(eCatError, "%s", "CVyKSalPerson::GetPersonContactInfo(): Memory Allocation Error.");
      // This path writes a trace entry but sets no COM error info, unlike the same failure in
      // GetPersonName.
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

STDMETHODIMP CVyKSalPerson::GetPersonName(BSTR* opbstrLastName, BSTR* opbstrFirstName, BSTR* opbstrMiddleName) {
  if (opbstrLastName == nullptr || opbstrFirstName == nullptr || opbstrMiddleName == nullptr)
    return Report(E_POINTER, "CVyKSalPerson::GetPersonName", "Paremters cannot be NULL.");
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  const std::pair<BSTR*, std::u16string_view> parts[] = {{opbstrLastName, zek::FieldView(m_record.wsLastName_)},
                                                         {opbstrFirstName, zek::FieldView(m_record.wsFirstName_)},
                                                         {opbstrMiddleName, zek::FieldView(m_record.wsMiddleName_)}};
  // The same all-or-nothing rule as in GetPersonContactInfo: the caller gets three strings or
  // three nulls, and never has to free a partial set.
  for (const auto& [to, text] : parts) *to = nullptr;
  for (const auto& [to, text] : parts) {
    *to = NewText(text);
    if (*to == nullptr) {
      for (const auto& [made, unused] : parts) {
        ::SysFreeString(*made);
        *made = nullptr;
      }
      return Report(E_OUTOFMEMORY, "CVyKSalPerson::GetPersonName", "Memory Allocation Error.");
    }
  }
  return S_OK;
}

STDMETHODIMP CVyKSalPerson::GetPersonFormattedName(LONG inFullForm, BSTR* opbstrFormattedName) {
  constexpr const char* kSource = "CVyKSalPerson::GetPersonFormattedName";
  if (opbstrFormattedName == nullptr) return Report(E_POINTER, kSource, "Paremter cannot be NULL.");
  *opbstrFormattedName = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  try {
    // Any nonzero inFullForm asks for the full form, so 1 and -1 give the same name.
    std::u16string name = KalvornFormatName(inFullForm != 0, zek::FieldView(m_record.wsLastName_),
                                            zek::FieldView(m_record.wsFirstName_), zek::FieldView(m_record.wsMiddleName_),
                                            zek::FieldView(m_record.wsNamePrefix_), zek::FieldView(m_record.wsNameSuffix_));
    *opbstrFormattedName = NewText(name);
  } catch (const std::bad_alloc&) {
  }
  // Reached with null both when formatting ran out of memory, caught above, and when NewText did,
  // so one report covers the two.
  if (*opbstrFormattedName == nullptr) return Report(E_OUTOFMEMORY, kSource, "Memory Allocation Error.");
  return S_OK;
}

STDMETHODIMP CVyKSalPerson::GetPersonNamePrefix(BSTR* opbstrPersonNamePrefix) {
  // The field is passed by reference and not read here; CopyField reads it only after the
  // initialized test and under the object lock.
  return CopyField(opbstrPersonNamePrefix, m_record.wsNamePrefix_, "CVyKSalPerson::GetPersonNamePrefix",
                   "opbstrPersonNamePrefix cannot be NULL");
}

STDMETHODIMP CVyKSalPerson::GetPersonNameSuffix(BSTR* opbstrPersonNameSuffix) {
  return CopyField(opbstrPersonNameSuffix, m_record.wsNameSuffix_, "CVyKSalPerson::GetPersonNameSuffix",
                   "opbstrPersonNameSuffix cannot be NULL");
}

STDMETHODIMP CVyKSalPerson::GetPersonOtherId(BSTR* opbstrOtherId) {
  return CopyField(opbstrOtherId, m_record.wsOtherId_, "CVyKSalPerson::GetPersonOtherId",
                   "opbstrOtherId cannot be NULL");
}
