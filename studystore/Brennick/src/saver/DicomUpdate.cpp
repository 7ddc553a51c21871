// Corrections of the saver's records from the exported DICOM files: the study
// and patient from the first file, the image list from every file.
#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudySaver.h>

#include <corbessa/corbessa.h>
#include <oleauto.h>
#include <win32/field.h>
#include <win32/text.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The file's text as wide text, or nothing for "no value".
std::optional<std::u16string> Decoded(const char* text) {
  if (!text) return std::nullopt;
  return zek::DecodeMediumText(text);
}

template <size_t N>
void SetField(OLECHAR (&field)[N], std::u16string_view text) {
  const size_t length = std::min(text.size(), N - 1);
  std::memset(field, 0, sizeof field);
  std::copy_n(text.begin(), length, field);
}

std::u16string FieldText(const OLECHAR* field) { return std::u16string(zek::WideView(field)); }

// A path tail as the reorder step compares it: exact, with "/" and "\\" alike.
std::u16string TailKey(std::u16string_view tail) {
  std::u16string key(tail);
  for (char16_t& c : key)
    if (c == u'/') c = u'\\';
  return key;
}

// The file an entry's path names in the study folder: its last folder and
// file name as the stored path keeps them (the whole path when it has fewer
// than two separators), compared as the reorder step compares tails.
std::u16string EntryTail(std::u16string_view path) {
  size_t start = 0;
  int seen = 0;
  for (size_t i = path.size(); i-- > 0;)
    if (IsSeparator(path[i]) && ++seen == 2) {
      start = i + 1;
      break;
    }
  return TailKey(path.substr(start));
}

void DropText(BSTR& text) {
  ::SysFreeString(text);
  text = nullptr;
}

bool HasDcmExtension(const std::string& name) {
  return name.size() >= 4 && zek::EndsWithIgnoreCase(zek::Utf8ToUtf16(name), u".dcm");
}

// The open DICOM file, closed when replaced and at the end of the walk.
struct OpenFile {
  DIOBJ_META meta = nullptr;
  DIOBJ_HANDLE object = nullptr;
  void Close() {
    if (object) diobj_close_dcm_object(&object);
    if (meta) diobj_close_meta_info(&meta);
  }
  ~OpenFile() { Close(); }
};

void EmptyCustomFields(BSTR* fields[10]) {
  for (int i = 0; i < 10; ++i) {
    if (!*fields[i]) continue;
    BSTR empty = ::SysAllocString(u"");
    if (!empty) throw std::bad_alloc();
    ::SysFreeString(*fields[i]);
    *fields[i] = empty;
  }
}

}  // namespace

HRESULT CStudySaver::FillAllStudyStorageStructures(ULONG* iopnSize, tagVyKBSImageInfo* ipImageInfo) {
  const bool anonymise = (updateController_ & kUpdateAnonymise) != 0;
  const bool sample = anonymise || (updateController_ & kUpdateSample) != 0;
  const bool reorder = (updateController_ & kUpdateReorder) != 0;
  ULONG visited = 0;
  prefixKnown_ = false;
  fileUids_.clear();
  OpenFile open;
  HRESULT result = S_OK;
  bool sampled = false;
  // Entries are read and written by the count: a count without its list is refused.
  if (iopnSize == nullptr || (*iopnSize > 0 && ipImageInfo == nullptr)) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: The image list is missing. Brennick structures are not updated");
    return E_INVALIDARG;
  }
  try {
    const std::optional<std::string> study = SifNativePath(FieldText(targetPath_));
    if (!study) throw std::runtime_error("The study folder has no file path.\n");
    bool walkedThrough = true;
    for (const auto& folder : std::filesystem::directory_iterator(*study)) {
      const std::string folderName = folder.path().filename().string();
      if (!folder.is_directory() || folderName.starts_with(".")) continue;
      bool stop = false;
      for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
        const std::string fileName = file.path().filename().string();
        if (file.is_directory() || !HasDcmExtension(fileName)) continue;
        const std::u16string relative = zek::Utf8ToUtf16(folderName) + u"\\" + zek::Utf8ToUtf16(fileName);
        if ((visited == 0 && sample) || anonymise) {
          open.Close();
          if (diobj_open_from_file_get_first_frame(file.path().c_str(), &open.meta, &open.object) != 0)
            throw std::runtime_error("Failed to open " + file.path().string() + "\n");
        }
        if (visited == 0 && sample) {
          Log(__FILE_NAME__, __LINE__, 102,
              u"Using " + relative + u" as a sample dicom to update SVyKStudy and SVyKPatient structures");
          UpdateStudyFromDicom(open.object);
          UpdatePatientFromDicom(open.object);
          sampled = true;
        }
        if (!reorder && !anonymise) {
          ++visited;
          break;
        }
        if (visited < *iopnSize) {
          UpdateImageEntry(ipImageInfo, relative, visited, *iopnSize, open.object);
          ++visited;
          continue;
        }
        if (walkedThrough)
          Log(__FILE_NAME__, __LINE__, 102,
              u"ERROR: Number of images in StudyStructure and Export location doesn't match. Will continue anyway");
        walkedThrough = false;
        // Anonymising reads on: an entry may name a file met after the count.
        if (anonymise && *iopnSize > 0) {
          KeepFileUid(relative, open.object);
          continue;
        }
        stop = true;
        break;
      }
      if (stop) break;
      if (!reorder && !anonymise && visited > 0) break;
    }
    if (walkedThrough && reorder) *iopnSize = visited;
    if (anonymise && sampled) result = TakeFileUids(*iopnSize, ipImageInfo);
  } catch (...) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Exception during updating Brennick structures. Will continue anyway");
    result = E_FAIL;
  }
  fileUids_.clear();
  // Anonymising blanks the identity in the sample step: without a sample it
  // did not happen.
  if (anonymise && !sampled && SUCCEEDED(result)) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: No DICOM file was read to anonymise the study");
    result = E_FAIL;
  }
  return result;
}

void CStudySaver::UpdateStudyFromDicom(void* handle) {
  auto object = static_cast<DIOBJ_HANDLE>(handle);
  const bool anonymise = (updateController_ & kUpdateAnonymise) != 0;
  Log(__FILE_NAME__, __LINE__, 102, u"Update values for SVyKStudy with ID = " + zek::Utf8ToUtf16(std::to_string(study_.pkStudyId_)));
  char buffer[101] = {};
  char* text = buffer;
  diobj_gen_study_mand2_get_accession_num(object, &text);
  SetField(study_.wsAccessionNumber_, Decoded(text).value_or(u""));
  Log(__FILE_NAME__, __LINE__, 100, u"wsAccessionNumber_ = " + FieldText(study_.wsAccessionNumber_));

  auto name = [&](int (*getter)(DIOBJ_HANDLE, DIOBJ_NAME*)) {
    DIOBJ_NAME handleOfName = nullptr;
    getter(object, &handleOfName);
    return Decoded(handleOfName ? diobj_get_name_as_str(handleOfName) : nullptr).value_or(u"");
  };
  SetField(study_.wsPerformerFullName_, name(diobj_study_comp_acq_get_physician_name));
  SetField(study_.wsReferringFullName_, name(diobj_gen_study_mand2_get_referring_physician));
  Log(__FILE_NAME__, __LINE__, 100, u"wsReferringFullName_ = " + FieldText(study_.wsReferringFullName_));

  if (anonymise) {
    SetField(study_.wsPublicId_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsPublicId_ = ");
    SetField(study_.wsRadiologistFullName_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsRadiologistFullName_ = ");
    SetField(study_.wsReportedByFullName_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsReportedByFullName_ = ");
    SetField(study_.wsStudyLocation_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsStudyLocation_ = ");
    // Orders, the ward and the indications name the patient as well.
    SetField(study_.wsPlaceOrderNum_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsPlaceOrderNum_ = ");
    SetField(study_.wsFillerOrderNum_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsFillerOrderNum_ = ");
    SetField(study_.wsRequestedProcId_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsRequestedProcId_ = ");
    SetField(study_.wsPatientLocationCode_, u"");
    Log(__FILE_NAME__, __LINE__, 100, u"wsPatientLocationCode_ = ");
    DropText(study_.lpwsIndications_);
    Log(__FILE_NAME__, __LINE__, 100, u"lpwsIndications_ = ");
  }

  char iheBuffer[128] = {};
  text = iheBuffer;
  unsigned char kind = 0;
  int32_t value1 = 0, value2 = 0;
  diqueryobj_modality_get_additional_ihe_keys(object, &kind, &value1, &value2, &text);
  SetField(study_.wsAdmissionId_, Decoded(text).value_or(u""));
  Log(__FILE_NAME__, __LINE__, 100, u"wsAdmissionId_ = " + FieldText(study_.wsAdmissionId_));

  if (!anonymise) return;
  BSTR* custom[10] = {&study_.lpwsCustomField1_, &study_.lpwsCustomField2_, &study_.lpwsCustomField3_,
                      &study_.lpwsCustomField4_, &study_.lpwsCustomField5_, &study_.lpwsCustomField6_,
                      &study_.lpwsCustomField7_, &study_.lpwsCustomField8_, &study_.lpwsCustomField9_,
                      &study_.lpwsCustomField10_};
  EmptyCustomFields(custom);
  Log(__FILE_NAME__, __LINE__, 101, u"Study CustomFields are removed");
  if (study_.wsTeachingAlbumName_[0] == 0)
    SetField(study_.wsTeachingAlbumName_, u"#" + zek::Utf8ToUtf16(std::to_string(study_.pkStudyId_)));
  Log(__FILE_NAME__, __LINE__, 100, u"wsTeachingAlbumName_ = " + FieldText(study_.wsTeachingAlbumName_));
}

void CStudySaver::UpdatePatientFromDicom(void* handle) {
  auto object = static_cast<DIOBJ_HANDLE>(handle);
  const bool anonymise = (updateController_ & kUpdateAnonymise) != 0;
  Log(__FILE_NAME__, __LINE__, 102,
      u"Update values for SVyKPatient with ID = " + zek::Utf8ToUtf16(std::to_string(patient_.pkPatientId_)));
  char buffer[101] = {};
  char* text = buffer;
  diobj_patient_mand2_get_birth_date(object, &text);
  // An anonymous study has the file's birth date or none.
  if (anonymise) patient_.dtBirthDate_ = 0;
  bool dated = false;
  if (text) {
    unsigned long long number = 0;
    for (const char* c = text; *c >= '0' && *c <= '9' && number < 100000000000ULL; ++c) number = number * 10 + (*c - '0');
    if (number != 0) {
      SYSTEMTIME day{};
      day.wYear = static_cast<WORD>(std::min<unsigned long long>(number / 10000, 0xFFFF));
      day.wMonth = static_cast<WORD>((number % 10000) / 100);
      day.wDay = static_cast<WORD>(number % 100);
      DOUBLE date = 0;
      // A text that is no calendar date keeps the birth date there is (the
      // server's, or none when anonymising).
      if (day.wMonth >= 1 && day.wMonth <= 12 && day.wDay >= 1 && SystemTimeToVariantTime(&day, &date)) {
        patient_.dtBirthDate_ = date;
        dated = true;
        Log(__FILE_NAME__, __LINE__, 100, u"dtBirthDate_ = " + zek::DecodeMediumText(text));
      }
    }
  }
  if (!anonymise) return;
  if (!dated) Log(__FILE_NAME__, __LINE__, 100, u"dtBirthDate_ = ");
  SetField(patient_.wsFirstName_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsFirstName_ = ");
  SetField(patient_.wsLastName_, u"Anonymous");
  Log(__FILE_NAME__, __LINE__, 100, u"wsLastName_ = Anonymous");
  SetField(patient_.wsMiddleName_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsMiddleName_ = ");
  SetField(patient_.wsOtherId_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsOtherId_ = ");
  SetField(patient_.wsPatientPublicIdsList_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsPatientPublicIdsList_ = ");
  SetField(patient_.wsPatientLocationCode_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsPatientLocationCode_ = ");
  SetField(patient_.wsMedicalAlerts_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsMedicalAlerts_ = ");
  SetField(patient_.wsContrastAllergies_, u"");
  Log(__FILE_NAME__, __LINE__, 100, u"wsContrastAllergies_ = ");
  BSTR* custom[10] = {&patient_.lpwsCustomField1_, &patient_.lpwsCustomField2_, &patient_.lpwsCustomField3_,
                      &patient_.lpwsCustomField4_, &patient_.lpwsCustomField5_, &patient_.lpwsCustomField6_,
                      &patient_.lpwsCustomField7_, &patient_.lpwsCustomField8_, &patient_.lpwsCustomField9_,
                      &patient_.lpwsCustomField10_};
  EmptyCustomFields(custom);
  Log(__FILE_NAME__, __LINE__, 101, u"Patient CustomFields are removed");
  CoTaskMemFree(patient_.pPatientPublicIds_);
  patient_.pPatientPublicIds_ = nullptr;
  patient_.nNumPatientPublicIds_ = 0;
  Log(__FILE_NAME__, __LINE__, 101, u"Patient Public Ids are removed");
}

void CStudySaver::UpdateImageEntry(tagVyKBSImageInfo* list, std::u16string_view relativeName, ULONG index,
                                   ULONG count, void* handle) {
  if (updateController_ & kUpdateReorder) {
    if (!prefixKnown_) {
      // Up to and including the second-to-last separator of entry 0's path.
      const std::u16string_view first = zek::FieldView(list[0].sImageFilePath_);
      int seen = 0;
      prefixLength_ = 0;
      for (size_t i = first.size(); i-- > 0;)
        if (IsSeparator(first[i]) && ++seen == 2) {
          prefixLength_ = i + 1;
          break;
        }
      prefixKnown_ = true;
      tailPositions_.clear();
      positionsOf_.assign(count, nullptr);
      for (ULONG k = 0; k < count; ++k) {
        const std::u16string_view path = zek::FieldView(list[k].sImageFilePath_);
        if (path.size() < prefixLength_) continue;
        std::set<ULONG>& positions = tailPositions_[TailKey(path.substr(prefixLength_))];
        positions.insert(k);
        positionsOf_[k] = &positions;
      }
    }
    // The first entry from the index on whose tail names the file.
    const auto found = tailPositions_.find(TailKey(relativeName));
    if (found != tailPositions_.end() && index < positionsOf_.size()) {
      const auto at = found->second.lower_bound(index);
      if (at != found->second.end() && *at != index) {
        const ULONG k = *at;
        std::swap(list[k], list[index]);
        std::set<ULONG>* moved = positionsOf_[index];  // the entry that goes to k
        found->second.erase(k);
        found->second.insert(index);
        if (moved) {
          moved->erase(index);
          moved->insert(k);
        }
        positionsOf_[k] = moved;
        positionsOf_[index] = &found->second;
      }
    }
    Log(__FILE_NAME__, __LINE__, 100,
        u"Update Image [" + zek::Utf8ToUtf16(std::to_string(index)) + u"] with path " + std::u16string(relativeName));
    Log(__FILE_NAME__, __LINE__, 100, u"sImageFilePath_ = " + std::u16string(zek::FieldView(list[index].sImageFilePath_)));
    Log(__FILE_NAME__, __LINE__, 100, u"sImageFileUid_ = " + std::u16string(zek::FieldView(list[index].sImageFileUid_)));
  }
  if (updateController_ & kUpdateAnonymise) KeepFileUid(relativeName, handle);
}

void CStudySaver::KeepFileUid(std::u16string_view relativeName, void* handle) {
  char buffer[101] = {};
  char* text = buffer;
  diobj_sop_common_mand1_get_sop_instance_uid(static_cast<DIOBJ_HANDLE>(handle), &text);
  fileUids_[TailKey(relativeName)] = Decoded(text);
}

// Each entry takes the UID of the file its own path names, else of the one
// file whose name differs from it only in case (the disc is read without
// regard to case); an entry that names no exported file would keep the
// server's UID, so the pass fails.
HRESULT CStudySaver::TakeFileUids(ULONG count, tagVyKBSImageInfo* list) {
  ULONG missing = 0;
  // The files by their name in lower case, made at the first entry without an
  // exact match; a name two files share this way matches neither.
  std::optional<std::unordered_map<std::u16string, decltype(fileUids_)::const_iterator>> folded;
  for (ULONG i = 0; i < count; ++i) {
    const std::u16string tail = EntryTail(zek::FieldView(list[i].sImageFilePath_));
    auto found = std::as_const(fileUids_).find(tail);
    if (found == fileUids_.cend()) {
      if (!folded) {
        folded.emplace();
        for (auto at = fileUids_.cbegin(); at != fileUids_.cend(); ++at) {
          const auto [slot, added] = folded->emplace(zek::ToLower(at->first), at);
          if (!added) slot->second = fileUids_.cend();
        }
      }
      const auto other = folded->find(zek::ToLower(tail));
      if (other != folded->end()) found = other->second;
    }
    if (found == fileUids_.cend()) {
      if (missing++ == 0)
        Log(__FILE_NAME__, __LINE__, 102, u"ERROR: No exported file for image " + tail + u". It cannot be anonymised");
      continue;
    }
    if (!found->second) continue;  // the file has no UID: the entry stays as it is
    Log(__FILE_NAME__, __LINE__, 100,
        u"Replace original sImageSOPUid_ = " + std::u16string(zek::FieldView(list[i].sImageSOPUid_)) + u" with new: " +
            *found->second);
    SetField(list[i].sImageSOPUid_, *found->second);
  }
  if (missing == 0) return S_OK;
  Log(__FILE_NAME__, __LINE__, 102,
      u"ERROR: " + zek::Utf8ToUtf16(std::to_string(missing)) + u" image(s) without an exported file");
  return E_FAIL;
}

void CStudySaver::AnonymiseSavedRecords(StudyInfo& info) {
  for (ULONG i = 0; info.pSPI_ && i < info.nPresentations_; ++i)
    DropText(info.pSPI_[i].identifyingAttributes_.authorName_);
  for (ULONG i = 0; info.pBookmarks_ && i < info.nBookmarks_; ++i) DropText(info.pBookmarks_[i].basicAttrib_.authorName_);
  if (!info.pFlags_) return;
  // A flag names its image by path; it takes the UID that image is stored
  // under, and a flag on an image the list does not hold is not kept.
  std::unordered_map<std::u16string, ULONG> entryOf;
  for (ULONG i = 0; info.pII_ && i < info.nII_; ++i) entryOf.emplace(EntryTail(zek::FieldView(info.pII_[i].sImageFilePath_)), i);
  ULONG kept = 0;
  for (ULONG i = 0; i < info.nFlags_; ++i) {
    tagBSImgId& flag = info.pFlags_[i];
    const std::u16string tail = EntryTail(zek::FieldView(flag.sImageFilePath_));
    const auto found = entryOf.find(tail);
    if (found == entryOf.end()) {
      Log(__FILE_NAME__, __LINE__, 102, u"The flag on image " + tail + u" is not kept: the study holds no such image");
      continue;
    }
    SetField(flag.sImageSOPUid_, zek::FieldView(info.pII_[found->second].sImageSOPUid_));
    if (kept != i) info.pFlags_[kept] = flag;
    ++kept;
  }
  info.nFlags_ = kept;
  if (kept == 0) SifFreeMemory(&info.pFlags_);
}
