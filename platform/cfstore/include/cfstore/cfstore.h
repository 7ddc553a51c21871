#pragma once
// Configuration groups ("families") kept as UTF-8 text files in the folder named
// by ZEK_SITE_CONFIG_PATH. One group has three levels, each its own file:
//   level 0 (base)   <folder>/<group>.base.txt
//   level 1 (site)   <folder>/<group>.txt
//   level 2 (host)   <folder>/<group>@<host>.txt   (<host>: this host's first
//                                                   label, lower case)
// File syntax, one variable value per line:
//   # comment                     blank lines and lines starting with '#' are skipped
//   NAME=value                    the value is the rest of the line, taken as written
//   NAME=                         the variable is present with no value
//   NAME="a b" "c\"d" "e\\f"      quoted texts (blank-separated) give one value each;
//                                 \" and \\ are the only escapes
// Blanks around NAME are ignored. A name given on several lines collects every
// value in file order. A line without '=' (or with an empty name) is ignored.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zek::cfstore {

struct Variable {
  std::string name;
  std::vector<std::string> values;
};

// One level's variables in file order.
struct Group {
  std::vector<Variable> vars;
  std::unordered_map<std::string, size_t> index;  // name -> position in vars
  const Variable* Find(std::string_view name) const;
};

Group Parse(std::string_view text);
// One value as it is written after "NAME=": as is when that reads back the same,
// else quoted.
std::string EncodeValue(std::string_view value);
// Names a file may hold: not empty, no '=', line break or '#' start, no blanks
// around it.
bool ValidName(std::string_view name);
// Group names name files of the folder: letters, digits, '_', '-', '.', no
// leading dot, at most 128 characters.
bool ValidGroupName(std::string_view group);

// The folder (empty when ZEK_SITE_CONFIG_PATH is unset) and a level's file
// (empty for an unset folder, an invalid group or a level outside 0..2).
std::string Folder();
std::string LevelPath(std::string_view group, int level);
// This host's first label in lower case, as level 2 file names use it.
std::string HostLabel();

// The most a group file may hold; a longer one is neither read nor written.
inline constexpr uint64_t kMaxGroupFileBytes = uint64_t{16} << 20;

// The parsed file, shared; null when it does not exist or cannot be read, and
// when it is not a regular file (a link, a FIFO, a folder) or is longer than
// kMaxGroupFileBytes. A parse is reused while the file's device, inode, size
// and change time stay the same, so an unchanged file costs one lstat; a file
// changed in the last two seconds is read again at every call (a save within
// the same tick of the file times could otherwise show the same signature).
std::shared_ptr<const Group> Load(const std::string& path);
// The same, telling a file that could not be read from one that is not there:
// `error` is 0 when the group was read, is missing, or is refused for what is at
// the name (not a regular file, past the cap), and the errno value of the
// failed lstat, open or read otherwise (EIO, EMFILE, ENOMEM, EACCES ...). A
// failed read says nothing of what the file holds: callers fail rather than
// answer from another level.
std::shared_ptr<const Group> Load(const std::string& path, int& error);

// Replaces every line of `name` in the file by one line per value (a single
// "NAME=" line for no value), keeping all other lines; creates the file when
// missing. Writers serialise on flock of "<path>.lock" and replace the file by
// rename, so readers see the old file or the new one. The lock file is opened
// read-only, so any user who may replace the group's file may take it, and is
// open to those users alone (mode 0600, with the group's or others' bits only
// where they may write the folder, which is not sticky): a user who may only
// read the folder cannot hold its writers off. A lock file of ours that grants
// more is narrowed. The old file is read as Load reads it, without
// waiting: what is not a regular file is an error and is left as it is.
// Returns 0 or an errno value (EINVAL for an invalid name or a value holding a
// line break, or for a FIFO or folder at the name; ELOOP for a link; EFBIG for
// a file, old or new, longer than kMaxGroupFileBytes; ETIMEDOUT, with nothing
// written, when another writer held the lock for kSetWaitMs).
int Set(const std::string& path, std::string_view name, const std::vector<std::string>& values);

// How long Set waits for another writer's lock: one stopped while it holds it
// (ctrl-Z, a debugger) holds the others no longer.
inline constexpr int kSetWaitMs = 10000;

// Test seams: forget every cached parse; shorten Set's wait (0: kSetWaitMs).
void ResetCacheForTesting();
void SetWaitForTesting(int ms);

}  // namespace zek::cfstore
