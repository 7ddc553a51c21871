#pragma once
// The study saver behind SaveMetadata: reads a study, its patient and the
// server's settings from a running SAL server, corrects them from the exported
// DICOM files when asked, and writes StudyInf.sif, ScriptInf.sif, the .bag
// marker in the study folder and SessionInf.sif in the data folder above it.
//
//   CStudySaver saver(logCallback);
//   HRESULT hr = saver.Save(key, u"/media/data/123", 2 | 4, study, session, server);
#include <atlbase.h>

#include <Brennick/SifContainers.h>
#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <VyKSalUsers.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <string_view>

// The caller's log: source file, source line, level (100 detail, 101 steps,
// 102 summary, warnings and errors) and one message line.
using SaveMetadataLogCallback = void (*)(const char* file, LONG line, LONG level, const char16_t* message);

// The work of Brennick's export SaveMetadata (exported by name from the server
// library as extern "C" with these arguments).
HRESULT RunSaveMetadata(LONG nStudyPK, const char16_t* strPath, LONG nUpdateController,
                        SaveMetadataLogCallback callback, IVyKSalStudy* pSalStudy, IVyKSalSession* pSalSession,
                        IVyKSalServer* pSalServer);

// Update bits of SaveMetadata.
enum : LONG {
  kUpdateAnonymise = 1,  // SOP instance UIDs from the files; identifying fields blanked
  kUpdateSample = 2,     // study and patient fields from the first exported file
  kUpdateReorder = 4,    // image list in the order of the exported files
};

class CStudySaver {
 public:
  explicit CStudySaver(SaveMetadataLogCallback callback = nullptr);
  virtual ~CStudySaver();
  CStudySaver(const CStudySaver&) = delete;
  CStudySaver& operator=(const CStudySaver&) = delete;

  virtual HRESULT Save(LONG nStudyPK, const char16_t* strPath, LONG nUpdateController, IVyKSalStudy* pSalStudy,
                       IVyKSalSession* pSalSession, IVyKSalServer* pSalServer);

  LONG GetMetadataVersion();
  HRESULT GetDicomHeaderInfo(ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo);
  HRESULT FillAllStudyStorageStructures(ULONG* iopnSize, tagVyKBSImageInfo* ipImageInfo);
  HRESULT SaveDicomHeaderInfo(ULONG inSize, tagVyKBSImageInfo* ipImageInfo);
  HRESULT SaveSessionData();
  // The session record when the data folder has no session file yet: S_FALSE
  // when it has one (nothing to write), a failure when it cannot be made.
  HRESULT GatherSessionData(SessionInfo& session);
  HRESULT WriteSessionData(const SessionInfo& session);

  // Record filling from the SAL objects (one warning line per failed getter).
  void FillStudy();
  void FillPatient();
  void FillProcedureTypes(StudyInfo& info);
  void FillBodyParts(StudyInfo& info);
  void FillPresentations(StudyInfo& info);
  void FillBookmarks(StudyInfo& info);
  void FillFacility(ULONG id, tagVyKFacility& record);
  void FillSource(ULONG id, tagVyKSource& record);
  // False when the script list could not be had (the record holds none).
  bool FillScriptInfo(ScriptInfo& info);
  void getSessionInfo(SessionInfo& info);

  // Stored paths: the last folder, "\" and the file name.
  static void MakeStudyPathsRelative(StudyInfo& info);
  void MakeScriptPathsRelative(ScriptInfo& info);
  void adjustScriptPath(BSTR& path);

  // Corrections from an opened DICOM object (a Corbessa handle).
  void UpdateStudyFromDicom(void* object);
  void UpdatePatientFromDicom(void* object);
  void UpdateImageEntry(tagVyKBSImageInfo* list, std::u16string_view relativeName, ULONG index, ULONG count,
                        void* object);
  // After anonymising: the flags take the UIDs of the images they name, and
  // presentations and bookmarks keep no author's name.
  void AnonymiseSavedRecords(StudyInfo& info);

  SVyKStudy& Study() { return study_; }
  SVyKPatient& Patient() { return patient_; }
  // Frees what the records own (they are handed to the container on save).
  void ClearRecords();

  // For the filling without Save: the objects and the key the getters use.
  void Bind(LONG key, LONG updateController, const char16_t* path, IVyKSalStudy* study, IVyKSalSession* session,
            IVyKSalServer* server);

 private:
  // The caller's log (with a callback) and the warning line (debugger output
  // and trace at Warning), each naming the source file and line.
  void Log(const char* file, int line, LONG level, std::u16string_view message) const;
  void Warn(const char* file, int line, std::string_view message) const;
  std::u16string StudyFile(const char16_t* name) const;
  // The answer of a getter a whole list or record of a saved file rests on:
  // true when it succeeded; false, with the warning line, when the object does
  // not support it (E_NOTIMPL, E_NOINTERFACE); any other failure gives the
  // warning line and throws, so that the save fails rather than keep the file
  // without that part.
  bool Needed(HRESULT hr, const char* file, int line, std::string_view message) const;

  SaveMetadataLogCallback callback_;
  const char16_t* targetPath_ = nullptr;
  LONG updateController_ = 0;
  SVyKStudy study_;
  SVyKPatient patient_;
  IVyKSalServer* pSalServer_ = nullptr;
  IVyKSalSession* pSalSession_ = nullptr;
  IVyKSalStudy* pSalStudy_ = nullptr;
  LONG studyKey_ = 0;
  std::u16string baseFolder_;  // the data folder, with its trailing "/"
  LONG metadataVersion_ = 0;
  // The reorder step's index of the list, made at its first call: entry 0's
  // prefix length, and for each path tail (separators alike) the positions
  // holding it, so that "the first match from the index" is a look-up.
  size_t prefixLength_ = 0;
  bool prefixKnown_ = false;
  std::unordered_map<std::u16string, std::set<ULONG>> tailPositions_;
  std::vector<std::set<ULONG>*> positionsOf_;  // per position: its tail's set, or null
  // The anonymising walk's SOP instance UIDs by the file's relative name
  // (separators alike); no value for a file that has none.
  std::unordered_map<std::u16string, std::optional<std::u16string>> fileUids_;
  void KeepFileUid(std::u16string_view relativeName, void* object);
  HRESULT TakeFileUids(ULONG count, tagVyKBSImageInfo* list);
};
