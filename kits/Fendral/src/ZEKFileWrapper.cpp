// The file wrapper and its file system calls.
#include <Fendral/ZEKFileWrapper.h>

#include <druvelle/druvelle.h>
#include <pdo/plist.h>
#include <pdo/process.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/readdir.h>
#include <win32/clock.h>
#include <win32/treeops.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace zek::pdo;

#include "trace.h"

namespace zek::fendral {

namespace {
ZEKFileOps& RealOps() {
  static ZEKFileOps ops;
  return ops;
}
ZEKFileOps* g_ops = nullptr;
ZEKFileOps& Ops() { return g_ops ? *g_ops : RealOps(); }
size_t ComponentCap() { return zek::FileCap(kMaxDataComponentBytes); }
}  // namespace

ZEKFileOps* SetFileOpsForTesting(ZEKFileOps* ops) {
  ZEKFileOps* old = g_ops;
  g_ops = ops;
  return old;
}

bool ZEKFileOps::exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool ZEKFileOps::isDeletable(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return ::access(parent.empty() ? "." : parent.c_str(), W_OK | X_OK) == 0;
}

bool ZEKFileOps::ensureDirectory(const std::string& path) { return ensureDirectoryAtPath(path); }

std::error_code ZEKFileOps::copyTree(const std::string& source, const std::string& destFolder) {
  return zek::CopyTree(source, destFolder);
}

std::error_code ZEKFileOps::deleteTree(const std::string& path) { return zek::DeleteTree(path); }

std::error_code ZEKFileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code ZEKFileOps::exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return {errno, std::generic_category()};
  return {};
}

bool ZEKFileOps::writeObject(const Object& object, const std::string& path) {
  if (auto* d = dynamic_cast<const Data*>(&object)) {
    if (d->bytes().size() > ComponentCap()) return false;  // its reader would refuse it
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(d->bytes().data()), static_cast<std::streamsize>(d->bytes().size()));
    out.close();
    return !out.fail();
  }
  if (dynamic_cast<const Dictionary*>(&object) || dynamic_cast<const Array*>(&object))
    return WritePropertyListFile(path, object) == 0;
  return false;
}

bool ensureDirectoryAtPath(const std::string& path, const DictionaryPtr&) {
  return ut_ensure_directory_at_path(path.c_str(), 0) != 0;
}

}  // namespace zek::fendral

using zek::fendral::ComponentCap;
using zek::fendral::Ops;

namespace {

std::string FullName(const std::string& name, const char* extension) {
  return extension ? name + "." + extension : name;
}

[[noreturn]] void Raise(const char* name, const std::string& reason) { throw Exception(name, reason); }

void InvalidArgument(const std::string& reason) { throw Exception("NSInvalidArgumentException", reason); }

// A component is one entry of the wrapper's folder: a name that is not one path
// component (an absolute path, "..", a separator) would lead out of it.
void CheckComponentName(const std::string& name) {
  if (name.empty()) InvalidArgument("Nil or empty component file name.");
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    InvalidArgument("Component file name is not a single path component: " + name);
}

std::string ComponentPath(const std::string& folder, const std::string& name) {
  CheckComponentName(name);
  return (fs::path(folder) / name).string();
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Id ReadPlist(const std::string& path) {
  try {
    return ReadPropertyListFile(path);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Components are read by the platform's medium-file rule: a FIFO in a
// component's place would hold the reader for good, a link would be read
// from outside the wrapper, and a link to a device would be read without end.
Id ReadData(const std::string& path) {
  std::optional<std::string> bytes = zek::ReadWholeMediumFile(path, ComponentCap());
  if (!bytes) return nullptr;
  return Data::make(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

// A nested wrapper is a folder of this one, never a link to one elsewhere.
bool IsFolderHere(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A lock on the folder that holds a document. Every save holds it shared while
// its folders beside the document exist; the tidying below takes it alone, so
// what it finds then was left by writers that died.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, int how) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int r;
    while ((r = ::flock(fd_, how)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      busy_ = errno == EWOULDBLOCK;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Not held because another process holds the folder the other way.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Whether `text` is exactly a globally unique string of the platform's
// process information (host_pid_salt_time_counter: a host name of letters,
// digits, '.' and '-', the pid and counter in decimal, salt and time in hex of
// 16 digits), so that only a save's own folders are taken for leftovers, never
// a document that merely looks alike ("Study+CT_2024_03_15_1") nor another
// document's folder ("scan+b~old-..."). Salts of fewer digits, as saves of
// older versions wrote them, are taken too.
bool IsUniqueString(std::string_view text) {
  auto all = [](std::string_view f, std::string_view digits) {
    return !f.empty() && f.find_first_not_of(digits) == std::string_view::npos;
  };
  auto decimal = [&](std::string_view f) { return all(f, "0123456789") && f.size() <= 20 && (f == "0" || f[0] != '0'); };
  std::string_view fields[4];
  for (int i = 3; i >= 0; --i) {
    size_t at = text.rfind('_');
    if (at == std::string_view::npos) return false;
    fields[i] = text.substr(at + 1);
    text = text.substr(0, at);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  return all(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") && decimal(fields[0]) &&
         fields[0] != "0" && all(fields[1], kHex) && fields[1].size() <= 16 && all(fields[2], kHex) &&
         fields[2].size() == 16 && decimal(fields[3]);
}

constexpr std::string_view kTempMark = "+";
constexpr std::string_view kAsideMark = "~old-";

// How long an open or a save waits for the other saves in a document's folder
// to end, when a dead save's previous version must be put back first; and how
// long a save waits for a tidying of the folder to end (one stopped while it
// tidies, by ctrl-Z or a debugger, holds no save for longer).
constexpr uint64_t kFolderLockWaitMs = 5000;

// The lock on `folder` (`how`: LOCK_EX or LOCK_SH), waiting up to
// kFolderLockWaitMs while another process holds it the other way; not held
// (busy) when it kept it all that time.
std::unique_ptr<FolderLock> LockFolderWithin(const fs::path& folder, int how, bool wait) {
  zek::Clock& clock = zek::CurrentClock();
  const uint64_t deadline = clock.NowNs() + (wait ? kFolderLockWaitMs * 1000000 : 0);
  for (;;) {
    auto lock = std::make_unique<FolderLock>(folder, how | LOCK_NB);
    const uint64_t now = clock.NowNs();
    if (lock->held() || !lock->busy() || now >= deadline) return lock;  // waiting helps only a busy one
    zek::WakeWord nap;
    clock.Park(nap, std::min(deadline, now + 10 * 1000000));
  }
}

struct Leftovers {
  std::vector<fs::path> temps, asides;
};

// When a version was kept aside: the time and counter of the unique string in
// its name (a folder's modification time says nothing: moving it aside keeps
// it, and deleting inside it changes it).
std::pair<uint64_t, uint64_t> AsideTime(const fs::path& aside) {
  std::string name = aside.filename().string();
  size_t counter = name.rfind('_'), time = counter == std::string::npos ? counter : name.rfind('_', counter - 1);
  if (time == std::string::npos) return {0, 0};
  return {std::strtoull(name.c_str() + time + 1, nullptr, 16), std::strtoull(name.c_str() + counter + 1, nullptr, 10)};
}

// Deletes a previous version of the document at `path`: first renamed to a
// temporary folder's name, so that a writer killed while it deletes never
// leaves a part of it where a complete version is looked for. One that cannot
// be renamed is left whole.
std::error_code DeleteVersion(const std::string& path, const std::string& version) {
  const std::string doomed = path + std::string(kTempMark) + GloballyUniqueString();
  if (std::error_code e = Ops().rename(version, doomed)) return e;
  return Ops().deleteTree(doomed);
}

// The folders that saves of the document `name` in `folder` make beside it,
// exactly: "<name>+<unique string>" and "<name>~old-<unique string>", real
// folders (never links).
Leftovers LeftoversOf(const fs::path& folder, const std::string& name) {
  Leftovers found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
    std::string entry = e.path().filename().string();
    if (entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0) continue;
    std::string_view rest = std::string_view(entry).substr(name.size());
    bool aside = rest.starts_with(kAsideMark) && IsUniqueString(rest.substr(kAsideMark.size()));
    bool temp = rest.starts_with(kTempMark) && IsUniqueString(rest.substr(kTempMark.size()));
    if ((!aside && !temp) || !fs::is_directory(e.symlink_status(ec))) continue;
    (aside ? found.asides : found.temps).push_back(e.path());
  }
  return found;
}

// A folder's identity, to tell one version of a document from another.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// After a writer died half-way through a save of the document at `path`:
// where the document is missing (it died between moving the old version aside
// and the new one in), the old version, which is complete, is put back; the
// other folders of dead saves (a new version half-written, an old one not yet
// deleted) are removed. Nothing is done while a save is under way beside it;
// a version that must be put back waits for those saves a bounded time, and
// when they do not end, `failure` is raised rather than the document read or
// written without it. Answers the identity of a version it put back.
std::optional<FolderId> TidyAfterDeadSaves(const std::string& path, const char* failure) {
  fs::path doc(path);
  std::string name = doc.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  Leftovers seen = LeftoversOf(doc.parent_path(), name);
  if (seen.temps.empty() && seen.asides.empty()) return std::nullopt;
  // A version kept aside is deleted only beside a version at the name (a
  // folder there: saves put only complete versions at it); beside anything
  // else (a file a user put there) it may be the only complete copy, and it
  // is kept, and the document is neither read nor written without it.
  auto notAVersion = [&] { return Ops().exists(path) && !IsFolderHere(path); };
  auto refuseBeside = [&](const fs::path& aside) {
    Raise(failure, "The previous version of " + path + ", kept in " + aside.string() +
                       " by a save that did not end, is not put back: what is at " + path +
                       " is not a folder. Move it away to have the previous version put back.");
  };
  const bool mustRecover = !seen.asides.empty() && (!Ops().exists(path) || notAVersion());
  std::unique_ptr<FolderLock> alone = LockFolderWithin(doc.parent_path(), LOCK_EX, mustRecover);
  if (!alone->held()) {
    if (mustRecover && notAVersion()) refuseBeside(seen.asides.front());
    if (mustRecover && !Ops().exists(path))
      Raise(failure, "The previous version of " + path + ", kept in " + seen.asides.front().string() +
                         " by a save that did not end, cannot be put back while other saves in its folder run.");
    return std::nullopt;
  }
  Leftovers left = LeftoversOf(doc.parent_path(), name);
  // Nothing beside it is touched then: a later open, once the name is free,
  // puts the newest back as it does for a missing document.
  if (!left.asides.empty() && notAVersion()) refuseBeside(left.asides.front());
  std::optional<FolderId> recovered;
  if (!left.asides.empty() && !Ops().exists(path)) {
    auto newest = std::max_element(left.asides.begin(), left.asides.end(),
                                   [](const fs::path& a, const fs::path& b) { return AsideTime(a) < AsideTime(b); });
    // Not put back: everything stays as it is, for a later open to retry, and
    // the document is not read or written without it.
    if (std::error_code e = Ops().rename(newest->string(), path))
      Raise(failure, "Unable to put back the previous version of " + path + ", kept in " + newest->string() +
                         " by a save that did not end: " + e.message() + ".");
    FWARN(100, "Recovered %s from the previous version kept in %s by a save that did not end.", path.c_str(),
          newest->c_str());
    recovered = IdOf(path);
    left.asides.erase(newest);
  }
  for (auto* list : {&left.temps, &left.asides})
    for (auto& leftover : *list) {
      FTRACE(100, "Removing what a save that did not end left beside %s: %s", path.c_str(), leftover.c_str());
      if (list == &left.asides)
        DeleteVersion(path, leftover.string());
      else
        Ops().deleteTree(leftover.string());
    }
  return recovered;
}

// The names in the folder at `path` and which folder that was (none when there
// is no folder). A save swaps a new folder in and then deletes the old one, so
// a listing is taken for the document only if the folder listed is still the
// one at the path afterwards; otherwise it is listed again.
std::optional<FolderId> ListVersion(const std::string& path, std::set<std::string>& names) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    names.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (!Ops().exists(path) || !IdOf(path)) return std::nullopt;
        continue;  // a version came in meanwhile
      }
      // A document that is there but cannot be read is not one without
      // components: its next save would replace it with only the new ones.
      Raise("Bad File", "Unable to list " + path + ": " + std::strerror(errno) + ".");
    }
    struct stat st {};
    DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      Raise("Bad File", "Unable to list " + path + ": " + std::strerror(error) + ".");
    }
    int error = 0;
    while (const dirent* e = zek::ReadFolderEntry(dir, error)) {
      std::string_view entry(e->d_name);
      if (entry != "." && entry != "..") names.emplace(entry);
    }
    ::closedir(dir);
    // A listing cut part-way is not the document: its next save would drop
    // the components past the cut.
    if (error != 0) Raise("Bad File", "Unable to list " + path + ": " + std::strerror(error) + ".");
    const FolderId listed{st.st_dev, st.st_ino};
    if (IdOf(path) == listed) return listed;
  }
  Raise("Bad File", "Unable to list " + path + ": it was replaced while it was read, again and again.");
}

// Whether a component the wrapper listed is gone from its document (another
// program saved it without one): it is left out of the next save, with a
// warning, rather than failing every save of the wrapper. Only a version at
// the document's name says so, asked through the folder it opened: where the
// file system cannot swap, another save has the document aside for a moment,
// and a component missing then is not gone (the copy fails, the save with it).
bool ComponentGone(const std::string& doc, const std::string& name) {
  CheckComponentName(name);
  const int fd = ::open(doc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {}, opened {};
  bool missing = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  // The folder opened may have been swapped out since and be deleted under
  // us: only while it is still the one at the name does it speak for the
  // document.
  missing = missing && ::fstat(fd, &opened) == 0 && IdOf(doc) == FolderId{opened.st_dev, opened.st_ino};
  ::close(fd);
  if (!missing) return false;
  FWARN(100, "Component %s of %s is gone: it is left out of the save.", name.c_str(), doc.c_str());
  return true;
}

}  // namespace

std::shared_ptr<ZEKFileWrapper> ZEKFileWrapper::wrapperWithExistingFile(const std::string& path) {
  auto w = std::make_shared<ZEKFileWrapper>();
  w->initWithFile(path, true);
  return w;
}

std::shared_ptr<ZEKFileWrapper> ZEKFileWrapper::wrapperWithUnsavedFile(const std::string& path) {
  auto w = std::make_shared<ZEKFileWrapper>();
  w->initWithFile(path, false);
  return w;
}

void ZEKFileWrapper::initWithFile(const std::string& path, bool shouldReadData) {
  myFilename = path;
  if (!shouldReadData) return;
  std::optional<FolderId> listed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    TidyAfterDeadSaves(path, "Bad File");
    listed = ListVersion(path, mySavedNameSet);
    if (listed) break;
    // Missing. Whether a save has it aside between its two renames (where the
    // file system cannot swap) is only certain while no save runs beside it:
    // a save holds the folder shared while any folder of its own is there, and
    // looks beside it never see a moment (a save may end and the next begin
    // during one).
    const fs::path folder = fs::path(path).parent_path();
    const std::string name = fs::path(path).filename().string();
    std::unique_ptr<FolderLock> alone = LockFolderWithin(folder, LOCK_EX, true);
    if (alone->held()) {
      // Back: listed next. A version a dead save left aside: the tidying puts
      // it back. Neither: a document without components.
      if (!IdOf(path) && LeftoversOf(folder, name).asides.empty()) break;
      continue;
    }
    // Back, or aside while a save runs (the tidying waits for it, bounded):
    // listed next.
    if (IdOf(path) || (alone->busy() && !LeftoversOf(folder, name).asides.empty())) continue;
    if (alone->busy())
      Raise("Bad File", "Unable to list " + path + ": it is missing while other saves in its folder run.");
    // A file system without locks: missing with nothing beside it, and still
    // missing after that look.
    if (LeftoversOf(folder, name).asides.empty() && !IdOf(path)) break;
  }
  if (!listed && IdOf(path))
    Raise("Bad File", "Unable to list " + path + ": it was replaced while it was read, again and again.");
  myListedVersion = listed ? std::optional<Version>(Version{static_cast<uint64_t>(listed->device),
                                                           static_cast<uint64_t>(listed->inode)})
                           : std::optional<Version>(Version{});
}

std::string ZEKFileWrapper::pathForFile(const std::string& name) const {
  if (myFilename.empty()) InvalidArgument("Wrappper has nil or empty file name.");
  return ComponentPath(myFilename, name);
}

Id ZEKFileWrapper::objectWithName(const std::string& name, const char* extension,
                                  const std::function<bool(const Id&)>& isOfClass,
                                  const std::function<Id(const std::string&)>& constructor) const {
  std::string path = pathForFile(name.empty() ? name : FullName(name, extension));
  auto it = myUnsavedDict.find(FullName(name, extension));
  if (it != myUnsavedDict.end() && isOfClass(it->second)) return it->second;
  Id o = constructor(path);
  return o && isOfClass(o) ? o : nullptr;
}

DictionaryPtr ZEKFileWrapper::dictionaryWithName(const std::string& name) const {
  return As<Dictionary>(objectWithName(
      name, dictionaryExtension(), [](const Id& o) { return As<Dictionary>(o) != nullptr; }, ReadPlist));
}

ArrayPtr ZEKFileWrapper::arrayWithName(const std::string& name) const {
  return As<Array>(
      objectWithName(name, arrayExtension(), [](const Id& o) { return As<Array>(o) != nullptr; }, ReadPlist));
}

std::shared_ptr<Data> ZEKFileWrapper::dataWithName(const std::string& name, const char* extension) const {
  return As<Data>(objectWithName(name, extension, [](const Id& o) { return As<Data>(o) != nullptr; }, ReadData));
}

std::shared_ptr<ZEKFileWrapper> ZEKFileWrapper::fileWrapperWithName(const std::string& name,
                                                                    const char* extension) const {
  return As<ZEKFileWrapper>(objectWithName(
      name, extension, [](const Id& o) { return As<ZEKFileWrapper>(o) != nullptr; },
      [](const std::string& p) -> Id { return IsFolderHere(p) ? wrapperWithExistingFile(p) : nullptr; }));
}

void ZEKFileWrapper::setDictionary(const DictionaryPtr& d, const std::string& name) {
  setObject(d, name, dictionaryExtension());
}
void ZEKFileWrapper::setArray(const ArrayPtr& a, const std::string& name) { setObject(a, name, arrayExtension()); }

void ZEKFileWrapper::setObject(const Id& object, const std::string& name, const char* extension) {
  if (!object) return;
  std::string full = FullName(name, extension);
  CheckComponentName(full);
  myUnsavedDict[full] = object;
  myDeletedNameSet.erase(full);
}

void ZEKFileWrapper::removeObjectWithName(const std::string& name, const char* extension) {
  std::string full = FullName(name, extension);
  if (mySavedNameSet.count(full)) myDeletedNameSet.insert(full);
  myUnsavedDict.erase(full);
}

void ZEKFileWrapper::setFilename(const std::string& path) {
  if (path == myFilename) return;
  for (auto& name : mySavedNameSet) {
    if (myUnsavedDict.count(name) || myDeletedNameSet.count(name) || ComponentGone(myFilename, name)) continue;
    std::string file = pathForFile(name);
    Id o;
    if (EndsWith(name, dictionaryExtension())) {
      o = As<Dictionary>(ReadPlist(file));
      if (!o) Raise("Bad File", "Unable to read file " + file + " as a dictionary.");
    } else if (EndsWith(name, arrayExtension())) {
      o = As<Array>(ReadPlist(file));
      if (!o) Raise("Bad File", "Unable to read file " + file + " as an array.");
    } else if (IsFolderHere(file)) {
      // A nested wrapper travels as a wrapper; it copies its own components.
      o = wrapperWithExistingFile(file);
    } else {
      o = ReadData(file);
      if (!o) Raise("Bad File", "Unable to read data file: " + file);
    }
    myUnsavedDict[name] = o;
  }
  mySavedNameSet.clear();
  myListedVersion.reset();
  myFilename = path;
}

void ZEKFileWrapper::revert() {
  FTRACE(100, "Discarding unsaved changes to: %s", myFilename.c_str());
  myUnsavedDict.clear();
  myDeletedNameSet.clear();
}

void ZEKFileWrapper::save() {
  if (myFilename.empty()) InvalidArgument("File wrappers must have a name assigned in order to be saved.");
  if (!isEdited()) {
    FTRACE(100, "No files in %s need to be saved.", myFilename.c_str());
    return;
  }
  writeToFile(myFilename, true);
}

std::string ZEKFileWrapper::prepareTempDirFromFile(const std::string& path) const {
  try {
    if (Ops().exists(path) && !Ops().isDeletable(path))
      Raise("File Save Failure", "Unable to replace existing wrapper: " + path + ". Original wrapper left unchanged.");
    std::string temp = path + std::string(kTempMark) + GloballyUniqueString();
    if (!Ops().ensureDirectory(temp)) Raise("File Save Failure", "Unable to create temporary directory: " + temp + ".");
    return temp;
  } catch (const Exception& e) {
    FWARN(100, "Save Failed: %s", e.reason().c_str());
    throw;
  }
}

void ZEKFileWrapper::writeUnsavedFilesToPath(const std::string& dir, std::set<std::string>& names) const {
  try {
    for (auto& [name, object] : myUnsavedDict) {
      std::string file = ComponentPath(dir, name);
      FTRACE(100, "Writing component file: %s", file.c_str());
      bool ok;
      if (auto w = As<ZEKFileWrapper>(object)) {
        ok = w->writeToFile(file, false);
      } else if (object->respondsToSelector("writeToFile:atomically:")) {
        auto answer = As<Number>(object->performSelector("writeToFile:atomically:", {Str(file), Number::makeBool(false)}));
        ok = answer && answer->boolValue();
      } else {
        ok = Ops().writeObject(*object, file);
      }
      if (!ok) Raise("File Save Failure", "Unable to save " + object->className() + " object as file: " + file);
      names.insert(name);
    }
  } catch (const Exception& e) {
    FWARN(100, "Save Failed: %s", e.reason().c_str());
    throw;
  }
}

void ZEKFileWrapper::copySavedFilesToPath(const std::string& dir, std::set<std::string>& names) const {
  try {
    for (auto& name : mySavedNameSet) {
      if (myUnsavedDict.count(name) || myDeletedNameSet.count(name)) continue;
      if (ComponentGone(myFilename, name)) continue;
      FTRACE(100, "Copying unchanged component %s to: %s", name.c_str(), dir.c_str());
      if (Ops().copyTree(pathForFile(name), dir))
        Raise("Copy Failure", "Unable to copy unmodified component " + name + " from " + myFilename + " to " + dir + ".");
      names.insert(name);
    }
  } catch (const Exception& e) {
    FWARN(100, "Save Failed: %s", e.reason().c_str());
    throw;
  }
}

// The new folder and the old one swap names in one step, and the old one,
// now under the temporary name, is deleted: the document's path holds a
// complete version at every moment. Where the file system cannot swap: old
// folder aside, new one in, old one deleted; a failed move puts the old one
// back, and when even that fails both are kept and named. A writer killed
// in between leaves folders that the next open or save tidies.
void ZEKFileWrapper::replace(const std::string& temp, const std::string& path, bool* keepTemp) const {
  std::string aside;
  if (Ops().exists(path)) {
    std::error_code swapped = Ops().exchange(temp, path);
    if (!swapped) {
      if (Ops().deleteTree(temp))
        FWARN(100, "Unable to remove the previous version of %s kept in %s", path.c_str(), temp.c_str());
      return;
    }
    if (swapped != std::errc::invalid_argument && swapped != std::errc::function_not_supported &&
        swapped != std::errc::operation_not_supported)
      Raise("Rename Failure", "Unable to rename new wrapper from temporary path " + temp + " to new path " + path + ".");
    aside = path + std::string(kAsideMark) + GloballyUniqueString();
    if (Ops().rename(path, aside))
      Raise("Delete Failure", "Unable to remove file " + path + " for replacement by new version.");
  }
  if (Ops().rename(temp, path)) {
    std::string reason = "Unable to rename new wrapper from temporary path " + temp + " to new path " + path + ".";
    if (!aside.empty() && Ops().rename(aside, path)) {
      tr_error("Fendral", __LINE__, 201, "File Save Failure", "Fendral",
               "Unable to restore %s: the previous version is kept in %s and the new one in %s.", path.c_str(),
               aside.c_str(), temp.c_str());
      // Both versions stay where they are: the temporary folder is not removed.
      *keepTemp = true;
    }
    Raise("Rename Failure", reason);
  }
  if (!aside.empty() && DeleteVersion(path, aside))
    FWARN(100, "Unable to remove the previous version of %s kept in %s", path.c_str(), aside.c_str());
}

bool ZEKFileWrapper::writeToFile(const std::string& path, bool) {
  if (path.empty()) InvalidArgument("Nil or empty filename specified for writeToFile:atomically:");
  std::optional<FolderId> recovered = TidyAfterDeadSaves(path, "File Save Failure");
  // A save never replaces a version it never listed: one that a dead save's
  // tidying just put back is read first.
  if (recovered && path == myFilename && myListedVersion &&
      !(myListedVersion->device == static_cast<uint64_t>(recovered->device) &&
        myListedVersion->inode == static_cast<uint64_t>(recovered->inode))) {
    std::string reason = "Unable to replace existing wrapper: " + path +
                         ". It holds the previous version put back after a save that did not end, which this "
                         "wrapper has not read. Original wrapper left unchanged.";
    FWARN(100, "Save Failed: %s", reason.c_str());
    Raise("File Save Failure", reason);
  }
  std::unique_ptr<FolderLock> saving = LockFolderWithin(fs::path(path).parent_path(), LOCK_SH, true);
  if (saving->busy()) {
    std::string reason = "Unable to save " + path +
                         ": another process has been tidying its folder too long. Original wrapper left unchanged.";
    FWARN(100, "Save Failed: %s", reason.c_str());
    Raise("File Save Failure", reason);
  }
  std::string temp = prepareTempDirFromFile(path);
  std::set<std::string> names;
  bool keepTemp = false;
  std::optional<FolderId> saved;
  try {
    writeUnsavedFilesToPath(temp, names);
    copySavedFilesToPath(temp, names);
    saved = IdOf(temp);
    replace(temp, path, &keepTemp);
  } catch (const Exception& e) {
    if (keepTemp) {
      FWARN(100, "Save Failed: %s", e.reason().c_str());
    } else {
      FWARN(100, "Save Failed: %s\n\tRemoving incomplete temporary directory: %s", e.reason().c_str(), temp.c_str());
      Ops().deleteTree(temp);
    }
    throw;
  }
  FTRACE(100, "Successfully saved %d files to file wrapper: %s", static_cast<int>(names.size()), path.c_str());
  if (path == myFilename) {
    myUnsavedDict.clear();
    myDeletedNameSet.clear();
    mySavedNameSet = std::move(names);
    if (saved)
      myListedVersion = Version{static_cast<uint64_t>(saved->device), static_cast<uint64_t>(saved->inode)};
    FTRACE(100, "File wrapper is no longer considered edited.");
  }
  return true;
}

bool ZEKFileWrapper::respondsToSelector(std::string_view selector) const {
  return selector == "writeToFile:atomically:";
}

Id ZEKFileWrapper::performSelector(std::string_view selector, const std::vector<Id>& arguments) {
  if (selector != "writeToFile:atomically:" || arguments.empty()) return Object::performSelector(selector, arguments);
  auto path = As<String>(arguments[0]);
  return Number::makeBool(path && writeToFile(path->utf8(), true));
}
