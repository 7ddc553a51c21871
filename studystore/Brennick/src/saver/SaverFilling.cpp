// The saver's records filled from the SAL objects, one getter per field, and
// the stored paths made relative.
#include <Brennick/SalFieldFiller.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudySaver.h>

#include <win32/field.h>
#include <win32/text.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Copies one study from SAL interfaces into plain records, field by field through CSalFieldFiller,
// then shortens the file paths in those records. Answers are judged in two ways: a failed single
// field is reported through Warn and the filling goes on, while lists, counts and look-ups go
// through Needed, which can end the save. Arrays get their count only once they are allocated, so
// a count and its array agree when a step gives up early. The path methods work on filled records,
// so they belong after the Fill methods. They copy or move a tail before the old text is released
// or cleared.
bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Where the tail of the last folder, a separator and the file name starts
// (after the second-to-last separator); npos when the path has fewer than two.
template <class Char>
size_t TailStart(std::basic_string_view<Char> path) {
  // Counts separators from the end. For "D:\data\77\a.img" the first one met is at index 10 and
  // the second at index 7, so the result is 8, where "77\a.img" starts. "77\a.img" alone has a
  // single separator and gives npos.
  int seen = 0;
  // The index is unsigned, so it is tested before it is decremented; the loop ends after index 0
  // and does not run at all for an empty path.
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == Char('/') || path[i] == Char('\\')) {
      if (++seen == 2) return i + 1;
    }
  }
  return std::basic_string_view<Char>::npos;
}

// The stored form of a tail: "<folder>\<file>".
template <class Char>
std::basic_string<Char> StoredTail(std::basic_string_view<Char> tail) {
  std::basic_string<Char> text(tail);
  for (Char& c : text)
    if (c == Char('/')) c = Char('\\');
  return text;
}

// In place: the tail moves to the front, "/" becomes "\\", the rest of the
// old text is cleared (the field stays terminated).
template <class Char, size_t N>
void MakeRelative(Char (&field)[N]) {
  // A field with fewer than two separators is left before anything is written. A shortened field
  // holds exactly one separator, so a second call changes nothing.
  const size_t length = zek::FieldLength(field);
  const size_t start = TailStart(std::basic_string_view<Char>(field, length));
  if (start == std::basic_string_view<Char>::npos) return;
  const size_t tail = length - start;
  // Source and target can overlap, hence memmove: in "a\77\a.img" the length is 10 and the start
  // 2, so eight characters move down by two.
  std::memmove(field, field + start, tail * sizeof(Char));
  // The start is at least 1 when a tail was found, so at least one character is cleared here and
  // the shortened text gets its terminator inside the old length.
  std::fill(field + tail, field + length, Char(0));
  for (size_t i = 0; i < tail; ++i)
    if (field[i] == Char('/')) field[i] = Char('\\');
}

void MakeRelative(BSTR& text) {
  // A null BSTR stays null. The length is taken from the string's own prefix, not from a search
  // for a terminator.
  if (!text) return;
  const std::u16string_view path(text, ::SysStringLen(text));
  const size_t start = TailStart(path);
  if (start == std::u16string_view::npos) return;
  // The path is only a view into the old string, so the tail is copied out before that string is
  // freed.
  const std::u16string tail = StoredTail(path.substr(start));
  BSTR replacement = ::SysAllocStringLen(tail.data(), static_cast<UINT>(tail.size()));
  // The new string is allocated before the old one is freed. When memory runs out, the exception
  // leaves the record with its former, still valid text.
  if (!replacement) throw std::bad_alloc();
  ::SysFreeString(text);
  text = replacement;
}

std::string Id(ULONG id) { return std::to_string(id); }

}  // namespace

// Expands where it is used, so the reported line number is that of the getter that failed. The
// loop around it makes the macro a single statement that fits under a for without braces. It calls
// Warn unqualified and so works only inside members of the saver.
#define SAVER_FILL(call, text) \
  do {                         \
    if (!(call)) Warn(__FILE_NAME__, __LINE__, text); \
  } while (0)

// A list of a record: a failed answer leaves it empty and, unless the object
// does not support it, fails the save (see Needed).
#define SAVER_NEED_PAIR(filler, getter, count, array, text)   \
  do {                                                        \
    HRESULT answer_ = S_OK;                                   \
    (filler).FillValuePair(getter, count, array, &answer_);   \
    Needed(answer_, __FILE_NAME__, __LINE__, text);           \
  } while (0)

// Fills study_ in two stages: first from the base study interface, then from two further
// interfaces that a study may not implement. The source and facility ids come last because both
// are reached through the second of those.
void CStudySaver::FillStudy() {
  using S = SVyKStudy;
  using I = IVyKSalStudyInfo;
  // The filler ties together the object asked, the record written and the session. Each later call
  // names only a getter and the member that takes its answer.
  CSalFieldFiller<IVyKSalStudyInfo, SVyKStudy> f(pSalStudy_, &study_, pSalSession_);
  SAVER_FILL(f.FillValue(&I::GetStudyId, &S::pkStudyId_), "Failed to GetStudyId");
  SAVER_FILL(f.FillValue(&I::GetStatus, &S::nStudyStatus_), "Failed to GetStatus");
  SAVER_FILL(f.FillValue(&I::GetExamDate, &S::dtExamDate_), "Failed to GetExamDate");
  SAVER_FILL(f.FillValue(&I::GetPriority, &S::nPriority_), "Failed to GetPriority");
  SAVER_FILL(f.FillValue(&I::GetExAttributes, &S::nExtendedAttributes_), "Failed to GetExAttributes");
  SAVER_FILL(f.FillValue(&I::GetScheduleDate, &S::dtScheduledDate_), "Failed to GetScheduleDate");
  SAVER_FILL(f.FillValue(&I::GetRisStatus, &S::nRisStatus_), "Failed to GetRisStatus");
  SAVER_FILL(f.FillWString(&I::GetAccessionNumber, &S::wsAccessionNumber_), "Failed to GetAccessionNumber");
  SAVER_FILL(f.FillValue(&I::GetNumberOfImages, &S::nNumberOfImages_), "Failed to GetNumberOfImages");
  SAVER_FILL(f.FillValue(&I::GetSeriesCount, &S::nSeriesCount_), "Failed to GetSeriesCount");
  SAVER_FILL(f.FillValue(&I::GetPatientId, &S::fkPatientId_), "Failed to GetPatientId");
  SAVER_FILL(f.FillWString(&I::GetPublicId, &S::wsPublicId_), "Failed to GetPublicId");
  SAVER_FILL(f.FillWString(&I::GetModality, &S::wsModality_), "Failed to GetModality");
  SAVER_FILL(f.FillWString(&I::GetPerformerFullName, &S::wsPerformerFullName_), "Failed to GetPerformerFullName");
  SAVER_FILL(f.FillWString(&I::GetReferringFullName, &S::wsReferringFullName_), "Failed to GetReferringFullName");
  SAVER_FILL(f.FillWString(&I::GetRadiologistFullName, &S::wsRadiologistFullName_),
             "Failed to GetRadiologistFullName");
  SAVER_FILL(f.FillWString(&I::GetReportedByFullName, &S::wsReportedByFullName_), "Failed to GetReportedByFullName");
  SAVER_FILL(f.FillWString(&I::GetStudyLocation, &S::wsStudyLocation_), "Failed to GetStudyLocation");
  // Count and array are filled by one call, and a failed answer is handed to Needed instead of
  // being only reported, unlike the single fields around it.
  SAVER_NEED_PAIR(f, &I::GetProcedureTypesIds, &S::nNumberOfProcedureTypes_, &S::aProcedureTypesIds_,
                  "Failed to GetProcedureTypesIds");
  SAVER_NEED_PAIR(f, &I::GetBodyPartsIds, &S::nNumberOfBodyParts_, &S::aBodyPartsIds_, "Failed to GetBodyPartsIds");
  SAVER_FILL(f.FillValue(&I::GetStudyClassId, &S::fkPatientClassId), "Failed to GetStudyClassId");
  SAVER_FILL(f.FillValue(&I::GetStudyContextId, &S::fkContextId_), "Failed to GetStudyContextId");
  SAVER_FILL(f.FillValue(&I::GetOriginalStudyId, &S::fkOriginalStudyId_), "Failed to GetOriginalStudyId");
  SAVER_FILL(f.FillWString(&I::GetAdmissionId, &S::wsAdmissionId_), "Failed to GetAdmissionId");
  SAVER_FILL(f.FillWString(&I::GetPlaceOrderNum, &S::wsPlaceOrderNum_), "Failed to GetPlaceOrderNum");
  SAVER_FILL(f.FillWString(&I::GetFillerOrderNum, &S::wsFillerOrderNum_), "Failed to GetFillerOrderNum");
  SAVER_FILL(f.FillWString(&I::GetRequestedProcId, &S::wsRequestedProcId_), "Failed to GetRequestedProcId");
  SAVER_FILL(f.FillValue(&I::GetCreationDate, &S::dtCreationDate_), "Failed to GetCreationDate");
  SAVER_FILL(f.FillValue(&I::GetReportedDate, &S::dtReportedDate_), "Failed to GetReportedDate");
  SAVER_FILL(f.FillValue(&I::GetReviewedDate, &S::dtReviewedDate_), "Failed to GetReviewedDate");
  SAVER_FILL(f.FillValue(&I::GetTranscribedDate, &S::dtTranscribedDate_), "Failed to GetTranscribedDate");
  SAVER_FILL(f.FillValue(&I::GetDictatedDate, &S::dtDictatedDate_), "Failed to GetDictatedDate");
  SAVER_FILL(f.FillWString(&I::GetPatientLocationCode, &S::wsPatientLocationCode_),
             "Failed to GetPatientLocationCode");
  SAVER_FILL(f.FillWString(&I::GetPatientClassCode, &S::wsPatientClassCode_), "Failed to GetPatientClassCode");
  SAVER_FILL(f.FillValue(&I::GetRadilogistAssignedId, &S::fkRadilogistAssignedId_),
             "Failed to GetRadilogistAssignedId");
  SAVER_FILL(f.FillValue(&I::GetReferringPhysId, &S::fkReferringPhysId_), "Failed to GetReferringPhysId");
  SAVER_FILL(f.FillValue(&I::GetRequestingPhysId, &S::fkRequestingPhysId_), "Failed to GetRequestingPhysId");
  SAVER_FILL(f.FillValue(&I::GetReadingPhysId, &S::fkReadingPhysId_), "Failed to GetReadingPhysId");
  SAVER_FILL(f.FillValue(&I::GetPerformerPhysId, &S::fkPerformerPhysId_), "Failed to GetPerformerPhysId");
  SAVER_FILL(f.FillValue(&I::GetPerformerId, &S::fkPerformerId_), "Failed to GetPerformerId");
  SAVER_FILL(f.FillValue(&I::GetStudyIndications, &S::lpwsIndications_), "Failed to GetStudyIndications");
  // Pointers to members, in field order, so that the ten separate fields can be filled by one
  // loop. Reordering this table would store texts under the wrong number.
  BSTR S::*const custom[] = {&S::lpwsCustomField1_, &S::lpwsCustomField2_, &S::lpwsCustomField3_,
                             &S::lpwsCustomField4_, &S::lpwsCustomField5_, &S::lpwsCustomField6_,
                             &S::lpwsCustomField7_, &S::lpwsCustomField8_, &S::lpwsCustomField9_,
                             &S::lpwsCustomField10_};
  // The getter numbers the custom fields from 1 while the table starts at 0: n = 1 fills custom[0]
  // and n = 10 fills custom[9].
  for (LONG n = 1; n <= 10; ++n)
    SAVER_FILL(f.FillValueWithArg(&I::GetCustomField, n, custom[n - 1]), "Failed to GetCustomField");

  // A study that does not answer an interface skips its rows; any other
  // failure to ask ends the header step.
  auto ask = [&](REFIID iid, void** out) {
    const HRESULT hr = pSalStudy_->QueryInterface(iid, out);
    if (hr == E_NOINTERFACE) return false;
    // A query that succeeds but hands out no pointer is treated like a failed one, so a true
    // result means that the pointer can be used.
    if (FAILED(hr) || !*out) throw std::runtime_error("Failed to query the SAL study.\n");
    return true;
  };
  ATL::CComPtr<IVyKSalStudyTeachingAlbumInfo> album;
  // Without this interface only the album name is passed over; the method goes on to the next
  // interface.
  if (ask(__uuidof(IVyKSalStudyTeachingAlbumInfo), reinterpret_cast<void**>(&album))) {
    CSalFieldFiller<IVyKSalStudyTeachingAlbumInfo, SVyKStudy> a(album, &study_, pSalSession_);
    SAVER_FILL(a.FillWString(&IVyKSalStudyTeachingAlbumInfo::GetAlbumName, &S::wsTeachingAlbumName_),
               "Failed to GetSalStudyTeachingAlbumName");
  }
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  // This leaves the whole method, not just one block: without this interface the physician lists,
  // the over-read date and the source and facility ids all keep the values study_ had before.
  if (!ask(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2))) return;
  using I2 = IVyKSalStudyInfo2;
  CSalFieldFiller<IVyKSalStudyInfo2, SVyKStudy> g(info2, &study_, pSalSession_);
  SAVER_NEED_PAIR(g, &I2::GetReadingPhysicianIds, &S::nNumberOfReadingPhysIds_, &S::aReadingPhysIds_,
                  "Failed to GetReadingPhysicianIds");
  SAVER_NEED_PAIR(g, &I2::GetPerformingPhysicianIds, &S::nNumberOfPerformerPhysIds_, &S::aPerformerPhysIds_,
                  "Failed to GetPerformingPhysicianIds");
  SAVER_NEED_PAIR(g, &I2::GetPerformerIds, &S::nNumberOfPerformerIds_, &S::aPerformerIds_, "Failed to GetPerformerIds");
  SAVER_FILL(g.FillValueWithArg(&I2::GetStudyDate, LONG{64}, &S::dtNeedOverReadDate_),
             "Failed to GetStudy OverRead Date");

  // The source and facility records of the study file rest on these ids.
  ATL::CComPtr<IVyKSalSourceInfo> source;
  // Three outcomes meet here: a failure is judged by Needed, a good answer without an object skips
  // the id quietly, and only a real object is asked for its id.
  if (Needed(info2->GetSourceInfo(pSalSession_, __uuidof(IVyKSalSourceInfo), reinterpret_cast<void**>(&source)),
             __FILE_NAME__, __LINE__, "Failed to GetSourceInfo") &&
      source) {
    // The getter writes a signed value, so it goes through a local and is converted. The record is
    // touched only after the answer was accepted.
    LONG id = 0;
    if (Needed(source->GetSourceId(&id), __FILE_NAME__, __LINE__, "Failed to GetSourceId"))
      study_.fkSourceId_ = static_cast<ULONG>(id);
  }
  ATL::CComPtr<IVyKSalFacilityInfo> facility;
  // Works as for the source above, and independently of it: a study without a source object can
  // still get its facility id.
  if (Needed(info2->GetFacilityInfo(pSalSession_, __uuidof(IVyKSalFacilityInfo), reinterpret_cast<void**>(&facility)),
             __FILE_NAME__, __LINE__, "Failed to GetFacilityInfo") &&
      facility) {
    LONG id = 0;
    if (Needed(facility->GetFacilityId(&id), __FILE_NAME__, __LINE__, "Failed to GetFacilityId"))
      study_.fkFacilityId_ = static_cast<ULONG>(id);
  }
}

// Fills patient_ from the patient object of the study. A failed request goes to Needed, which may
// end the save; when it returns false the record stays as it was.
void CStudySaver::FillPatient() {
  ATL::CComPtr<IVyKSalPatient> patient;
  if (!Needed(pSalStudy_->GetPatient(pSalSession_, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&patient)),
              __FILE_NAME__, __LINE__, "Failed to GetPatient"))
    return;
  // The request succeeded but gave no object. This is only reported, and no getter is called
  // through the null pointer.
  if (!patient) {
    Warn(__FILE_NAME__, __LINE__, "Failed to GetPatient");
    return;
  }
  using P = SVyKPatient;
  using I = IVyKSalPatient;
  CSalFieldFiller<IVyKSalPatient, SVyKPatient> f(patient, &patient_, pSalSession_);
  SAVER_FILL(f.FillValue(&I::GetPatientId, &P::pkPatientId_), "Failed to GetPatientId");
  SAVER_FILL(f.FillValue(&I::GetPatientBirthDate, &P::dtBirthDate_), "Failed to GetPatientBirthDate");
  SAVER_FILL(f.FillWString(&I::GetPatientFirstName, &P::wsFirstName_), "Failed to GetPatientFirstName");
  SAVER_FILL(f.FillWString(&I::GetPatientGender, &P::wsGender_), "Failed to GetPatientGender");
  SAVER_FILL(f.FillWString(&I::GetPatientLastName, &P::wsLastName_), "Failed to GetPatientLastName");
  SAVER_FILL(f.FillWString(&I::GetPatientMiddleName, &P::wsMiddleName_), "Failed to GetPatientMiddleName");
  SAVER_FILL(f.FillWString(&I::GetPatientOtherId, &P::wsOtherId_), "Failed to GetPatientOtherId");
  SAVER_FILL(f.FillValue(&I::GetPatientPregnacyStatus, &P::nPregnancyStatus_), "Failed to GetPatientPregnacyStatus");
  SAVER_FILL(f.FillWString(&I::GetPatientMedicalAlerts, &P::wsMedicalAlerts_), "Failed to GetPatientMedicalAlerts");
  SAVER_FILL(f.FillWString(&I::GetPatientContrastAllergies, &P::wsContrastAllergies_),
             "Failed to GetPatientContrastAllergies");
  SAVER_FILL(f.FillValue(&I::GetPatientEthnicOriginId, &P::fkEthnicOriginId_), "Failed to GetPatientEthnicOriginId");
  SAVER_FILL(f.FillValue(&I::GetPatientLocationId, &P::fkPatientLocationId_), "Failed to GetPatientLocationId");
  SAVER_FILL(f.FillValue(&I::GetPatientClassId, &P::fkPatientClassId_), "Failed to GetPatientClassId");
  SAVER_FILL(f.FillValue(&I::GetPatientExAttributes, &P::nExtendedAttributes_), "Failed to GetPatientExAttributes");
  SAVER_FILL(f.FillWString(&I::GetPatientPublicId, &P::wsPatientPublicIdsList_), "Failed to GetPatientPublicId");
  // The list of public ids is held to the stricter rule of Needed, while the single public id text
  // above it only warns on failure.
  SAVER_NEED_PAIR(f, &I::GetPatientPublicIdList, &P::nNumPatientPublicIds_, &P::pPatientPublicIds_,
                  "Failed to GetPatientPublicIdList");
  SAVER_FILL(f.FillWString(&I::GetPatientLocationCode, &P::wsPatientLocationCode_),
             "Failed to GetPatientLocationCode");
  SAVER_FILL(f.FillWString(&I::GetPatientClassCode, &P::wsPatientClassCode_), "Failed to GetPatientClassCode");
  SAVER_FILL(f.FillValue(&I::IsTeachingPatient, &P::nIsTeachingPatient_), "IsTeachingPatient Failed");
  BSTR P::*const custom[] = {&P::lpwsCustomField1_, &P::lpwsCustomField2_, &P::lpwsCustomField3_,
                             &P::lpwsCustomField4_, &P::lpwsCustomField5_, &P::lpwsCustomField6_,
                             &P::lpwsCustomField7_, &P::lpwsCustomField8_, &P::lpwsCustomField9_,
                             &P::lpwsCustomField10_};
  // Numbered from 1 on the getter's side and from 0 in the table, as in FillStudy.
  for (LONG n = 1; n <= 10; ++n)
    SAVER_FILL(f.FillValueWithArg(&I::GetCustomField, n, custom[n - 1]), "Failed to GetCustomField");
}

namespace {

// Releases an interface array the study handed out, whatever happens.
struct InterfaceArray {
  ULONG count = 0;
  IUnknown** items = nullptr;
  // The array owns one reference per entry and the block that holds the pointers. Entries may be
  // null, and so may the block, which CoTaskMemFree accepts. The object is used in place and not
  // copied: a copy would release the same references twice.
  ~InterfaceArray() {
    for (ULONG i = 0; items && i < count; ++i)
      if (items[i]) items[i]->Release();
    CoTaskMemFree(items);
  }
};

}  // namespace

namespace {

// After a study's reference list (its procedure types or body parts) failed:
// whether the server's collection of them can be had now. One that cannot (a
// list of the medium that failed to read) fails the save: saved without them,
// the entries the study's record names would be lost for good. The collection
// asked for is read again, so true means the study's list may be asked again.
template <class Collection, class Server>
bool CollectionReadable(Server* server, IVyKSalSession* session,
                        HRESULT (Server::*get)(IVyKSalSession*, Collection**), const std::string& what) {
  // With no server there is nothing to read again. The false result makes the caller warn and go
  // on without the list, where a failed read below throws.
  if (!server) return false;
  ATL::CComPtr<Collection> collection;
  if (FAILED((server->*get)(session, &collection)))
    throw std::runtime_error("The " + what + " could not be read from the SAL server; the study is not saved without them.\n");
  // A good answer without a collection also counts as not readable, so the caller does not ask the
  // study a second time.
  return collection != nullptr;
}

}  // namespace

// Builds the procedure type records of one study. The study is asked for its objects, at most
// twice, and each object is then copied into the record with the same index. The interface array
// releases the objects on every way out, exceptions included.
void CStudySaver::FillProcedureTypes(StudyInfo& info) {
  InterfaceArray items;
  // Count and pointer are reset before each attempt, so leftovers of a failed first call can't
  // reach the destructor or the checks further down.
  const auto ask = [&] {
    items.count = 0;
    items.items = nullptr;  // a failed answer hands out nothing
    return pSalStudy_->GetProcedureTypesInfo(pSalSession_, &items.count, __uuidof(IVyKSalProcedureTypeInfo),
                                             &items.items);
  };
  // Asked again once the collection was read: a second failed answer fails
  // the save like an unreadable collection.
  if (FAILED(ask())) {
    // The call throws when the collection can't be read. It returns false when there is no server
    // or no collection, and then the study goes on without these records after a warning.
    if (!CollectionReadable(pSalServer_, pSalSession_, &IVyKSalServer::GetProcedureTypeCollection,
                            "procedure types of study " + std::to_string(studyKey_))) {
      Warn(__FILE_NAME__, __LINE__, "Failed to GetProcedureTypesInfo");
      return;
    }
    if (!Needed(ask(), __FILE_NAME__, __LINE__, "Failed to GetProcedureTypesInfo")) return;
  }
  // An empty list is a normal answer: no array is allocated, nothing is reported, and the count in
  // info is not touched.
  if (!items.items || items.count == 0) return;
  if (!SifTryAllocArray(&info.pProcedureTypes_, items.count)) {
    Warn(__FILE_NAME__, __LINE__, "Failed to Alloc Memory for procedureTypes");
    return;
  }
  // Set only after the allocation succeeded, so code that walks the records by this count does not
  // meet a missing array.
  info.nProcedureTypes_ = items.count;
  using R = tagVyKProcedureType;
  using I = IVyKSalProcedureTypeInfo;
  for (ULONG i = 0; i < items.count; ++i) {
    // The objects were requested with the id of this same interface, which is what makes the cast
    // from IUnknown valid. The session is null because only the getters without a session are used
    // on this filler.
    CSalFieldFiller<I, R> f(static_cast<I*>(items.items[i]), &info.pProcedureTypes_[i], nullptr);
    // A null entry keeps its slot: with three entries and the second one null, records 0 and 2 are
    // filled, record 1 stays as allocated and the count remains 3.
    if (!items.items[i]) continue;
    SAVER_FILL(f.FillValueNoSession(&I::GetProcedureTypeId, &R::pkProcedureTypeId_), "Failed to GetProcedureTypeId");
    SAVER_FILL(f.FillWStringNoSession(&I::GetCode, &R::wsCode_), "Failed to GetCode");
    SAVER_FILL(f.FillWStringNoSession(&I::GetDescription, &R::wsDescription_), "Failed to GetDescription");
    SAVER_FILL(f.FillValueNoSession(&I::GetPriorityOrder, &R::nPriorityOrder_), "Failed to GetPriorityOrder");
    SAVER_FILL(f.FillValueNoSession(&I::GetStatus, &R::nStatus_), "Failed to GetStatus");
  }
}

// Follows the same steps as FillProcedureTypes with the body part getter, collection and record; a
// change to the retry or to the handling of failures in one of them normally belongs in both.
void CStudySaver::FillBodyParts(StudyInfo& info) {
  InterfaceArray items;
  const auto ask = [&] {
    items.count = 0;
    items.items = nullptr;  // a failed answer hands out nothing
    return pSalStudy_->GetBodyPartsInfo(pSalSession_, &items.count, __uuidof(IVyKSalBodyPartInfo), &items.items);
  };
  // The first failure is not final. Reading the server's collection comes between the two
  // attempts, and only the second answer is put to Needed.
  if (FAILED(ask())) {
    if (!CollectionReadable(pSalServer_, pSalSession_, &IVyKSalServer::GetBodyPartCollection,
                            "body parts of study " + std::to_string(studyKey_))) {
      Warn(__FILE_NAME__, __LINE__, "Failed to GetBodyPartsInfo");
      return;
    }
    if (!Needed(ask(), __FILE_NAME__, __LINE__, "Failed to GetBodyPartsInfo")) return;
  }
  if (!items.items || items.count == 0) return;
  // A failed allocation is reported and leaves both the array and its count unset, so the study
  // goes on without body part records.
  if (!SifTryAllocArray(&info.pBodyParts_, items.count)) {
    Warn(__FILE_NAME__, __LINE__, "Failed to Alloc Memory for bodyParts");
    return;
  }
  info.nBodyParts_ = items.count;
  using R = tagVyKBodyPart;
  using I = IVyKSalBodyPartInfo;
  for (ULONG i = 0; i < items.count; ++i) {
    // A null entry is passed over before a filler is made for it; its record stays in the array
    // and is still counted.
    if (!items.items[i]) continue;
    CSalFieldFiller<I, R> f(static_cast<I*>(items.items[i]), &info.pBodyParts_[i], nullptr);
    SAVER_FILL(f.FillValueNoSession(&I::GetBodyPartId, &R::pkBodyPartId_), "Failed to GetBodyPartId");
    SAVER_FILL(f.FillWStringNoSession(&I::GetCode, &R::wsCode_), "Failed to GetCode");
    SAVER_FILL(f.FillWStringNoSession(&I::GetDescription, &R::wsDescription_), "Failed to GetDescription");
  }
}

namespace {

// Presentations and bookmarks: a count, the ids, one record per id moved into
// a zeroed array. Nothing is stored when the ids or the array cannot be had.
// `need` judges each getter's answer (see CStudySaver::Needed): a failed one
// ends the save unless the study does not support the getter.
template <class Record, class CountGetter, class IdsGetter, class RecordGetter, class WarnFn, class NeedFn>
void FillById(IVyKSalStudy* study, IVyKSalSession* session, uint32_t& count, GUID*& ids, Record*& records,
              CountGetter getCount, IdsGetter getIds, RecordGetter getRecord, const char* countText,
              const char* idsText, const char* allocText, const char* recordText, LONG key, WarnFn warn,
              NeedFn need) {
  // Needed in two roles: it takes the count here and is passed again to the call for the ids,
  // which may change it. Everything after that call uses the second value.
  LONG n = 0;
  if (!need((study->*getCount)(session, &n), std::string(countText) + std::to_string(key))) return;
  // Zero or a negative count means nothing to store. The test also keeps a negative number from
  // turning into a huge size in the conversions below.
  if (n <= 0) return;
  GUID* list = nullptr;
  const HRESULT listed = (study->*getIds)(session, 0, &n, &list);
  if (FAILED(listed) || n <= 0 || !list) {
    // The list is freed before need is called, because need may throw. It can be non-null here,
    // for example when the call succeeded with a count of zero.
    CoTaskMemFree(list);
    // The warning is for an answer that succeeded but brought no ids. A failed one has already
    // been dealt with by need, which returns false if it returns at all.
    if (need(listed, std::string(idsText) + std::to_string(key))) warn(std::string(idsText) + std::to_string(key));
    return;
  }
  Record* block = nullptr;
  // Until both arrays exist, the ids belong to this function, so a failed allocation has to free
  // them before it returns.
  if (!SifTryAllocArray(&block, static_cast<uint32_t>(n))) {
    CoTaskMemFree(list);
    warn(allocText);
    return;
  }
  // The three results are handed over together and before the records are read. If need throws in
  // the loop, both arrays are already reachable through the caller's record.
  count = static_cast<uint32_t>(n);
  ids = list;
  records = block;
  for (LONG i = 0; i < n; ++i) {
    Record* one = nullptr;
    const HRESULT hr = (study->*getRecord)(session, list[i], &one);
    if (FAILED(hr) || !one) {
      // A missing record leaves its slot zeroed instead of closing the gap, so ids[i] and
      // records[i] still belong together. If the second of three fails, the count stays 3 and only
      // slot 1 is empty.
      if (need(hr, recordText)) warn(recordText);
      continue;
    }
    std::memcpy(&block[i], one, sizeof(Record));  // its strings move with it
    // Only the outer block is freed. The byte copy took over the string pointers inside it, and
    // freeing those too would leave block[i] pointing at released memory.
    CoTaskMemFree(one);
  }
}

}  // namespace

// FillById is a free function, so the members Warn and Needed are passed in as lambdas. The line
// number they report is that of the lambda, which leaves the message text to tell which getter
// failed.
void CStudySaver::FillPresentations(StudyInfo& info) {
  FillById(pSalStudy_, pSalSession_, info.nPresentations_, info.pPIDPres_, info.pSPI_,
           &IVyKSalStudy::GetStudyPresentationCount, &IVyKSalStudy::GetStudyPresentationIds,
           &IVyKSalStudy::GetStudyPresentation, "Failed to GetStudyPresentationCount for studyId = ",
           "Failed to GetStudyPresentationIds  for studyId = ", "Failed to Alloc Memory for StudyPresentations",
           "Failed to GetStudyPresentation", studyKey_, [&](const std::string& text) { Warn(__FILE_NAME__, __LINE__, text); },
           [&](HRESULT hr, const std::string& text) { return Needed(hr, __FILE_NAME__, __LINE__, text); });
}

// The bookmark counterpart of FillPresentations: other getters and fields, with the same handling
// of gaps, ownership and failures.
void CStudySaver::FillBookmarks(StudyInfo& info) {
  FillById(pSalStudy_, pSalSession_, info.nBookmarks_, info.pPIDBookmarks_, info.pBookmarks_,
           &IVyKSalStudy::GetBookmarkCount, &IVyKSalStudy::GetBookmarkIds, &IVyKSalStudy::GetBookmark,
           "Failed to GetBookmarkCount for studyId = ", "Failed to GetBookmarkIds  for studyId = ",
           "Failed to Alloc Memory for Bookmarks", "Failed to GetBookmark", studyKey_,
           [&](const std::string& text) { Warn(__FILE_NAME__, __LINE__, text); },
           [&](HRESULT hr, const std::string& text) { return Needed(hr, __FILE_NAME__, __LINE__, text); });
}

// Looks a facility up by id in the server's collection and copies it into the record. On each
// early return the record is left as the caller passed it in.
void CStudySaver::FillFacility(ULONG id, tagVyKFacility& record) {
  ATL::CComPtr<IVyKSalFacilityCollection> collection;
  if (!Needed(pSalServer_->GetFacilityCollection(pSalSession_, &collection), __FILE_NAME__, __LINE__,
              "Failed to GetFacilityCollection from SALServer"))
    return;
  // A good answer without a collection is reported and ends the step, since there is nothing to
  // search.
  if (!collection) {
    Warn(__FILE_NAME__, __LINE__, "Failed to GetFacilityCollection from SALServer");
    return;
  }
  ATL::CComPtr<IVyKSalFacilityInfo> item;
  // A failed look-up fails the save; no such facility keeps the record empty.
  if (!Needed(collection->GetFacilityWithId(pSalSession_, static_cast<LONG>(id), __uuidof(IVyKSalFacilityInfo),
                                            reinterpret_cast<void**>(&item)),
              __FILE_NAME__, __LINE__, "Failed to get facility with Id " + Id(id)) ||
      !item)
    return;
  using R = tagVyKFacility;
  using I = IVyKSalFacilityInfo;
  // Made without a session, so only the NoSession calls of the filler fit here.
  CSalFieldFiller<I, R> f(item, &record, nullptr);
  SAVER_FILL(f.FillValueNoSession(&I::GetFacilityId, &R::pkFacilityId_), "Failed to GetFacilityId");
  SAVER_FILL(f.FillWStringNoSession(&I::GetCode, &R::wsCode_), "Failed to GetCode for facility");
  SAVER_FILL(f.FillWStringNoSession(&I::GetDescription, &R::wsDescription_), "Failed to GetDescription for facility");
}

// Same path as FillFacility: collection, look-up by id, then the fields. The record also receives
// the source's own facility id, which is read from the source and not from the study.
void CStudySaver::FillSource(ULONG id, tagVyKSource& record) {
  ATL::CComPtr<IVyKSalSourceCollection> collection;
  if (!Needed(pSalServer_->GetSourceCollection(pSalSession_, &collection), __FILE_NAME__, __LINE__,
              "Failed to GetSourceCollection from SALServer"))
    return;
  if (!collection) {
    Warn(__FILE_NAME__, __LINE__, "Failed to GetSourceCollection from SALServer");
    return;
  }
  ATL::CComPtr<IVyKSalSourceInfo> item;
  // The object is tested only after Needed accepted the answer. An id that finds no source is not
  // reported here; the record just stays unfilled.
  if (!Needed(collection->GetSourceWithId(pSalSession_, static_cast<LONG>(id), __uuidof(IVyKSalSourceInfo),
                                          reinterpret_cast<void**>(&item)),
              __FILE_NAME__, __LINE__, "Failed to get source with Id " + Id(id)) ||
      !item)
    return;
  using R = tagVyKSource;
  using I = IVyKSalSourceInfo;
  CSalFieldFiller<I, R> f(item, &record, nullptr);
  SAVER_FILL(f.FillValueNoSession(&I::GetSourceId, &R::pkSourceId_), "Failed to GetSourceId");
  SAVER_FILL(f.FillWStringNoSession(&I::GetCode, &R::wsCode_), "Failed to GetCode for source");
  SAVER_FILL(f.FillWStringNoSession(&I::GetDescription, &R::wsDescription_), "Failed to GetDescription for source");
  SAVER_FILL(f.FillValueNoSession(&I::GetFacilityId, &R::fkFacilityId_), "Failed to GetFacilityId for source");
  SAVER_FILL(f.FillWStringNoSession(&I::GetAETitle, &R::wsAeTitle_), "Failed to GetAETitle for source");
  SAVER_FILL(f.FillValueNoSession(&I::GetQueryContextId, &R::fkQueryContextId_),
             "Failed to GetQueryContextId for source");
  SAVER_FILL(f.FillValueNoSession(&I::GetAccessorContextId, &R::fkAccessorContextId_),
             "Failed to GetAccessorContextId for source");
  SAVER_FILL(f.FillValueNoSession(&I::GetPatientLocationId, &R::fkPatientLocationId_),
             "Failed to GetPatientLocationId for source");
}

// The result tells whether the script list is settled: true when it was filled or when the server
// has no sequencer configuration, false when the list failed. Any other failure to get the
// configuration throws.
bool CStudySaver::FillScriptInfo(ScriptInfo& info) {
  ATL::CComPtr<IVyKSalSequencerConfiguration> configuration;
  const HRESULT hr = pSalServer_->QueryInterface(__uuidof(IVyKSalSequencerConfiguration),
                                                 reinterpret_cast<void**>(&configuration));
  // Not supporting the interface is no error. The caller gets true together with a record to which
  // nothing was added.
  if (hr == E_NOINTERFACE) return true;
  if (FAILED(hr) || !configuration) throw std::runtime_error("Failed to query the sequencer configuration.\n");
  using C = IVyKSalSequencerConfiguration;
  CSalFieldFiller<C, ScriptInfo> f(configuration, &info, pSalSession_);
  SAVER_FILL(f.FillValue(&C::GetScriptsPath, &ScriptInfo::path_), "Failed to GetScriptsPath");
  SAVER_FILL(f.FillValue(&C::GetScriptsIndexFileName, &ScriptInfo::indexFileName_), "Failed to GetScriptsIndexFileName");
  SAVER_FILL(f.FillValue(&C::GetScriptDictionaryFileName, &ScriptInfo::dictFileName_),
             "Failed to GetScriptDictionaryFileName");
  SAVER_FILL(f.FillValue(&C::GetPrivateScriptFileName, &ScriptInfo::privateScriptFileName_),
             "Failed to GetPrivateScriptFileName");
  // A server without its script kit fails the list: the study is saved
  // without it, and the caller keeps an earlier script file.
  if (f.FillValuePair(&C::GetScriptsInfo, &ScriptInfo::nScriptInfos_, &ScriptInfo::pScriptInfos_)) return true;
  Warn(__FILE_NAME__, __LINE__, "Failed to GetScriptsInfo");
  return false;
}

// Fills the session record from the server's interface configuration. If that can't be had, the
// failure is logged and info is left unchanged; no exception is thrown for it.
void CStudySaver::getSessionInfo(SessionInfo& info) {
  ATL::CComPtr<IVyKSalInterfaceConfiguration> configuration;
  if (FAILED(pSalServer_->QueryInterface(__uuidof(IVyKSalInterfaceConfiguration),
                                         reinterpret_cast<void**>(&configuration))) ||
      !configuration) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Couldn't get SessionInfo. QueryInterface to IVyKSalInterfaceConfiguration failed");
    return;
  }
  IVyKSalSession* s = pSalSession_;
  // For the single settings: a failure is reported and the next setting is still read. Lists go
  // through the stricter lambda below.
  auto check = [&](HRESULT hr) {
    if (FAILED(hr)) Warn(__FILE_NAME__, __LINE__, "Failed to getSessionInfo");
  };
  // The session file is written once and then kept: a list that failed
  // leaves no count behind and fails the save before any file is written, so
  // the next save writes it.
  const auto list = [&](HRESULT hr, uint32_t& count, auto*& array) {
    // The array is freed and the count cleared before Needed runs, because Needed may throw. If it
    // returns instead, the record holds an empty list, not a count without entries.
    if (FAILED(hr)) {
      CoTaskMemFree(array);
      array = nullptr;
      count = 0;
    }
    Needed(hr, __FILE_NAME__, __LINE__, "Failed to getSessionInfo");
  };
  // The getter runs as the first argument, while count and array are passed by reference. The
  // lambda therefore sees what the getter wrote, whatever the order in which the arguments are
  // evaluated.
  list(configuration->GetActiveModalitiesList(s, &info.nActiveModalities_, &info.pActiveModalities_),
       info.nActiveModalities_, info.pActiveModalities_);
  // The local starts with the field's present value, so a getter that fails without writing puts
  // the same value back. The settings below are read in the same way.
  LONG useExamDate = info.nUseExamDate_;
  check(configuration->GetUseExamDate(s, &useExamDate, &info.bstrSeparatorDate));
  info.nUseExamDate_ = useExamDate;
  LONG useExamTime = info.nUseExamTime_;
  check(configuration->GetUseExamTime(s, &useExamTime));
  info.nUseExamTime_ = useExamTime;
  LONG securityLevel = info.nSecurityLevel_;
  check(configuration->GetSecurityLevel(s, &securityLevel));
  info.nSecurityLevel_ = securityLevel;
  // Both limits come from a single call and are written back together, so one failed answer is
  // reported once for the pair.
  ULONG minAge = info.nMinAge_, maxAge = info.nMaxAge_;
  check(configuration->GetNormalAgeRange(s, &minAge, &maxAge));
  info.nMinAge_ = minAge;
  info.nMaxAge_ = maxAge;
  LONG diagnosisEntry = info.nDiagnosisEntry_;
  check(configuration->GetDiagnosisEntry(s, &diagnosisEntry));
  info.nDiagnosisEntry_ = diagnosisEntry;
  list(configuration->GetAllMappedFacilities(s, &info.nAllMappedFacilities_, &info.pAllMappedFacilities_),
       info.nAllMappedFacilities_, info.pAllMappedFacilities_);
  check(configuration->GetInstitutionName(s, &info.institutionName_));
}

// Shortens the stored file paths of a study to their last folder and file name. The overload of
// MakeRelative follows from the type of each field. Repeating the whole method is harmless, as a
// shortened path has too few separators to be cut again.
void CStudySaver::MakeStudyPathsRelative(StudyInfo& info) {
  // The pointer is tested along with the count, so an array that was never allocated is skipped
  // whatever its count says.
  for (uint32_t i = 0; info.pII_ && i < info.nII_; ++i) MakeRelative(info.pII_[i].sImageFilePath_);
  for (uint32_t i = 0; info.pFlags_ && i < info.nFlags_; ++i) MakeRelative(info.pFlags_[i].sImageFilePath_);
  // One presentation names three files, and each path is cut on its own; a path that is empty or
  // already short stays as it is.
  for (uint32_t i = 0; info.pSPI_ && i < info.nPresentations_; ++i) {
    tagSpFileInfo& file = info.pSPI_[i].fileInfo_;
    MakeRelative(file.annotationFileName_);
    MakeRelative(file.StudyPresentationFileName_);
    MakeRelative(file.styleFileName_);
  }
  for (uint32_t i = 0; info.pBookmarks_ && i < info.nBookmarks_; ++i)
    MakeRelative(info.pBookmarks_[i].exAttrib_.bkFileName_);
  // These paths are single members of info and not array entries, so they are handled without a
  // count.
  MakeRelative(info.seqOrderFileLocation_.sFilePath_);
  MakeRelative(info.seqFileInfo_.metadataPath_);
  MakeRelative(info.seqFileInfo_.metadataIndexPath_);
  MakeRelative(info.seqFileInfo_.sequencePath_);
}

// Two rules apply here. The three single file names keep everything from the site or sys folder
// on, while the listed scripts keep only the last folder and the file name. The scripts path
// itself is not changed.
void CStudySaver::MakeScriptPathsRelative(ScriptInfo& info) {
  adjustScriptPath(info.dictFileName_);
  adjustScriptPath(info.privateScriptFileName_);
  adjustScriptPath(info.indexFileName_);
  for (uint32_t i = 0; info.pScriptInfos_ && i < info.nScriptInfos_; ++i) MakeRelative(info.pScriptInfos_[i].m_sFileName);
}

void CStudySaver::adjustScriptPath(BSTR& path) {
  if (!path) return;
  const std::u16string_view text(path, ::SysStringLen(path));
  // "\site\data\" or "\sys\data\", with either separator; the text from the
  // folder name on is kept, in the stored form.
  for (std::u16string_view folder : {u"site", u"sys"}) {
    // The whole text is searched for "site" before "sys" is tried, so a path that holds both is
    // cut at "site", even if "sys" comes earlier. The comparison is case-sensitive. In
    // "D:\sys\data\x.txt" the match is at index 2 and the kept text is "sys\data\x.txt".
    for (size_t at = 0; at < text.size(); ++at) {
      if (!IsSeparator(text[at]) || text.substr(at + 1, folder.size()) != folder) continue;
      const size_t after = at + 1 + folder.size();
      // The length is tested first, so the later tests stay inside the text. In the example above,
      // after is 6 and the length 17: index 6 must be a separator, 7 to 10 must spell "data" and
      // index 11 must be a separator again.
      if (after + 6 > text.size() || !IsSeparator(text[after]) || text.substr(after + 1, 4) != u"data" ||
          !IsSeparator(text[after + 5]))
        continue;
      // Copied out while the old string still exists, because text is only a view into it. The
      // separator before the folder name is dropped.
      const std::u16string tail = StoredTail(text.substr(at + 1));
      BSTR replacement = ::SysAllocStringLen(tail.data(), static_cast<UINT>(tail.size()));
      if (!replacement) throw std::bad_alloc();
      ::SysFreeString(path);
      path = replacement;
      return;
    }
  }
  // No match leaves the path unchanged and is only logged. A path that was already cut ends up
  // here as well, since its folder name no longer has a separator in front; this method is
  // therefore meant to run once per path.
  Log(__FILE_NAME__, __LINE__, 102,
      u"Call adjustScriptPath failed. The script path " + std::u16string(text) +
          u" is not located into the site or sys scripts.");
}
