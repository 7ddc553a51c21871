#pragma once
// Writes a data folder of a disc from a small declarative description: study
// folders with their StudyInf.sif, a ScriptInf.sif, SessionInf.sif and the text
// files, through the project's own .sif writer. Used by the tests to make fixture
// media and by the sample-disc maker. Options make faulty media on purpose: a
// version word, a stored id other than the folder's, a file cut at byte k.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Brennick/SifRecords.h>

namespace media {

// Options of one written .sif file.
struct FileOptions {
  uint32_t version = 1;
  std::optional<size_t> truncateAt;  // keep only the first k bytes
};

struct Image {
  std::u16string sopUid;
  std::u16string path;  // stored form: <folder>\<file>
  std::u16string fileUid;
  int32_t frame = 0;    // flags only
};

struct Presentation {
  GUID id{};
  std::u16string name;
  std::u16string file;  // stored forms; empty: none
  std::u16string annotationFile;
  std::u16string styleFile;
};

struct Bookmark {
  GUID id{};
  std::u16string name;
  std::u16string file;
};

struct Code {
  uint32_t id = 0;
  std::u16string code;
  std::u16string description;
};

struct Diagnosis {
  uint32_t id = 0;
  std::u16string description;
  int32_t status = 1;
};

struct Source {
  uint32_t id = 0;
  std::u16string code;
  std::u16string description;
  std::u16string aeTitle;
  uint32_t facilityId = 0;
  uint32_t queryContextId = 0;
  uint32_t accessorContextId = 0;
};

struct Patient {
  uint32_t id = 0;
  std::u16string lastName;
  std::u16string firstName;
  std::u16string gender;
  double birthDate = 0;
};

struct Script {
  std::u16string path;
  std::optional<std::u16string> dictFileName;
  std::optional<std::u16string> privateScriptFileName;
  std::optional<std::u16string> indexFileName;
  std::vector<std::pair<std::string, bool>> scripts;  // file name, site script
  std::vector<std::u16string> modalities;
  FileOptions file;
};

struct Study {
  int32_t id = 0;
  std::u16string folder;             // empty: the id in decimal
  std::optional<uint32_t> storedId;  // pkStudyId_ written, when not the id
  bool writeStudyFile = true;
  std::u16string studyFileName = u"StudyInf.sif";
  FileOptions file;
  int32_t status = 2;
  std::u16string modality;
  std::u16string accessionNumber;
  std::u16string studyUid;
  double examDate = 0;
  uint32_t nSeries = 0;
  Patient patient;
  std::vector<Code> procedureTypes;
  std::vector<Code> bodyParts;
  std::vector<Diagnosis> diagnoses;
  std::vector<Image> images;
  std::vector<Image> flags;
  std::vector<Presentation> presentations;
  std::vector<Bookmark> bookmarks;
  std::u16string seqOrderFile;  // stored forms
  std::u16string metadataPath;
  std::u16string metadataIndexPath;
  std::u16string sequencePath;
  Code facility;
  Source source;
  std::optional<Script> script;            // a ScriptInf.sif in this folder
  std::vector<std::string> files;          // relative files created empty in the folder
  std::function<void(StudyInfo&)> customize;  // anything the fields above do not reach
};

struct Session {
  std::optional<std::u16string> separatorDate = u"/";
  std::optional<std::u16string> institutionName = u"Sample Hospital";
  int32_t useExamDate = 1;
  int32_t useExamTime = 1;
  int32_t securityLevel = 0;
  uint32_t minAge = 0;
  uint32_t maxAge = 120;
  int32_t diagnosisEntry = 0;
  std::vector<std::u16string> activeModalities;
  std::vector<std::u16string> mappedFacilities;
  FileOptions file;
};

struct Medium {
  std::vector<Study> studies;
  std::optional<Session> session;
  std::optional<std::string> localeTxt;     // written as given
  std::optional<std::string> interfaceTxt;
  std::vector<std::string> extraFolders;    // decoys: folders made empty
};

// A new StudyInfo (task memory) holding the study as stored; free with FreeStudyInfo.
StudyInfo* BuildStudyInfo(const Study& study);
void FreeStudyInfo(StudyInfo* info);

// The bytes of a .sif file of the container, with the options applied.
std::string EncodeStudy(const Study& study);
std::string EncodeScript(const Script& script);
std::string EncodeSession(const Session& session);

// Writes the medium into `dataFolder` (a native path, made when missing).
// Throws std::runtime_error naming what could not be written.
void WriteMedium(const std::string& dataFolder, const Medium& medium);

// A GUID made from a small number, for ids in descriptions.
GUID NumberedGuid(uint32_t n);

}  // namespace media
