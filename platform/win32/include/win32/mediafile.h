#pragma once
// Files read from a medium, or from any place a stranger may have prepared: a
// disc or USB stick can carry a FIFO, a device or a link where a file is
// expected. Every reader of such files opens them here.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zek {

// Opens `path` for reading without blocking and without following a link at the
// name, and answers only for a regular file (the descriptor is then back in
// blocking mode). Returns an owned descriptor, or -1 with errno set: ELOOP for a
// link, EINVAL for anything that is not a regular file.
int OpenMediumFile(const std::string& path);

// The same rule on the write side, for files at a name someone else may have
// planted (a FIFO at a log's name, a marker file): opens `path` for writing with
// the open(2) `flags` given (O_CREAT makes it with `mode`), without blocking and
// without following a link at the name, and answers only for a regular file,
// as OpenMediumFile does. A FIFO is refused, never waited on. O_RDWR in `flags`
// opens it for reading too; any other access mode gives write only.
int OpenRegularFileForWriting(const std::string& path, int flags, mode_t mode);

// The first `limit` bytes of a medium file (all of it when it is shorter);
// nothing when it cannot be opened or read.
std::optional<std::string> ReadMediumFile(const std::string& path, size_t limit);

// The whole of a medium file of at most `limit` bytes; nothing when it cannot
// be opened or read, or when it is longer (errno EFBIG): a file past its cap is
// refused, never handed out cut. Memory that cannot be had is ENOMEM, not an
// exception. `opened`, when given, gets what fstat said of the file read.
std::optional<std::string> ReadWholeMediumFile(const std::string& path, size_t limit, struct stat* opened = nullptr);

// The cap that a reader of one kind of file and its writer both keep (a writer
// refuses what its reader would refuse): `cap`, or less on a thread where a
// test lowered every cap, so that tests of the refusals need not write
// hundreds of MiB.
size_t FileCap(size_t cap);
// Test seam: lowers every FileCap of the calling thread to `cap` (0: none).
void SetFileCapsForTesting(size_t cap);

// A text file of a medium as whole lines. A line ends at LF, CR or CRLF; the
// ends are not part of the lines. A UTF-8 byte-order mark at the start is not
// part of the first line. The last line counts without a line end too, unless
// the file was longer than the cap: then only the lines that end within the
// first `limit` bytes are kept, so no value is ever cut. What the lines mean,
// and how they are decoded, is the reader's.
struct MediumTextLines {
  MediumTextLines() = default;
  // The lines point into `bytes`.
  MediumTextLines(const MediumTextLines&) = delete;
  MediumTextLines& operator=(const MediumTextLines&) = delete;

  std::string bytes;  // what the lines are read from, cut after the last line kept
  std::vector<std::string_view> lines;
  bool capped = false;  // the file was longer than the cap
};

// Splits `bytes` into `out` by the rules above; `capped` says that more
// followed them on the medium (the unterminated last line is then dropped).
void SplitMediumText(std::string bytes, bool capped, MediumTextLines* out);

// Reads a medium file (as ReadMediumFile does) and splits it; false when it
// cannot be opened or read.
bool ReadMediumTextLines(const std::string& path, size_t limit, MediumTextLines* out);

// Whether a path taken from a medium (a name stored on it, joined under `root`)
// stays inside `root` when it is read: the entry, when it exists, is not itself
// a link, and the real path of what exists of it, with every link on the way
// resolved, is `root`'s real path or lies under it. A check of the names alone
// misses a link in the middle of the path. A name that exists only in another
// letter case is checked as the entry it matches (readers open that one). A
// part that does not exist yet cannot lead anywhere; ".." there is refused all
// the same.
bool MediumPathInside(const std::string& root, const std::string& path);

// The same rule for many paths under one root (a study's image files): the
// root's real path is found once, and each folder's answer is kept: its real
// path's verdict, and whether it is missing or found under another case. So a
// path costs one lstat when its folder was seen before, and nothing when that
// folder is missing. Answers for the file system as it was when a folder was
// first seen: for a walk of a medium, not for long.
class MediumPathRule {
 public:
  explicit MediumPathRule(const std::string& root);
  bool Inside(const std::string& path);
  // The errno of the first look that failed with an error (EIO, ENOMEM) rather
  // than for what the medium holds (absent, a link loop, no permission): a
  // false answered since then is no verdict, and the caller asks again later.
  // 0 while every answer was one. Once it is set, Inside looks at nothing
  // more and answers false (a failing disc would make each look fail slowly).
  int error() const { return error_; }

 private:
  struct Folder {
    std::string found;    // where it is (another case, maybe); empty: missing
    bool inside = false;  // the verdict for what lies in it
  };
  bool RealPathInside(const std::string& existing);
  // The verdict for an entry that exists; `atName`: it is the path asked
  // about, which must not be a link itself.
  bool ExistingInside(const std::string& existing, const struct stat& st, bool atName);
  const Folder& FolderAt(const std::string& folder);
  // Notes `error` unless it is a verdict on the medium.
  void Failed(int error);
  std::string realRoot_;  // empty: the root cannot be resolved
  int error_ = 0;
  std::unordered_map<std::string, bool> realFolders_;  // whether a folder's real path is inside
  std::unordered_map<std::string, Folder> folders_;    // by the folder's name as asked
};

// The same rule for an entry that must exist (a folder or file found under
// `root`): false when there is none. `error`, when given, gets what
// MediumPathRule::error gives (0: the answer is a verdict).
bool MediumEntryInside(const std::string& root, const std::string& path, int* error = nullptr);

}  // namespace zek
