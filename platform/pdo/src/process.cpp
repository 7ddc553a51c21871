// Host name, unique strings, zones and bundles.
#include <pdo/process.h>
#include <pdo/plist.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>

#include <win32/clock.h>
#include <win32/path.h>
#include <win32/text.h>

namespace zek::pdo {

namespace {
// Answers questions about the running process and holds its shared tables. The host name override
// and the zone list sit in function-local statics, each with its own mutex, and are built on first
// use. Unique strings and the host comparison both go through HostName, so a test override reaches
// them too. A bundle guards its tables with its own lock and looks for a text in the language's
// file, then in the defaults, then takes the caller's fallback.
struct HostState {
  std::mutex mu;
  std::optional<std::string> override;
};
HostState& Host() {
  static HostState s;
  return s;
}
}  // namespace

std::string HostName() {
  {
    auto& h = Host();
    std::lock_guard lock(h.mu);
    if (h.override) return *h.override;
  }
  // The last byte is never offered to gethostname, so a name cut short still ends in a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  return name.empty() ? "localhost" : name;
}

void SetHostNameForTesting(std::optional<std::string> name) {
  auto& h = Host();
  std::lock_guard lock(h.mu);
  h.override = std::move(name);
}

bool IsThisHost(std::string_view host) {
  // The size check must come first, as this form of std::equal reads b for the whole length of a.
  // std::tolower does not accept negative char values, hence the casts.
  auto eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  return eq(host, HostName()) || eq(host, "localhost");
}

std::string GloballyUniqueString() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = [] {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(::getpid());
    return v;
  }();
  // Fields of fixed form (a host name of letters, digits, '.' and '-', then
  // decimal, 16 hex, 16 hex, decimal), so a reader can tell one from a name
  // that merely looks alike.
  std::string host = HostName();
  // '_' separates the fields, so none may stay in the host part: "my_host" becomes "my-host".
  for (char& c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) c = '-';
  char buf[64];
  // The counter keeps calls in one process apart even when the clock gives them the same time.
  std::snprintf(buf, sizeof buf, "_%d_%016llx_%016llx_%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(salt), static_cast<unsigned long long>(CurrentClock().WallNs()),
                static_cast<unsigned long long>(counter++));
  return host + buf;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

namespace {
struct Zones {
  std::mutex mu;
  std::deque<Zone> all;  // addresses stay put
};
Zones& AllZones() {
  static Zones z;
  return z;
}
}  // namespace

Zone* CreateZone(size_t startSize, size_t granularity, bool canFree) {
  auto& z = AllZones();
  std::lock_guard lock(z.mu);
  z.all.push_back(Zone{"", startSize, granularity, canFree});
  return &z.all.back();
}

void SetZoneName(Zone* zone, std::string name) {
  if (zone == nullptr) return;
  std::lock_guard lock(AllZones().mu);
  zone->name = std::move(name);
}

Zone* DefaultZone() {
  static Zone* zone = [] {
    Zone* z = CreateZone(PageSize(), PageSize(), true);
    // CreateZone has let go of the registry lock by now; SetZoneName takes the same one.
    SetZoneName(z, "default");
    return z;
  }();
  return zone;
}

void Bundle::setDefaults(const std::string& table, std::map<std::string, std::string> texts) {
  std::lock_guard lock(mu_);
  defaults_[table] = std::move(texts);
}

void Bundle::setLanguage(std::string language) {
  std::lock_guard lock(mu_);
  language_ = std::move(language);
  // Tables are cached by table name alone, so the old language's would otherwise answer for the
  // new one.
  loaded_.clear();
}

StringPtr Bundle::localizedString(const std::string& table, const std::string& key, const std::string& fallback) {
  std::lock_guard lock(mu_);
  // A language is a plain name, never a path.
  bool plain = !language_.empty() && language_.find('/') == std::string::npos && language_ != "." && language_ != "..";
  if (plain && !folder_.empty()) {
    auto it = loaded_.find(table);
    if (it == loaded_.end()) {
      DictionaryPtr texts;
      bool failed = false;
      try {
        // Folder "/r", language "fr" and table "Main" give "/r/fr/Main.strings". The lock is held
        // during the read. Content that is no dictionary is cached as null and not read again
        // until setLanguage clears the cache.
        texts = As<Dictionary>(ReadPropertyListFile(folder_ + "/" + language_ + "/" + table + ".strings"));
      } catch (const Exception& e) {
        texts = nullptr;  // a broken table reads as no translation
        failed = e.name() == kFileReadFailedException;
      }
      // A read that failed is tried again at the next call, never kept as the table.
      if (failed) it = loaded_.end();
      else it = loaded_.emplace(table, texts).first;
    }
    if (it != loaded_.end() && it->second)
      if (auto s = As<String>(it->second->objectForKey(std::string_view(key)))) return s;
  }
  auto t = defaults_.find(table);
  if (t != defaults_.end()) {
    auto k = t->second.find(key);
    if (k != t->second.end()) return String::fromUtf8(k->second);
  }
  return String::fromUtf8(fallback);
}

}  // namespace zek::pdo
