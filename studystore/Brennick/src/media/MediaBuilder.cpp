/*
 * Turns plain descriptions of studies, scripts and sessions into .sif bytes and lays them out as a
 * folder tree. WriteMedium drives the work: it calls an Encode function for each .sif file it
 * needs and writes the returned bytes to disk. Each of those functions fills a heap record with
 * BSTRs and counted arrays, serialises it through the Encode template, and releases the record
 * whether or not that worked. No state is kept between calls, and failures come out as exceptions.
 */
#include <Brennick/MediaBuilder.h>

#include <oleauto.h>
#include <win32/text.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>

namespace media {
namespace {

// Fills a fixed field and always terminates it. A text that does not fit is cut without an error:
// with N = 4, "ABCDE" is stored as "ABC". Units after the terminator are left as they were.
template <size_t N>
void Set(char16_t (&field)[N], std::u16string_view s) {
  const size_t n = std::min(s.size(), N - 1);
  std::copy_n(s.data(), n, field);
  field[n] = 0;
}
template <size_t N>
void Set(char (&field)[N], std::string_view s) {
  const size_t n = std::min(s.size(), N - 1);
  std::copy_n(s.data(), n, field);
  field[n] = 0;
}

BSTR NewBstr(std::u16string_view s) {
  if (s.empty()) return nullptr;  // stored with length 0, read back as null
  BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (!b) throw std::bad_alloc();
  return b;
}
// An absent text and a present but empty one both end up as a null BSTR, so the encoded file
// cannot tell them apart.
BSTR NewOptionalBstr(const std::optional<std::u16string>& s) { return s ? NewBstr(std::u16string_view(*s)) : nullptr; }

// Zero elements give a null pointer, which WriteArray accepts only beside a count of zero.
template <class T>
T* NewArray(size_t n) {
  T* a = nullptr;
  if (n) SifAllocArray(&a, static_cast<uint32_t>(n));
  return a;
}

// Sets the count and returns the array together so that the two agree. An empty text keeps its
// place in the array as a null element, which is written as length 0.
BSTR* BstrArray(const std::vector<std::u16string>& texts, uint32_t* count) {
  *count = static_cast<uint32_t>(texts.size());
  BSTR* a = NewArray<BSTR>(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) a[i] = NewBstr(texts[i]);
  return a;
}

template <class C>
std::string Encode(const C& container, const FileOptions& options) {
  std::stringbuf buf;
  if (!SifWriteContainer(&buf, container)) throw std::runtime_error("could not encode a .sif container");
  std::string bytes = buf.str();
  // The first four encoded bytes are replaced by the requested version, low byte first, so 0x0102
  // becomes 02 01 00 00. This relies on the encoding being at least four bytes long.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(options.version >> (8 * i) & 0xFF);
  // Cutting comes after the version is patched in, so a truncateAt of 2 leaves just the two low
  // version bytes. A limit at or beyond the full size changes nothing.
  if (options.truncateAt && *options.truncateAt < bytes.size()) bytes.resize(*options.truncateAt);
  return bytes;
}

// Members go first, because the pointers to them live inside the block. Unlike
// sif_detail::FreeBlock, which releases only the block, this one releases what the record owns as
// well.
template <class C>
void FreeBlock(C* c) {
  if (!c) return;
  MakeSifValue(c).Free();
  CoTaskMemFree(c);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open, write or flush all leave the stream in a failed state, so this one test covers
  // the three.
  if (!out.flush()) throw std::runtime_error("could not write " + path.string());
}

std::string Native(std::u16string_view s) {
  auto n = zek::Utf16ToUtf8Exact(s);
  if (!n) throw std::runtime_error("a name with no exact native form");
  return *n;
}

}  // namespace

// Different numbers give different GUIDs because Data1 holds all 32 bits of n. The last byte only
// repeats the low eight: 0x102 gives Data1 0x00000102 and a last byte of 0x02.
GUID NumberedGuid(uint32_t n) {
  GUID g{n, 0x5a17, 0x4d1c, {0x9e, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<unsigned char>(n & 0xFF)}};
  return g;
}

// The caller owns the returned record and must hand it to FreeStudyInfo.
StudyInfo* BuildStudyInfo(const Study& s) {
  StudyInfo* info = nullptr;
  SifAllocRecord(&info);
  try {
    tagVyKStudy& st = info->studyInfo_;
    // storedId overrides only this field. With id 7 and storedId 9 the record says 9, while
    // parentStudyId_ below and the default folder name in WriteMedium still use 7.
    st.pkStudyId_ = s.storedId ? *s.storedId : uint32_t(s.id);
    st.nStudyStatus_ = s.status;
    st.dtExamDate_ = s.examDate;
    st.fkPatientId_ = s.patient.id;
    Set(st.wsModality_, s.modality);
    Set(st.wsAccessionNumber_, s.accessionNumber);
    Set(st.wsStudyUid_, s.studyUid);
    st.nNumberOfImages_ = static_cast<uint32_t>(s.images.size());
    st.nSeriesCount_ = s.nSeries;
    st.fkFacilityId_ = s.facility.id;
    st.fkSourceId_ = s.source.id;
    tagVyKPatient& p = info->patientInfo_;
    p.pkPatientId_ = s.patient.id;
    p.dtBirthDate_ = s.patient.birthDate;
    Set(p.wsLastName_, s.patient.lastName);
    Set(p.wsFirstName_, s.patient.firstName);
    Set(p.wsGender_, s.patient.gender);

    // In each of these groups the count is set before the array is allocated and filled. FreeArray
    // skips an array whose count is zero, so a block attached before its count would not be
    // released if something threw in between.
    info->nProcedureTypes_ = static_cast<uint32_t>(s.procedureTypes.size());
    info->pProcedureTypes_ = NewArray<tagVyKProcedureType>(s.procedureTypes.size());
    for (size_t i = 0; i < s.procedureTypes.size(); ++i) {
      info->pProcedureTypes_[i].pkProcedureTypeId_ = s.procedureTypes[i].id;
      Set(info->pProcedureTypes_[i].wsCode_, s.procedureTypes[i].code);
      Set(info->pProcedureTypes_[i].wsDescription_, s.procedureTypes[i].description);
    }
    info->nBodyParts_ = static_cast<uint32_t>(s.bodyParts.size());
    info->pBodyParts_ = NewArray<tagVyKBodyPart>(s.bodyParts.size());
    for (size_t i = 0; i < s.bodyParts.size(); ++i) {
      info->pBodyParts_[i].pkBodyPartId_ = s.bodyParts[i].id;
      Set(info->pBodyParts_[i].wsCode_, s.bodyParts[i].code);
      Set(info->pBodyParts_[i].wsDescription_, s.bodyParts[i].description);
    }
    info->nDiagnoses_ = static_cast<uint32_t>(s.diagnoses.size());
    info->pDiagnoses_ = NewArray<tagVyKDiagnosis>(s.diagnoses.size());
    for (size_t i = 0; i < s.diagnoses.size(); ++i) {
      info->pDiagnoses_[i].pkDiagnosisId_ = s.diagnoses[i].id;
      Set(info->pDiagnoses_[i].wsDescription_, s.diagnoses[i].description);
      info->pDiagnoses_[i].eStatus_ = static_cast<tagEVyKBSDiagnosisStatus>(s.diagnoses[i].status);
    }
    info->nII_ = static_cast<uint32_t>(s.images.size());
    info->pII_ = NewArray<tagVyKBSImageInfo>(s.images.size());
    for (size_t i = 0; i < s.images.size(); ++i) {
      Set(info->pII_[i].sImageSOPUid_, s.images[i].sopUid);
      Set(info->pII_[i].sImageFilePath_, s.images[i].path);
      Set(info->pII_[i].sImageFileUid_, s.images[i].fileUid);
    }
    info->nFlags_ = static_cast<uint32_t>(s.flags.size());
    info->pFlags_ = NewArray<tagBSImgId>(s.flags.size());
    for (size_t i = 0; i < s.flags.size(); ++i) {
      info->pFlags_[i].nFrameNumber_ = s.flags[i].frame;
      Set(info->pFlags_[i].sImageSOPUid_, s.flags[i].sopUid);
      Set(info->pFlags_[i].sImageFilePath_, s.flags[i].path);
      Set(info->pFlags_[i].sImageFileUid_, s.flags[i].fileUid);
    }
    // One count covers both arrays, so index i must mean the same presentation in each; its id is
    // stored in both.
    info->nPresentations_ = static_cast<uint32_t>(s.presentations.size());
    info->pPIDPres_ = NewArray<GUID>(s.presentations.size());
    info->pSPI_ = NewArray<tagStudyPresentationInfo>(s.presentations.size());
    for (size_t i = 0; i < s.presentations.size(); ++i) {
      const Presentation& pr = s.presentations[i];
      info->pPIDPres_[i] = pr.id;
      tagStudyPresentationInfo& r = info->pSPI_[i];
      r.identifyingAttributes_.id_ = pr.id;
      r.identifyingAttributes_.studyPresentationName_ = NewBstr(pr.name);
      r.fileInfo_.parentStudyId_ = s.id;
      r.fileInfo_.StudyPresentationFileName_ = NewBstr(pr.file);
      r.fileInfo_.annotationFileName_ = NewBstr(pr.annotationFile);
      r.fileInfo_.styleFileName_ = NewBstr(pr.styleFile);
    }
    info->nBookmarks_ = static_cast<uint32_t>(s.bookmarks.size());
    info->pPIDBookmarks_ = NewArray<GUID>(s.bookmarks.size());
    info->pBookmarks_ = NewArray<tagBookmarkAttributes>(s.bookmarks.size());
    for (size_t i = 0; i < s.bookmarks.size(); ++i) {
      const Bookmark& b = s.bookmarks[i];
      info->pPIDBookmarks_[i] = b.id;
      info->pBookmarks_[i].basicAttrib_.id_ = b.id;
      info->pBookmarks_[i].basicAttrib_.name_ = NewBstr(b.name);
      info->pBookmarks_[i].exAttrib_.bkFileName_ = NewBstr(b.file);
    }
    Set(info->seqOrderFileLocation_.sFilePath_, s.seqOrderFile);
    Set(info->seqFileInfo_.metadataPath_, s.metadataPath);
    Set(info->seqFileInfo_.metadataIndexPath_, s.metadataIndexPath);
    Set(info->seqFileInfo_.sequencePath_, s.sequencePath);
    info->facility_.pkFacilityId_ = s.facility.id;
    Set(info->facility_.wsCode_, s.facility.code);
    Set(info->facility_.wsDescription_, s.facility.description);
    tagVyKSource& src = info->source_;
    src.pkSourceId_ = s.source.id;
    Set(src.wsCode_, s.source.code);
    Set(src.wsDescription_, s.source.description);
    Set(src.wsAeTitle_, s.source.aeTitle);
    src.fkFacilityId_ = s.source.facilityId;
    src.fkQueryContextId_ = s.source.queryContextId;
    src.fkAccessorContextId_ = s.source.accessorContextId;
    // Runs last, so it can override anything set above, counts and pointers included. Whatever it
    // attaches is released with the record, so strings must come from the BSTR allocator and
    // arrays from the COM task allocator.
    if (s.customize) s.customize(*info);
  } catch (...) {
    // The caller never receives the pointer when this throws, so the partly filled record has to
    // be released here.
    FreeStudyInfo(info);
    throw;
  }
  return info;
}

void FreeStudyInfo(StudyInfo* info) { FreeBlock(info); }

std::string EncodeStudy(const Study& study) {
  StudyInfo* info = BuildStudyInfo(study);
  std::string bytes;
  try {
    // The bytes are a separate copy, which is why the record can be released before they are
    // returned.
    bytes = Encode(*info, study.file);
  } catch (...) {
    FreeStudyInfo(info);
    throw;
  }
  FreeStudyInfo(info);
  return bytes;
}

std::string EncodeScript(const Script& s) {
  ScriptInfo* info = nullptr;
  SifAllocRecord(&info);
  std::string bytes;
  try {
    info->path_ = NewBstr(s.path);
    info->dictFileName_ = NewOptionalBstr(s.dictFileName);
    info->privateScriptFileName_ = NewOptionalBstr(s.privateScriptFileName);
    info->indexFileName_ = NewOptionalBstr(s.indexFileName);
    info->nScriptInfos_ = static_cast<uint32_t>(s.scripts.size());
    info->pScriptInfos_ = NewArray<tagSZekDSScriptCollectionAddParam>(s.scripts.size());
    for (size_t i = 0; i < s.scripts.size(); ++i) {
      Set(info->pScriptInfos_[i].m_sFileName, s.scripts[i].first);
      info->pScriptInfos_[i].m_bIsSiteScript = s.scripts[i].second ? 1 : 0;
    }
    info->pModalities_ = BstrArray(s.modalities, &info->nModalities_);
    // Encoding stays inside the try because it throws when the writer refuses the record, and the
    // record must be released then too.
    bytes = Encode(*info, s.file);
  } catch (...) {
    FreeBlock(info);
    throw;
  }
  FreeBlock(info);
  return bytes;
}

std::string EncodeSession(const Session& s) {
  SessionInfo* info = nullptr;
  SifAllocRecord(&info);
  std::string bytes;
  try {
    info->bstrSeparatorDate = NewOptionalBstr(s.separatorDate);
    info->institutionName_ = NewOptionalBstr(s.institutionName);
    info->nUseExamDate_ = s.useExamDate;
    info->nUseExamTime_ = s.useExamTime;
    info->nSecurityLevel_ = s.securityLevel;
    info->nMinAge_ = s.minAge;
    info->nMaxAge_ = s.maxAge;
    info->nDiagnosisEntry_ = s.diagnosisEntry;
    // The count's address is passed along, so the count is already set when the pointer is stored.
    info->pActiveModalities_ = BstrArray(s.activeModalities, &info->nActiveModalities_);
    info->pAllMappedFacilities_ = BstrArray(s.mappedFacilities, &info->nAllMappedFacilities_);
    bytes = Encode(*info, s.file);
  } catch (...) {
    FreeBlock(info);
    throw;
  }
  FreeBlock(info);
  return bytes;
}

// Existing content under the folder is not cleared, and an exception part-way leaves the files
// written so far.
void WriteMedium(const std::string& dataFolder, const Medium& medium) {
  const std::filesystem::path root(dataFolder);
  std::filesystem::create_directories(root);
  for (const Study& s : medium.studies) {
    const std::filesystem::path folder =
        root / (s.folder.empty() ? std::to_string(s.id) : Native(s.folder));
    std::filesystem::create_directories(folder);
    // The bytes are encoded before WriteFile opens anything, so a study that cannot be encoded
    // leaves no empty file behind.
    if (s.writeStudyFile) WriteFile(folder / Native(s.studyFileName), EncodeStudy(s));
    if (s.script) WriteFile(folder / "ScriptInf.sif", EncodeScript(*s.script));
    // These files are created empty, after the .sif files. A name that matches one of those
    // truncates it to zero bytes.
    for (const std::string& f : s.files) WriteFile(folder / f, std::string());
  }
  if (medium.session) WriteFile(root / "SessionInf.sif", EncodeSession(*medium.session));
  if (medium.localeTxt) WriteFile(root / "locale.txt", *medium.localeTxt);
  if (medium.interfaceTxt) WriteFile(root / "interface.txt", *medium.interfaceTxt);
  for (const std::string& f : medium.extraFolders) std::filesystem::create_directories(root / f);
}

}  // namespace media
