/*
 * Answers configuration questions from up to three level files of a group, loaded through cfstore
 * into a cf_table. A plain read builds a temporary table, looks the variable up from the highest
 * level down and copies the texts out; a caller may instead keep a table and ask it repeatedly.
 * Group reads and cf_set need cf_init first and answer -1 without it, whereas functions working on
 * an existing table do not test that flag. Bodies that may allocate C++ objects run inside
 * NoThrow, so C callers see a result code instead of an exception.
 */
#include <druvelle/druvelle.h>

#include "internal.h"

#include <cfstore/cfstore.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// A snapshot of one group, indexed by level. A null slot is a level that was not loaded or gave
// nothing. The shared pointers keep the parsed groups alive, so a Variable pointer from Lookup
// holds as long as the table does.
struct cf_table {
  int domain = 1;
  std::shared_ptr<const zek::cfstore::Group> levels[3];
};

namespace {

std::atomic<bool> g_init{false};

constexpr const char* kLevelPrefix[3] = {"SYS.", "SITE.", "HOST."};

// Folds ASCII letters only, so the result does not depend on the process locale; other bytes must
// match exactly.
bool LowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Kept apart from the cf_init test so that FirstOfMerged can answer before cf_init. The domain
// range also guards the indexing of the three-slot levels array.
bool ValidQuestion(int domain, const char* group, const char* variable) {
  return domain >= 0 && domain <= 2 && group != nullptr && variable != nullptr && zek::cfstore::ValidGroupName(group);
}

bool Ready(int domain, const char* group, const char* variable) {
  return g_init.load() && ValidQuestion(domain, group, variable);
}

// False when a level's file could not be read: what it holds is unknown, so no
// answer may come from the levels around it (a host's own value would silently
// give way to the site's).
[[nodiscard]] bool Fill(cf_table& t, int domain, const char* group, bool merged) {
  // Merged loading starts at level 0; otherwise just the slot of the domain itself is filled and
  // the others stay null. With domain 2, merged reads levels 0, 1 and 2, unmerged only 2.
  t.domain = domain;
  for (int level = merged ? 0 : domain; level <= domain; ++level) {
    int error = 0;
    t.levels[level] = zek::cfstore::Load(zek::cfstore::LevelPath(group, level), error);
    if (error != 0) return false;
  }
  return true;
}

// The most specific level holding the variable, up to the table's domain.
const zek::cfstore::Variable* Lookup(const cf_table& t, int domain, const char* variable) {
  // A variable that is present without values still counts as found and hides the lower levels. If
  // level 2 has it empty and level 1 has "a", the answer is the empty one.
  for (int level = domain; level >= 0; --level)
    if (t.levels[level])
      if (const auto* v = t.levels[level]->Find(variable)) return v;
  return nullptr;
}

// Turns a lookup result into the C answer: 1 for null, 0 with new strings otherwise. A variable
// without values succeeds with count 0, and then values may be null. The array's capacity is not
// passed in, so the caller must provide room for as many as cf_MAX_VALUES pointers.
int Copy(const zek::cfstore::Variable* v, int* type, int* count, char** values) {
  if (count) *count = 0;
  if (v == nullptr) return 1;
  if (v->values.size() > cf_MAX_VALUES || (values == nullptr && !v->values.empty())) return -1;
  for (size_t i = 0; i < v->values.size(); ++i) {
    values[i] = strdup(v->values[i].c_str());
    if (values[i] == nullptr) {
      // Undoes a partial copy: if the third strdup fails, i is 2 and entries 0 and 1 are freed.
      // The count was zeroed at the start, so the caller has nothing to release.
      cf_free(values, static_cast<int>(i));
      return -1;
    }
  }
  if (type) *type = cf_TYPE_STRING;
  if (count) *count = static_cast<int>(v->values.size());
  return 0;
}

int GetMerged(int domain, const char* group, const char* variable, int* type, int* count, char** values) {
  if (count) *count = 0;
  if (!Ready(domain, group, variable)) return -1;
  cf_table t;
  if (!Fill(t, domain, group, true)) return -1;
  // The copy has to finish while t is alive, since the variable found belongs to its groups.
  return Copy(Lookup(t, domain, variable), type, count, values);
}

// The first value of the merged view; 1 when absent or without a value. The
// set-up is the caller's to check.
int FirstOfMerged(int domain, const char* group, const char* variable, std::string& out) {
  if (!ValidQuestion(domain, group, variable)) return -1;
  cf_table t;
  if (!Fill(t, domain, group, true)) return -1;
  const auto* v = Lookup(t, domain, variable);
  // Unlike Copy, an empty variable counts as absent here, which lets cf_get_string fall back to
  // its default.
  if (v == nullptr || v->values.empty()) return 1;
  if (v->values.size() > cf_MAX_VALUES) return -1;
  out = v->values.front();
  return 0;
}

// The same for the set-up configuration's own readers.
int FirstValue(int domain, const char* group, const char* variable, std::string& out) {
  return g_init.load() ? FirstOfMerged(domain, group, variable, out) : -1;
}

// The configuration's C functions answer -1 for memory that cannot be had:
// no exception may leave them.
template <class F>
int NoThrow(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

}  // namespace

// Works without cf_init, because it goes past FirstValue and its flag test straight to the merged
// lookup.
int zek::druvelle::detail::FirstConfigValue(int domain, const char* group, const char* variable,
                                            std::string& out) noexcept {
  return NoThrow([&] { return FirstOfMerged(domain, group, variable, out); });
}

extern "C" int cf_init(void) {
  g_init.store(true);
  return 0;
}
// Clears the flag and frees nothing; tables already read stay usable until cf_free_table.
extern "C" void cf_term(void) { g_init.store(false); }
extern "C" int cf_is_init(void) { return g_init.load() ? 1 : 0; }

extern "C" int cf_get(int domain, const char* group, const char* variable, int* type, int* count, char** values) {
  return NoThrow([&] {
    return GetMerged(domain, group, variable, type, count, values);
  });
}

// Releases the strings but not the array holding them. Entries are set to null, so repeating the
// call frees null pointers, which does nothing.
extern "C" int cf_free(char** values, int count) {
  if (values == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    std::free(values[i]);
    values[i] = nullptr;
  }
  return 0;
}

extern "C" int cf_get_simple(int domain, const char* group, const char* variable, int* type, void* value, int kind,
                             int) {
  return NoThrow([&] {
    if (value == nullptr || (kind != cf_TYPE_INTEGER && kind != cf_TYPE_YESNO)) return -1;
    std::string text;
    int r = FirstValue(domain, group, variable, text);
    if (r != 0) return r;
    int32_t result = 0;
    if (kind == cf_TYPE_INTEGER) {
      if (!tk_is_int(text.c_str())) return -1;
      char* end = nullptr;
      long long n = std::strtoll(text.c_str(), &end, 10);
      // strtoll saturates at the 64-bit limits, so digits too long even for it also fail this
      // test. "2147483647" passes and "2147483648" gives -1.
      if (n < INT32_MIN || n > INT32_MAX) return -1;
      result = static_cast<int32_t>(n);
    } else {
      static constexpr const char* yes[] = {"YES", "Y", "TRUE", "ON", "1"};
      static constexpr const char* no[] = {"NO", "N", "FALSE", "OFF", "0"};
      bool known = false;
      for (const char* y : yes)
        if (LowerEq(text, y)) result = 1, known = true;
      for (const char* n : no)
        if (LowerEq(text, n)) result = 0, known = true;
      if (!known) return -1;
    }
    // Reached only after a successful conversion, so a miss or bad text leaves the caller's value
    // alone. Both kinds write four bytes.
    std::memcpy(value, &result, sizeof result);
    if (type) *type = kind;
    return 0;
  });
}

extern "C" int cf_get_string(int domain, const char* group, const char* variable, int* type, char* buffer, int size,
                             const char* default_value) {
  return NoThrow([&] {
    if (buffer == nullptr || size <= 0) return -1;
    buffer[0] = 0;
    std::string text;
    int r = FirstValue(domain, group, variable, text);
    if (r == 1 && default_value) text = default_value;
    // The terminator needs a byte too: with size 8, seven characters fit and eight give -1 with
    // the buffer left empty. The default text is held to the same limit.
    if (r < 0 || text.size() >= static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (type && r == 0) *type = cf_TYPE_STRING;
    // Still 1 when the default was used, so callers can tell it from a configured value; without a
    // default the buffer is empty.
    return r;
  });
}

extern "C" int cf_read_entire_file(int domain, const char* group, cf_table** table) {
  return NoThrow([&] {
    if (table == nullptr) return -1;
    *table = nullptr;
    // The empty variable name merely satisfies the null check, as no single variable is asked for
    // here.
    if (!Ready(domain, group, "")) return -1;
    std::unique_ptr<cf_table> t(new (std::nothrow) cf_table);
    if (!t) return -1;
    if (!Fill(*t, domain, group, true)) return -1;
    bool any = false;
    for (int level = 0; level <= domain; ++level) any = any || t->levels[level] != nullptr;
    // A group with no file at any level up to the domain is an error here, whereas cf_get reports
    // a variable of such a group as not found (1).
    if (!any) return -1;
    *table = t.release();
    return 0;
  });
}

extern "C" void cf_free_table(cf_table* table) { delete table; }

extern "C" int cf_get_from_table(const cf_table* table, int domain, const char* group, const char* variable,
                                 int* type, int* count, char** values) {
  return NoThrow([&] {
    (void)group;
    if (count) *count = 0;
    if (table == nullptr || variable == nullptr || domain < 0 || domain > 2) return -1;
    // The domain is capped at the one the table was read for, since higher slots were never
    // filled. Asking a domain 1 table at domain 2 answers as domain 1; a lower domain leaves out
    // the more specific levels.
    return Copy(Lookup(*table, domain < table->domain ? domain : table->domain, variable), type, count, values);
  });
}

// Scans from the table's highest level down and stops at the first match. Levels are not merged,
// so a value hidden by a higher level can still be found. The result is 0 with or without a match;
// found tells them apart.
extern "C" int cf_find_string_value_in_table(const cf_table* table, const char* text, char* found, char* name,
                                             int size) {
  return NoThrow([&] {
    if (found) *found = 0;
    if (name && size > 0) name[0] = 0;
    if (table == nullptr || text == nullptr || found == nullptr) return -1;
    for (int level = table->domain; level >= 0; --level) {
      if (!table->levels[level]) continue;
      for (const auto& v : table->levels[level]->vars)
        for (const auto& value : v.values)
          if (LowerEq(value, text)) {
            *found = 1;
            if (name && size > 0) zekstr_cpy(name, v.name.c_str(), size - 1);
            return 0;
          }
    }
    return 0;
  });
}

extern "C" int cf_get_string_list_for_string_value_from_table(const cf_table* table, const char* text,
                                                              char*** array, int* count) {
  return NoThrow([&] {
    if (array) *array = nullptr;
    if (count) *count = 0;
    if (table == nullptr || text == nullptr || array == nullptr || count == nullptr) return -1;
    std::vector<std::string> names;
    for (int level = table->domain; level >= 0; --level) {
      if (!table->levels[level]) continue;
      for (const auto& v : table->levels[level]->vars)
        for (const auto& value : v.values) {
          std::string_view host(value);
          // Without a colon, find gives npos and substr keeps the whole value. "alpha:2" yields
          // "alpha", so the text "alpha" matches it, and so does "alpha:2" itself.
          host = host.substr(0, host.find(':'));
          if (LowerEq(value, text) || LowerEq(host, text)) {
            names.push_back(kLevelPrefix[level] + v.name);
            // One matching value is enough, so a variable is listed once per level; the same name
            // at two levels appears twice under different prefixes.
            break;
          }
        }
    }
    if (names.empty()) return 0;
    char** out = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
    if (out == nullptr) return -1;
    for (size_t i = 0; i < names.size(); ++i) {
      out[i] = strdup(names[i].c_str());
      if (out[i] == nullptr) {
        cf_free(out, static_cast<int>(i));
        std::free(out);
        return -1;
      }
    }
    *array = out;
    *count = static_cast<int>(names.size());
    return 0;
  });
}

extern "C" int cf_get_from_domain(int domain, const char* group, const char* variable, int* type, int* count,
                                  char** values) {
  return NoThrow([&] {
    if (count) *count = 0;
    if (!Ready(domain, group, variable)) return -1;
    cf_table t;
    if (!Fill(t, domain, group, false)) return -1;
    // Looks in the one loaded level directly, so a variable set just at another level gives 1.
    return Copy(t.levels[domain] ? t.levels[domain]->Find(variable) : nullptr, type, count, values);
  });
}

extern "C" int cf_set(int domain, const char* group, const char* variable, int mode, int count, char** values) {
  return NoThrow([&] {
    (void)mode;
    if (!Ready(domain, group, variable) || count < 0 || count > cf_MAX_VALUES || (count > 0 && values == nullptr))
      return -1;
    // The texts are gathered before anything is written, so a null entry rejects the call with the
    // file unchanged. A count of 0 passes an empty list on.
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
      if (values[i] == nullptr) return -1;
      texts.emplace_back(values[i]);
    }
    return zek::cfstore::Set(zek::cfstore::LevelPath(group, domain), variable, texts) == 0 ? 0 : -1;
  });
}

namespace zek::druvelle::detail {
// Forgets the cached parses as well as the flag, so a later read does not answer from an earlier
// test's files.
void ResetConfig() {
  g_init.store(false);
  zek::cfstore::ResetCacheForTesting();
}
}  // namespace zek::druvelle::detail
