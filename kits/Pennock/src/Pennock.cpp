// Server lookup over the common kit's "servers" group.
#include <Pennock/Pennock.h>

#include <druvelle/druvelle.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kGroup = "servers";

// Macros rather than functions, so __LINE__ is the line of the call that logs and not one shared
// line in a helper.
#define PCF_ERROR(level, tag, ...) tr_error("pcf", __LINE__, level, tag, "pcf", __VA_ARGS__)
#define PCF_TRACE(level, ...) tr_trace("pcf", __LINE__, level, __VA_ARGS__)

// One lock around the module state; the functions call each other.
std::recursive_mutex g_lock;
// True once pcf_init has filled g_hosts. From then on the host list is answered from that copy,
// and changed settings show up only after pcf_term and a new pcf_init.
bool g_init = false;
// Owned by this module and null until pcf_load_configuration reads the group. Both pcf_init and
// pcf_term free it, so the load has to come after the init.
cf_table* g_table = nullptr;
// Counts as current only while g_init is true. Before that, GetList and pcf_get_list_of_hosts
// build it again on each use.
pcf_host_table g_hosts{};
// Kept apart from the text because an empty g_thisHost can be a remembered result too, when
// gethostname has failed.
bool g_thisHostKnown = false;
char g_thisHost[PCF_HOST_NAME_MAX + 1] = "";

using Guard = std::lock_guard<std::recursive_mutex>;

bool NoneText(const char* s) { return strcasecmp(s, "NONE") == 0; }

// A text cut to `bound` bytes on a character boundary.
std::string Cut(const char* s, int bound) {
  // One byte more than the bound leaves room for the terminator. The resize below then drops the
  // unused tail, so size() is the length of the text and not of the scratch space.
  std::string out(static_cast<size_t>(bound) + 1, '\0');
  zekstr_cpy(out.data(), s, bound);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The output buffer receives the text cut to fit.
void Put(char* buffer, int capacity, const char* text) {
  // The last byte is kept for the terminator: a buffer of 4 receives "hos" from "host:TAG". A null
  // buffer or a capacity of 0 or less writes nothing.
  if (buffer != nullptr && capacity > 0) zekstr_cpy(buffer, text, capacity - 1);
}
void Clear(char* buffer, int capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
}

// The values of a variable of the group; released by the destructor.
struct Values {
  char* v[cf_MAX_VALUES];
  int count = 0;
  int result = -1;
  explicit Values(const char* variable) {
    int type = 0;
    result = cf_get(cf_SITE_DOMAIN, kGroup, variable, &type, &count, v);
    // v is not initialised, so after a failed lookup the count must be 0 or the destructor would
    // hand stray pointers to cf_free.
    if (result != 0) count = 0;
  }
  ~Values() { cf_free(v, count); }
  // A copy would hold the same pointers and release each text a second time.
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  // Tells a missing variable from one that exists without values; the latter is found with a count
  // of 0, and callers give the two different results.
  bool found() const { return result == 0; }
};

// The pieces of a name cut to 40 characters, split at `sep`, empty pieces skipped.
std::vector<std::string> Pieces(const char* name, char sep) {
  std::string copy = Cut(name, 40);
  std::vector<std::string> out;
  size_t pos = 0;
  // The last piece has no separator behind it, so its end is the text's size and pos then moves
  // one past it, which ends the loop. "a::b" gives "a" and "b", ":b" gives only "b", and an empty
  // name gives no pieces.
  while (pos <= copy.size()) {
    size_t end = copy.find(sep, pos);
    if (end == std::string::npos) end = copy.size();
    if (end > pos) out.push_back(copy.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Accepts a name with at least two non-empty pieces around ':', so "a:b:c" passes. ":b" fails with
// the missing tag message, because the empty piece in front is skipped and "b" counts as the host.
// The separator and the start of the tag must lie within the 40 characters that Pieces looks at.
bool IsValidServerName(const char* name) {
  PCF_TRACE(100, "is_valid_server_name (\"%s\") called.", name ? name : "");
  if (name == nullptr || *name == 0) {
    PCF_ERROR(201, "ZERO LENGTH", "Process name length = 0.");
    return false;
  }
  auto pieces = Pieces(name, ':');
  if (pieces.empty()) {
    PCF_ERROR(201, "BAD PROC NAME", "ProcName: \"%s\" does not conform to standard. Missing host name.", name);
    return false;
  }
  if (pieces.size() < 2) {
    PCF_ERROR(201, "BAD PROC NAME", "ProcName: \"%s\" does not conform to standard. Missing process tag.", name);
    return false;
  }
  return true;
}

// Looks the name up once and keeps it, including the empty name left by a failed lookup. Callers
// hold g_lock, since the result points into module state.
const char* ThisHost() {
  if (!g_thisHostKnown) {
    char host[256] = {};
    // gethostname need not terminate a name it had to cut. Passing one byte less than the array
    // keeps the final zero in place.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    zekstr_cpy(g_thisHost, host, PCF_HOST_NAME_MAX);
    g_thisHostKnown = true;
  }
  return g_thisHost;
}

// Walks DOMAIN_LIST and then the host list of each domain. A missing variable ends the build with
// -1 and may leave the table partly filled. Hosts beyond PCF_MAX_HOSTS are logged and dropped
// while the result stays 0.
int BuildHostTable(pcf_host_table& table) {
  table.count = 0;
  Values domains("DOMAIN_LIST");
  if (!domains.found()) {
    PCF_ERROR(201, "NO MATCH FOUND", "Cannot find \"DOMAIN_LIST\" in %s.", kGroup);
    return -1;
  }
  int running = 0;
  for (int d = 0; d < domains.count; ++d) {
    // Domain "D1" leads to the variable "D1.HOST_LIST".
    std::string variable = Cut((Cut(domains.v[d], 50) + ".HOST_LIST").c_str(), 50);
    Values hosts(variable.c_str());
    if (!hosts.found()) {
      PCF_ERROR(201, "NO MATCH FOUND", "Cannot find \"%s\" in %s.", variable.c_str(), kGroup);
      return -1;
    }
    // running numbers the hosts across all domains and goes on counting dropped ones, so with room
    // for 300 the 301st is reported as Host [300]. table.count stops at the limit.
    for (int h = 0; h < hosts.count; ++h, ++running) {
      if (table.count >= PCF_MAX_HOSTS) {
        PCF_ERROR(201, "EXCEED HOST LIMIT", "Failed to save Host [%d] %s (in Domain [%d] %s).", running, hosts.v[h],
                  d, domains.v[d]);
        continue;
      }
      pcf_host_entry& e = table.hosts[table.count++];
      // g_hosts is rebuilt in place by GetList, so bytes of a longer earlier name could otherwise
      // remain behind the new one.
      std::memset(e.name, 0, sizeof e.name);
      zekstr_cpy(e.name, hosts.v[h], PCF_HOST_NAME_MAX);
      // The domain is stored as its position in DOMAIN_LIST, not as its name.
      e.domain = d;
    }
  }
  return 0;
}

// Returns 0 with the name, PCF_NONE_CONFIGURED when the role is left empty or set to NONE, and -1
// on an error. The buffer is cleared before the other checks, so it holds an empty text on each
// outcome except 0.
int GetGlobal(const char* variable, char* buffer, int capacity) {
  Guard guard(g_lock);
  PCF_TRACE(100, "get_global_server_from_config (\"%s\", %p, %d) called.", variable ? variable : "",
            static_cast<void*>(buffer), capacity);
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Return buffer is NULL.");
    return -1;
  }
  Clear(buffer, capacity);
  if (variable == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Config_name parameter is NULL");
    return -1;
  }
  Values values(variable);
  if (!values.found()) {
    PCF_ERROR(201, "NO FOUND", "Cannot find config. var \"%s\" in %s.", variable, kGroup);
    return -1;
  }
  if (values.count >= 2) {
    PCF_ERROR(200, "MULTIPLE SERVERS",
              "Configuration variable \"%s\" in %s.site specifies %d values, but we are expecting only one for this "
              "type of server.",
              variable, kGroup, values.count);
    return -1;
  }
  // Has to come before the name check: NONE has no ':' and would be reported there as a malformed
  // name.
  if (values.count == 0 || NoneText(values.v[0])) return PCF_NONE_CONFIGURED;
  if (!IsValidServerName(values.v[0])) return -1;
  Put(buffer, capacity, values.v[0]);
  return 0;
}

// Fills the record in one of two ways: a single value without ':' is a tag that is paired with
// each host of the table, otherwise the configured names are taken as they stand. The caller
// releases the result with pcf_free_server_list.
int GetList(const char* variable, pcf_server_list* list) {
  Guard guard(g_lock);
  PCF_TRACE(100, "get_server_list_from_config (\"%s\", %p) called.", variable ? variable : "",
            static_cast<void*>(list));
  if (list == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Output buffer is NULL.");
    return -1;
  }
  if (variable == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Config. name parameter is NULL.");
    return -1;
  }
  Values values(variable);
  if (!values.found()) {
    PCF_ERROR(201, "NO FOUND", "Cannot find config. var \"%s\" in %s.", variable, kGroup);
    return -1;
  }
  // Reached only when the variable exists, so earlier failures leave the record as it was. Names
  // already in it are overwritten and not freed; a used list has to be released before it is
  // passed in again.
  std::memset(list, 0, sizeof *list);
  if (values.count == 0) return 0;
  if (values.count == 1) {
    if (NoneText(values.v[0])) return 0;
    if (std::strchr(values.v[0], ':') == nullptr) {
      // Without pcf_init the host table is read from the settings on each such call. With it, the
      // stored copy is used.
      if (!g_init && BuildHostTable(g_hosts) != 0) return -1;
      for (int i = 0; i < g_hosts.count; ++i) {
        std::string name = std::string(g_hosts.hosts[i].name) + ":" + values.v[0];
        // Allocated with strdup because pcf_free_server_list releases each name with free.
        list->names[i] = strdup(name.c_str());
        if (list->names[i] == nullptr) {
          pcf_free_server_list(list);
          return -1;
        }
        list->count = i + 1;
      }
      return 0;
    }
  }
  // The record has room for PCF_MAX_SERVERS names; more would run past it.
  if (values.count > PCF_MAX_SERVERS) {
    PCF_ERROR(201, "TOO MANY SERVERS", "Configuration variable \"%s\" in %s specifies %d values, at most %d are kept.",
              variable, kGroup, values.count, PCF_MAX_SERVERS);
    return -1;
  }
  // All values are checked before the first one is moved, so a bad value leaves the list empty and
  // the texts with their old owner. NONE counts only as a sole value: "a:X" together with "NONE"
  // fails here.
  for (int i = 0; i < values.count; ++i)
    if (std::strchr(values.v[i], ':') == nullptr) {
      PCF_ERROR(201, "MISSING SEPARATOR", "Missing \":\" in server's name.");
      return -1;
    }
  for (int i = 0; i < values.count; ++i) {
    list->names[i] = values.v[i];  // the record takes over the texts
    // Without this the destructor of values would free texts that the list now owns.
    values.v[i] = nullptr;
  }
  list->count = values.count;
  return 0;
}

// Finds the entry of a role that belongs to this host. When there is none the result is
// PCF_NOT_ON_THIS_HOST, and the buffer tells why: empty if the role has no servers at all,
// PCF_NOWHERE if its servers are all on other hosts.
int GetLocal(const char* variable, char* buffer, int capacity) {
  Guard guard(g_lock);
  PCF_TRACE(100, "get_local_server_from_config (\"%s\", %p, %d) called.", variable ? variable : "",
            static_cast<void*>(buffer), capacity);
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Return buffer is NULL.");
    return -1;
  }
  if (variable == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Config_name parameter is NULL");
    return -1;
  }
  const char* self = ThisHost();
  Clear(buffer, capacity);
  Values values(variable);
  if (!values.found()) {
    PCF_ERROR(201, "PARAM NOT FOUND", "Cannot find server \"%s\" in %s.", variable, kGroup);
    return -1;
  }
  if (values.count == 0 || (values.count == 1 && NoneText(values.v[0]))) return PCF_NOT_ON_THIS_HOST;
  // A bare tag applies to each host, so the name is built rather than searched: TAG=T on host "b"
  // gives "b:T".
  if (values.count == 1 && std::strchr(values.v[0], ':') == nullptr)
    return pcf_build_server_name_from_tags(self, values.v[0], buffer, capacity);
  for (int i = 0; i < values.count; ++i) {
    char host[PCF_HOST_NAME_MAX + 1];
    // The first match wins. A malformed value in front of it ends the search with -1, while one
    // behind it is not looked at.
    if (pcf_get_host_name_from_server_name(values.v[i], host, sizeof host) != 0) return -1;
    if (strcasecmp(host, self) == 0) {
      Put(buffer, capacity, values.v[i]);
      return 0;
    }
  }
  PCF_TRACE(100, "There is no local %s.", variable);
  Put(buffer, capacity, PCF_NOWHERE);
  return PCF_NOT_ON_THIS_HOST;
}

// Works backwards from a host to the variables that mention it, then rewrites that list in place
// into role names. It reads a table of its own, so neither pcf_init nor pcf_load_configuration is
// needed. On success the caller frees each text and then the array; finding nothing is also
// success, with a null array and a count of 0.
int ServerListForHost(const char* host, char*** array, int* count, bool complete) {
  Guard guard(g_lock);
  if (host == nullptr || array == nullptr || count == nullptr) {
    PCF_ERROR(201, "Not initialized",
              "pcf_get_serverlist_for_host() failed because function parameter(s) is invalid.");
    return -1;
  }
  if (!cf_is_init()) {
    PCF_ERROR(201, "Not initialized", "pcf_get_serverlist_for_host() failed because cf module isn't initialized.");
    return -1;
  }
  cf_table* table = nullptr;
  if (cf_read_entire_file(cf_SITE_DOMAIN, kGroup, &table) != 0) {
    PCF_ERROR(201, "Error reading servers.site/.base",
              "cf_read_entire_file() failed reading servers.site/.base in pcf_get_serverlist_for_host()");
    return -1;
  }
  *array = nullptr;
  *count = 0;
  if (cf_get_string_list_for_string_value_from_table(table, host, array, count) != 0) {
    PCF_ERROR(201, "Error getting list of values for config var",
              "cf_get_string_list_for_string_value_from_table() failed in pcf_get_serverlist_for_host() when "
              "searching for %s",
              host);
    cf_free_table(table);
    return -1;
  }
  char* domains[cf_MAX_VALUES];
  int domainCount = 0, type = 0;
  // The domain names are needed below to recognise the host lists among the variables found.
  if (cf_get_from_table(table, cf_SITE_DOMAIN, kGroup, "DOMAIN_LIST", &type, &domainCount, domains) != 0) {
    PCF_ERROR(201, "cf_get() caused failure", "pcf_get_serverlist_for_host() failed because cf_get() returned error.");
    // cf_free releases the texts only, as its use on the fixed array in Values shows, so the array
    // itself needs its own free.
    cf_free(*array, *count);
    std::free(*array);
    *array = nullptr;
    *count = 0;
    cf_free_table(table);
    return -1;
  }
  char** names = *array;
  int n = *count;
  bool anySite = false;
  // Needs a pass of its own: whether a SYS. name is dropped depends on a SITE. name anywhere in
  // the list, also further down.
  for (int i = 0; i < n; ++i) anySite = anySite || std::strstr(names[i], "SITE.") != nullptr;
  int kept = 0, result = 0;
  for (int i = 0; i < n && result == 0; ++i) {
    if (anySite && std::strstr(names[i], "SYS.") != nullptr) continue;
    auto pieces = Pieces(names[i], '.');
    std::string copy = Cut(names[i], 40);
    if (pieces.empty()) {
      PCF_ERROR(201, "strtok() caused failure",
                "pcf_get_serverlist_for_host() failed because strtok() when called with %s and %s", copy.c_str(),
                ".");
      // Leaves the loop instead of returning, so that the names, the domains and the table are
      // still released below.
      result = -1;
      break;
    }
    if (pieces.size() < 2) {
      PCF_ERROR(201, "strtok() caused failure",
                "pcf_get_serverlist_for_host() failed because strtok() when called with NULL and %s", ".");
      result = -1;
      break;
    }
    // Being listed as a host is not a role. "SITE.D1.HOST_LIST" has "D1" as its second piece,
    // which matches a domain and is skipped.
    bool skip = strcasecmp(pieces[1].c_str(), "DOMAIN_LIST") == 0;
    for (int d = 0; d < domainCount && !skip; ++d) skip = strcasecmp(pieces[1].c_str(), domains[d]) == 0;
    if (skip) continue;
    std::string text = pieces[1];
    if (complete) {
      // The complete form keeps all text behind the first dot: "SITE.X.APP" becomes "X.APP", where
      // the short form is "X".
      size_t dot = copy.find('.');
      text = dot == std::string::npos ? copy : copy.substr(dot + 1);
    }
    // kept never runs ahead of i, so the slot being resized has already been read, and its text
    // lives on in copies. If realloc fails, the old block stays in the slot and is released with
    // the others.
    char* resized = static_cast<char*>(std::realloc(names[kept], text.size() + 1));
    if (resized == nullptr) {
      PCF_ERROR(201, "cf_get() caused failure",
                "pcf_get_serverlist_for_host() failed because of memory reallocation error.");
      result = -1;
      break;
    }
    std::memcpy(resized, text.c_str(), text.size() + 1);
    names[kept++] = resized;
  }
  if (result == 0 && kept > 0) {
    // The slots behind the kept ones still own their original texts, which the caller would not
    // see once the count shrinks.
    for (int i = kept; i < n; ++i) {
      std::free(names[i]);
      names[i] = nullptr;
    }
    *count = kept;
  } else {
    // Frees all n slots and not just the kept ones, since each of them still owns a block.
    cf_free(names, n);
    std::free(names);
    *array = nullptr;
    *count = 0;
  }
  cf_free(domains, domainCount);
  cf_free_table(table);
  return result;
}

}  // namespace

extern "C" {

// Fixes the host name and the host table for later calls. Calling it again keeps the host table
// but drops a loaded configuration, which then has to be loaded anew.
int pcf_init(void) {
  Guard guard(g_lock);
  ThisHost();
  // The order of the two tests matters: pcf_get_list_of_hosts accepts null only while g_init is
  // false and returns -1 for it afterwards.
  if (!g_init && pcf_get_list_of_hosts(nullptr) != 0) {
    PCF_ERROR(201, "INIT FAILED", "pcf init failed.");
    return -1;
  }
  if (g_table) cf_free_table(g_table);
  g_table = nullptr;
  g_init = true;
  return 0;
}

// g_hosts keeps its old content, but with g_init false it is rebuilt before it is used again. The
// remembered host name stays as well.
void pcf_term(void) {
  Guard guard(g_lock);
  if (g_table) cf_free_table(g_table);
  g_table = nullptr;
  g_init = false;
}

int pcf_is_init(void) {
  Guard guard(g_lock);
  return g_init ? 1 : 0;
}

// A second call warns and returns 0 without reading, so changed settings need pcf_term or pcf_init
// first.
int pcf_load_configuration(void) {
  Guard guard(g_lock);
  if (g_table) {
    tr_warning("pcf", __LINE__, 101, "pcf configuration already loaded!  Will not load again.");
    return 0;
  }
  if (cf_read_entire_file(cf_SITE_DOMAIN, kGroup, &g_table) != 0) {
    PCF_ERROR(201, "INIT FAILED", "pcf init failed reading cf configuration into table.");
    return -1;
  }
  return 0;
}

// Copies the stored table after pcf_init. Before that it reads the settings and stores the result
// in g_hosts, which is how pcf_init gets its table and why null is allowed there.
int pcf_get_list_of_hosts(pcf_host_table* table) {
  Guard guard(g_lock);
  if (g_init) {
    if (table == nullptr) return -1;
    *table = g_hosts;
    return 0;
  }
  // Built in scratch memory, so a build that fails halfway changes neither g_hosts nor the
  // caller's table.
  auto* built = static_cast<pcf_host_table*>(std::calloc(1, sizeof(pcf_host_table)));
  if (built == nullptr) return -1;
  int r = BuildHostTable(*built);
  if (r == 0) {
    g_hosts = *built;
    if (table) *table = *built;
  }
  std::free(built);
  return r;
}

void pcf_print_host_list(const pcf_host_table* table) {
  if (table == nullptr) {
    PCF_ERROR(201, "EMPTY LIST", "Host list is NULL");
    return;
  }
  std::fprintf(stderr, "List of Grevo Hosts (%d):\n", table->count);
  // The heading shows the count as given, while the loop stays within the array even if the count
  // is negative or too large.
  int n = table->count < 0 ? 0 : table->count > PCF_MAX_HOSTS ? PCF_MAX_HOSTS : table->count;
  for (int i = 0; i < n; ++i) {
    // The extra zero byte ends a name that fills its whole field.
    char name[sizeof table->hosts[i].name + 1] = {};
    std::memcpy(name, table->hosts[i].name, sizeof table->hosts[i].name);
    std::fprintf(stderr, "Host[%d].name=`%s`  Domain=%d\n", i, name, table->hosts[i].domain);
  }
  std::fflush(stderr);
}

// Returns 0 for an unknown host and also before pcf_init; only the log tells the two apart.
int pcf_is_host_configured(const char* host) {
  Guard guard(g_lock);
  if (!g_init) {
    PCF_ERROR(201, "NOT INIT", "pcf not initialized yet.");
    return 0;
  }
  if (host == nullptr) return 0;
  for (int i = 0; i < g_hosts.count; ++i)
    if (strcasecmp(g_hosts.hosts[i].name, host) == 0) return 1;
  return 0;
}

// Turns each pair of function and variable into a thin wrapper, such as pcf_get_study_server for
// STUDY_SERVER. Checks and results are those of GetGlobal; the two macros below do the same for
// GetLocal and GetList.
#define PCF_DEFINE_GLOBAL(fn, var) \
  int fn(char* buffer, int capacity) { return GetGlobal(var, buffer, capacity); }
#define PCF_DEFINE_LOCAL(fn, var) \
  int fn(char* buffer, int capacity) { return GetLocal(var, buffer, capacity); }
#define PCF_DEFINE_LIST(fn, var) \
  int fn(pcf_server_list* list) { return GetList(var, list); }
PCF_GLOBAL_GETTERS(PCF_DEFINE_GLOBAL)
PCF_LOCAL_GETTERS(PCF_DEFINE_LOCAL)
PCF_LIST_GETTERS(PCF_DEFINE_LIST)

int pcf_get_local_server_for_variable(const char* variable, char* buffer, int capacity) {
  return GetLocal(variable, buffer, capacity);
}

int pcf_get_list_of_servers_for_variable(const char* variable, pcf_server_list* list) {
  return GetList(variable, list);
}

int pcf_get_number_of_servers_from_list(const pcf_server_list* list) { return list ? list->count : 0; }

int pcf_get_server_name_from_list(const pcf_server_list* list, int index, char* buffer, int capacity) {
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Return buffer is NULL.");
    return -1;
  }
  Clear(buffer, capacity);
  if (list == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Server list is NULL");
    return -1;
  }
  // The index must fit both the count and the array, so a record with a wrong count is not read
  // past its end.
  if (index < 0 || index >= list->count || index >= PCF_MAX_SERVERS || list->names[index] == nullptr) {
    PCF_ERROR(201, "INVALID INDEX", "Invalid index.");
    return -1;
  }
  Put(buffer, capacity, list->names[index]);
  return 0;
}

// Returns the first entry whose host part equals the given host, ignoring case. A malformed entry
// met before the match gives -1.
int pcf_get_server_name_from_list_for_host(const pcf_server_list* list, const char* host, char* buffer,
                                           int capacity) {
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Return server_name is NULL.");
    return -1;
  }
  Clear(buffer, capacity);
  if (list == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Server list is NULL");
    return -1;
  }
  if (host == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Host name is NULL");
    return -1;
  }
  int n = list->count > PCF_MAX_SERVERS ? PCF_MAX_SERVERS : list->count;
  for (int i = 0; i < n; ++i) {
    // Pieces keeps at most 40 bytes of a name, so a host part always fits here uncut.
    char part[64];
    if (pcf_get_host_name_from_server_name(list->names[i], part, sizeof part) != 0) return -1;
    if (strcasecmp(part, host) == 0) {
      Put(buffer, capacity, list->names[i]);
      return 0;
    }
  }
  tr_warning("pcf", __LINE__, 100, "The host '%s' does not appear in this list", host);
  return PCF_NOT_ON_THIS_HOST;
}

// Goes through all slots whatever the count says, and nulls them so that a second call does
// nothing. The slots must therefore hold null or owned pointers; a record that GetList left
// untouched has to be zeroed by its owner first.
void pcf_free_server_list(pcf_server_list* list) {
  if (list == nullptr) return;
  for (auto& name : list->names) {
    std::free(name);
    name = nullptr;
  }
  list->count = 0;
}

int pcf_get_host_name_from_server_name(const char* server_name, char* buffer, int capacity) {
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Return buffer is NULL.");
    return -1;
  }
  Clear(buffer, capacity);
  if (!IsValidServerName(server_name)) return -1;
  // The check above has split the name the same way and found two pieces, so index 0 exists here
  // and index 1 in the tag getter below.
  Put(buffer, capacity, Pieces(server_name, ':')[0].c_str());
  return 0;
}

// Takes the second non-empty piece and ignores the rest: "a:b:c" and "a::b" both give "b".
int pcf_get_process_tag_from_server_name(const char* server_name, char* buffer, int capacity) {
  if (buffer == nullptr) return -1;
  Clear(buffer, capacity);
  if (!IsValidServerName(server_name)) return -1;
  Put(buffer, capacity, Pieces(server_name, ':')[1].c_str());
  return 0;
}

// Joins the parts without looking for ':' inside them. A result too long for the buffer is cut and
// still returns 0.
int pcf_build_server_name_from_tags(const char* host, const char* tag, char* buffer, int capacity) {
  if (buffer == nullptr) return -1;
  Clear(buffer, capacity);
  if (host == nullptr || *host == 0 || tag == nullptr || *tag == 0) return -1;
  Put(buffer, capacity, (std::string(host) + ":" + tag).c_str());
  return 0;
}

int pcf_get_exec_path_from_app_name(const char* app_name, char* buffer, int capacity) {
  if (buffer == nullptr) {
    PCF_ERROR(201, "NULL pointer", "Invalid parameter.  Exec_path is NULL.");
    return -1;
  }
  Clear(buffer, capacity);
  // The program "TOOL" is looked up as "TOOL.APP". A null name becomes ".APP" and goes through the
  // same lookup.
  std::string variable = Cut(app_name ? app_name : "", 36) + ".APP";
  std::string path;
  {
    // The inner block copies the text into path before values frees it, and gives up the lock
    // before the result is checked and copied.
    Guard guard(g_lock);
    Values values(variable.c_str());
    // A variable without values yields an empty path and still counts as found.
    if (values.found()) path = values.count > 0 ? values.v[0] : "";
    if (!values.found()) {
      PCF_ERROR(201, "PARAM NOT FOUND", "Cannot find parameter \"%s\" in %s.", variable.c_str(), kGroup);
      return -1;
    }
  }
  // A cut path would name another file.
  if (capacity <= 0 || path.size() >= static_cast<size_t>(capacity)) {
    PCF_ERROR(201, "BUFFER TOO SMALL", "Exec path of \"%s\" does not fit in %d bytes.", variable.c_str(), capacity);
    return -1;
  }
  // Copies the terminator too, which fits because the length is below the capacity: "/opt/tool"
  // has 9 characters and needs 10 bytes.
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  PCF_TRACE(100, "ApplicationName = \"%s\"  ExecPath = \"%s\"", variable.c_str(), path.c_str());
  return 0;
}

// Needs both pcf_init and pcf_load_configuration. Errors return 0 as well, so a caller cannot tell
// them from a server that is not configured.
int pcf_should_server_run(const char* host, const char* tag) {
  Guard guard(g_lock);
  if (!g_init || g_table == nullptr) {
    PCF_ERROR(201, "Module not initialized",
              "Call to pcf_should_server_run() but pcf module hasn't been initialized, or configuration not loaded "
              "into memory.");
    return 0;
  }
  if (host == nullptr || *host == 0 || tag == nullptr || *tag == 0) {
    PCF_ERROR(201, "NULL Parameter", "Call to pcf_should_server_run() with NULL or EOS parameter");
    return 0;
  }
  // The full "host:tag" is tried first, and the bare tag only if that is not found.
  std::string name = Cut((std::string(host) + ":" + tag).c_str(), 8192);
  PCF_TRACE(100, "Searching for %s in servers.site...", name.c_str());
  char found = 0, variable[50];
  if (cf_find_string_value_in_table(g_table, name.c_str(), &found, variable, sizeof variable) != 0) {
    PCF_ERROR(200, "Cannot read CF", "Error doing reverse cf lookup in pcf_should_server_run()");
    return 0;
  }
  if (!found) {
    PCF_TRACE(100, "%s not configured in servers.site.  Searching for %s...", name.c_str(), tag);
    // A bare tag stands for each host, so a hit here is enough; the host is not compared with the
    // host table.
    if (cf_find_string_value_in_table(g_table, tag, &found, variable, sizeof variable) != 0) {
      PCF_ERROR(200, "Cannot read CF", "Error doing reverse lookup in pcf_should_server_run()");
      return 0;
    }
    if (!found) {
      PCF_TRACE(102, "Server %s not configured to run", name.c_str());
      return 0;
    }
  }
  PCF_TRACE(100, "Server %s should be running", name.c_str());
  return 1;
}

int pcf_get_serverlist_for_host(const char* host, char*** array, int* count) {
  return ServerListForHost(host, array, count, false);
}

int pcf_get_complete_serverlist_for_host(const char* host, char*** array, int* count) {
  return ServerListForHost(host, array, count, true);
}

// Null makes ThisHost ask the system again on its next use.
void pcf_set_this_host_for_testing(const char* host) {
  Guard guard(g_lock);
  g_thisHostKnown = host != nullptr;
  zekstr_cpy(g_thisHost, host ? host : "", PCF_HOST_NAME_MAX);
}

void pcf_reset_for_testing(void) {
  Guard guard(g_lock);
  // Takes g_lock a second time in the same thread, which the recursive mutex permits. The host
  // table and host name are cleared here because pcf_term leaves them.
  pcf_term();
  g_hosts = pcf_host_table{};
  g_thisHostKnown = false;
  g_thisHost[0] = 0;
}

}  // extern "C"
