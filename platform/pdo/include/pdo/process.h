#pragma once
// Process facts and small facilities: this host's name, unique strings, named
// memory zones and bundles of localised texts.
#include <pdo/object.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zek::pdo {

// This host's name (the first label of the system's host name). Tests may set
// another; nullopt restores the real one.
std::string HostName();
void SetHostNameForTesting(std::optional<std::string> name);
// True when `host` names this host (any letter case; "localhost" too).
bool IsThisHost(std::string_view host);

// A text unique across hosts, processes and time:
// <host>_<pid>_<salt>_<wall-clock ns>_<counter>, the host's name with any
// character but letters, digits, '.' and '-' as '-', the pid and counter in
// decimal, salt and time in 16 lower-case hex digits.
std::string GloballyUniqueString();

// Memory zones are named handles: the kits ask for them and allocate as usual.
// A zone lives until the process ends.
struct Zone {
  std::string name;
  size_t startSize;
  size_t granularity;
  bool canFree;
};
size_t PageSize();
Zone* CreateZone(size_t startSize, size_t granularity, bool canFree);
void SetZoneName(Zone* zone, std::string name);
// The zone objects are made in when nothing else is asked for.
Zone* DefaultZone();

// Localised texts of one component: defaults compiled in, translations read as
// data from `<folder>/<language>/<table>.strings`.
class Bundle {
 public:
  explicit Bundle(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // The compiled-in texts of a table.
  void setDefaults(const std::string& table, std::map<std::string, std::string> texts);
  // Where translations are looked for, and in which language (empty: none).
  void setResourceFolder(std::string folder) { folder_ = std::move(folder); }
  void setLanguage(std::string language);
  // The translation, else the default, else `fallback`.
  StringPtr localizedString(const std::string& table, const std::string& key, const std::string& fallback);

 private:
  std::mutex mu_;
  std::string name_;
  std::string folder_;
  std::string language_;
  std::map<std::string, std::map<std::string, std::string>> defaults_;
  std::map<std::string, DictionaryPtr> loaded_;
};

}  // namespace zek::pdo
