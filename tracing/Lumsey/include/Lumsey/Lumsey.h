#pragma once
// The trace file writer: one CLumsey writes one trace file with a fixed column
// layout and rotates it into numbered backups (name.bk1 is the newest).
#include <cstdint>
#include <string>
#include <vector>

#include <Fenwith.h>  // TRACEFILE_CONFIG and FENWITH_TRCAT, declared with the service
#include <oleauto.h>
#include <win32/sharedlog.h>
#include <windows.h>

#if defined(LUMSEY_BUILD)
#define LUMSEY_API __attribute__((visibility("default")))
#else
#define LUMSEY_API
#endif


class LUMSEY_API CLumsey {
 public:
  static constexpr int kDefaultFieldMask = 46;  // time, process id, thread id, category
  static constexpr int kDefaultMaxFileSize = 0x200000;
  static constexpr int kDefaultMaxBackupFiles = 100;
  static constexpr int kFieldTime = 2;
  static constexpr int kFieldProcessId = 4;
  static constexpr int kFieldThreadId = 8;
  static constexpr int kFieldCategory = 0x20;

  // `openNow` non-zero opens the file at once; it is cleared when that fails.
  CLumsey(const WCHAR* sourceName, int& openNow);
  virtual ~CLumsey();
  CLumsey(const CLumsey&) = delete;
  CLumsey& operator=(const CLumsey&) = delete;

  // Non-zero for success. With no file open, a name opens one; with a file open
  // the name stays as it is.
  int SetTraceFileConfiguration(const int& fieldMask, WCHAR* sourceName, const TRACEFILE_CONFIG& config);
  // `sourceName` receives a new BSTR (null when there is no name).
  void GetTraceFileConfiguration(int& fieldMask, WCHAR*& sourceName, TRACEFILE_CONFIG& config);
  // Writes one line; non-zero when it was written. Null time or thread id leaves
  // that column blank; source, process id and causality are not written.
  int Trace(const WCHAR* source, SYSTEMTIME* time, DWORD* processId, DWORD* threadId,
            GUID* causality, FENWITH_TRCAT category, const WCHAR* message);

  // The full path of the current trace file (native form), for diagnostics.
  const std::u16string& FullPath() const { return m_sFullPath; }

  // The configuration as it is kept: a size or a number of backups outside
  // their range takes the default. Every entrance that sets them calls it.
  static TRACEFILE_CONFIG CheckedConfig(const TRACEFILE_CONFIG& config);

  // How often a log that could not be opened is tried again, at most.
  static constexpr uint64_t kReopenIntervalMs = 1000;

 private:
  void BuildFullTraceFilePath(const std::u16string& name, const std::u16string& extension, std::u16string& path);
  int OpenFile(const WCHAR* path, int rollover);
  // OpenFile's work; `lock` when this process holds the log's rollover lock
  // (without it the backups are not shifted and the current file is continued).
  int OpenFileLocked(const WCHAR* path, int rollover, zek::LogRolloverLock* lock);
  // Makes room for a line of `length` bytes past the maximum size, under the
  // rollover lock: follows a log another process rolled over, else rolls over.
  int RollOver(size_t length);
  // Moves to the file at the log's name when another process has moved this
  // one away; false when there is neither to write to.
  bool FollowLog();
  // The log's own file opened for appending, or -1: a file of another user at
  // the name (or one with other names) is refused, never written to.
  int OpenLog(const std::string& path);
  // Takes `fd` as the file lines go to, closing the one before.
  void AdoptFile(int fd);
  // False when another user owns the log's lock or one of its backups (the
  // log folder is shared): nothing of theirs is moved or continued.
  bool LogNamesAreOwn();
  // Another try at a log that could not be opened (at most once every
  // kReopenIntervalMs); true when lines have a file again.
  bool Reopen();
  // Gives up the file: lines are lost (and counted) until Reopen finds the
  // log's names free again.
  void Refuse();
  int WriteOpenHeader(const std::string& native);
  // The line counting the lines lost since the last one written, if any.
  void WriteLostLine();
  int RenameBackupFiles();
  int RemoveExtraBackupFiles();
  int WriteMessageToFile(const char* line);
  int WriteBytes(const char* bytes, size_t length);
  void StringFromTraceCat(FENWITH_TRCAT category, std::string& text);
  void GenerateTraceMsgHeader(SYSTEMTIME* time, DWORD* processId, DWORD* threadId, GUID* causality,
                              std::string& text);
  // The time and thread id columns with their separators; returns the bytes put.
  size_t PutColumns(char* out, const SYSTEMTIME* time, const DWORD* threadId) const;
  std::string BackupPath(int number) const;
  // The numbers n of the backups present (<name>.bk<n>, n from 1), ascending;
  // false when the folder could not be read to its end (a cut listing is no
  // basis for moving or removing backups). `foreign` is set when one of them
  // belongs to another user.
  bool BackupNumbers(std::vector<int>& numbers, bool* foreign = nullptr) const;
  void CloseFile();

  static constexpr size_t kColumnsCapacity = 48;  // time, thread id of any int, separators
  static constexpr size_t kLineCapacity = 4096;   // a line built on the stack; longer ones use m_sLine

  int m_nFieldMask;
  int m_nMaxFileSize;
  LONG m_bAppendToFile;
  LONG m_bShouldFlushLog;
  int m_nMaxBackupFiles;
  BSTR m_bstrSourceName;
  int m_hFile;  // descriptor, -1 when no file is open
  long long m_nBytesWritten;
  std::u16string m_sFullPath;
  std::string m_sLine;  // lines too long for the stack buffer, reused
  // A file that could not roll over is continued: its size counts from here.
  long long m_nContinuedFrom = 0;
  long long m_nUncheckedBytes = 0;  // written since the file's size and name were last read
  // The log's rollover count as its writers share it, and its value when the
  // file's name was last read: a change means the file may have moved.
  zek::LogGeneration m_Generation;
  uint64_t m_nGeneration = 0;
  static constexpr int kSizeCheckShare = 32;
  // The log could not be opened (or was refused): Reopen tries again, not
  // before m_nReopenAt on the clock. Lines that found no file, or whose write
  // failed, are counted in m_nLost and reported in the log once one is written.
  bool m_bReopen = false;
  uint64_t m_nReopenAt = 0;
  unsigned long long m_nLost = 0;
  // A write cut short (a full disc) left part of a line: the next one starts
  // on a line of its own.
  bool m_bLineCut = false;
  // No folder for the log could be had when its path was made: the next try
  // of the open chooses it again.
  bool m_bFolderPending = false;
};
