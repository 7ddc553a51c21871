#pragma once
// A document kept as a folder of component files ("<name>.dict.plist",
// "<name>.array.plist", raw data, or nested wrapper folders), edited in memory
// and saved as a unit: the new folder is built beside the old one and swapped
// in, and only then the old one deleted (where the file system cannot swap, the
// old one is renamed aside and the new one moved in; a failed move puts the old
// one back). Opening or saving a document first tidies what writers that died
// left beside it. Failures raise pdo::Exception.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <functional>
#include <map>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace zek::fendral {

// The file system calls of a save, replaceable by tests to inject failures.
class FENDRAL_API ZEKFileOps {
 public:
  virtual ~ZEKFileOps() = default;
  virtual bool exists(const std::string& path);
  // Whether whatever is at `path` may be removed (its folder is writable).
  virtual bool isDeletable(const std::string& path);
  virtual bool ensureDirectory(const std::string& path);
  // Copies a file or tree into destFolder (links stay links).
  virtual std::error_code copyTree(const std::string& source, const std::string& destFolder);
  virtual std::error_code deleteTree(const std::string& path);
  virtual std::error_code rename(const std::string& from, const std::string& to);
  // Swaps the names of two entries in one step (EINVAL or ENOSYS where the file
  // system cannot).
  virtual std::error_code exchange(const std::string& a, const std::string& b);
  // Writes one component object (data, dictionary, array) to a file; false,
  // with nothing written, for one its reader would refuse (data longer than
  // kMaxDataComponentBytes, a property list past its reader's cap).
  virtual bool writeObject(const pdo::Object& object, const std::string& path);
};
// Installs `ops` (null: the real calls) and answers the previous ones.
FENDRAL_API ZEKFileOps* SetFileOpsForTesting(ZEKFileOps* ops);

// The largest data component read or written; a longer one is refused (read as
// unreadable, never cut; a save that holds one fails with "File Save Failure").
inline constexpr size_t kMaxDataComponentBytes = size_t{256} << 20;

// The common kit's directory maker: YES when the folder exists afterwards.
FENDRAL_API bool ensureDirectoryAtPath(const std::string& path, const pdo::DictionaryPtr& attributes = nullptr);

}  // namespace zek::fendral

class FENDRAL_API ZEKFileWrapper : public zek::pdo::Object {
 public:
  // The saved names are the entries of the folder at `path` (none when missing).
  static std::shared_ptr<ZEKFileWrapper> wrapperWithExistingFile(const std::string& path);
  static std::shared_ptr<ZEKFileWrapper> wrapperWithUnsavedFile(const std::string& path);
  static const char* dictionaryExtension() { return "dict.plist"; }
  static const char* arrayExtension() { return "array.plist"; }

  const std::string& filename() const { return myFilename; }
  // Reads every saved component into memory (not those removed, nor those gone
  // from the document, which are left out with a warning); the next save
  // writes all of them to the new path. Raises "Bad File" when one cannot be
  // read.
  void setFilename(const std::string& path);
  bool isEdited() const { return !myUnsavedDict.empty(); }

  // Unsaved objects first; else read from the file anew (nil when absent or unreadable).
  zek::pdo::DictionaryPtr dictionaryWithName(const std::string& name) const;
  zek::pdo::ArrayPtr arrayWithName(const std::string& name) const;
  std::shared_ptr<zek::pdo::Data> dataWithName(const std::string& name, const char* extension) const;
  std::shared_ptr<ZEKFileWrapper> fileWrapperWithName(const std::string& name, const char* extension) const;
  zek::pdo::Id objectWithName(const std::string& name, const char* extension,
                              const std::function<bool(const zek::pdo::Id&)>& isOfClass,
                              const std::function<zek::pdo::Id(const std::string&)>& constructor) const;

  void setDictionary(const zek::pdo::DictionaryPtr& d, const std::string& name);
  void setArray(const zek::pdo::ArrayPtr& a, const std::string& name);
  // Any object a component can be: data, dictionary, array, file wrapper, or
  // one that answers writeToFile:atomically: with a yes/no Number.
  void setObject(const zek::pdo::Id& object, const std::string& name, const char* extension);
  void removeObjectWithName(const std::string& name, const char* extension);

  void save();
  // Writes the whole wrapper to `path` (always through a temporary folder);
  // YES, or raises.
  bool writeToFile(const std::string& path, bool atomically);
  void revert();

  const std::set<std::string>& savedNames() const { return mySavedNameSet; }
  std::string className() const override { return "ZEKFileWrapper"; }
  bool respondsToSelector(std::string_view selector) const override;
  zek::pdo::Id performSelector(std::string_view selector, const std::vector<zek::pdo::Id>& arguments) override;

 private:
  void initWithFile(const std::string& path, bool shouldReadData);
  std::string pathForFile(const std::string& name) const;
  std::string prepareTempDirFromFile(const std::string& path) const;
  void writeUnsavedFilesToPath(const std::string& dir, std::set<std::string>& names) const;
  void copySavedFilesToPath(const std::string& dir, std::set<std::string>& names) const;
  void replace(const std::string& temp, const std::string& path, bool* keepTemp) const;

  std::string myFilename;
  // The folder this wrapper last listed or saved at its path ({0, 0}: none
  // there); unset when it never read its path.
  struct Version {
    uint64_t device = 0, inode = 0;
  };
  std::optional<Version> myListedVersion;
  std::set<std::string> mySavedNameSet;
  std::set<std::string> myDeletedNameSet;
  std::map<std::string, zek::pdo::Id> myUnsavedDict;
};
