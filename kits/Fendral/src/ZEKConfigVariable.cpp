// Configuration variables over the common kit's configuration levels.
#include <Fendral/ZEKConfigVariable.h>
#include <cfstore/cfstore.h>
#include <druvelle/druvelle.h>
#include <pdo/runloop.h>
#include <win32/text.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

using namespace zek::pdo;

#include "trace.h"

namespace zek::fendral {

namespace {

// Keeps one shared variable per group and name, with a value for each configuration level: read
// from the store when the variable is made, changed in memory and written back on save.
// ConfigVariableClass holds the cache, the defaults and the list of edited variables under one
// recursive lock. variableWithName finds or makes a variable, whose constructor walks down the
// levels for a saved value; setValueToDomain updates the edited list and posts the change. The
// process-terminating notification saves the variables on that list. revertValues_ is the saved
// baseline against which edits are judged.
bool IsLevel(int32_t level) { return level >= 0 && level < ZEKConfigVariable::kLevels; }
int CfDomain(int32_t level) { return level == 0 ? 0 : level == 1 ? 1 : 2; }
bool SameOrEqual(const Id& a, const Id& b) { return a == b || (a && b && a->isEqual(*b)); }

// Letter case ignored, ASCII.
bool Is(const char* text, const char* word) { return zekstr_icmp(text, word) == 0; }

// A value text as an object: nil, an integer, a single-precision number, 1 or 0
// for yes/no words, else a string.
Id ObjectForCString(const char* text) {
  // The order of the tests decides the type: integers before floats, numbers before words. NONE in
  // any letter case stands for nil, and YES becomes the integer 1, not a Bool number.
  if (text == nullptr || *text == 0 || Is(text, "NONE")) return nullptr;
  if (tk_is_int(text)) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one. The sign then chooses the limit: 3000000000 becomes 2147483647.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) v = v < 0 ? INT32_MIN : INT32_MAX;
    return Number::make(static_cast<int64_t>(v));
  }
  if (tk_is_float(text)) return Number::makeDouble(static_cast<double>(std::strtof(text, nullptr)));
  if (Is(text, "YES") || Is(text, "TRUE")) return Number::make(int64_t{1});
  if (Is(text, "NO") || Is(text, "FALSE")) return Number::make(int64_t{0});
  return Str(text);
}

// The leading number of a text, as texts answer intValue and floatValue.
int32_t TextInt(const std::string& s) {
  // strtoll stops at the first character that does not fit: 12abc gives 12 and abc gives 0.
  // Overflow saturates there and is then clamped to 32 bits.
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// A number's integer value held to 32 bits as a text's is: large values and
// infinities clamp (a cast would be undefined), NaN gives 0.
int32_t NumberInt(const Number& n) {
  if (n.kind() != Number::Kind::Float)
    return static_cast<int32_t>(std::clamp<int64_t>(n.intValue(), INT32_MIN, INT32_MAX));
  double d = n.doubleValue();
  if (std::isnan(d)) return 0;
  // Both limits are exact as doubles, so the cast after the clamp is defined; it cuts the
  // fraction, 2.9 giving 2.
  return static_cast<int32_t>(std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}
// Looks at the first character after white space: Y or T in either case means yes. Otherwise the
// leading number decides, so 2 is yes while 0 and "on" are no.
bool TextBool(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && std::strchr("YyTt", s[i]) != nullptr) return true;
  return TextInt(s.substr(i)) != 0;
}

// Values as the texts saved: strings as they are, yes/no numbers "YES" and
// "NO", anything else its description.
StringPtr StringFromObject(const Id& v) {
  if (!v) return nullptr;
  if (auto s = As<String>(v)) return s;
  if (auto n = As<Number>(v)) {
    if (n->kind() == Number::Kind::Bool) return Str(n->boolValue() ? "YES" : "NO");
    double d = n->doubleValue();
    // Holds when the double can be a float without loss. 0.1 read as a float is about
    // 0.10000000149 as a double; printing the float gives 0.1 again. A double that needs more
    // precision takes the description below.
    if (n->kind() == Number::Kind::Float && static_cast<double>(static_cast<float>(d)) == d) {
      // Single-precision values read from a file print as they were written.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d));
      return Str(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    return String::make(n->description());
  }
  return String::make(v->description());
}

}  // namespace

// Texts as hash keys by their own (kept) hash.
struct TextHash {
  size_t operator()(const StringPtr& s) const { return s->hash(); }
};
struct TextEq {
  // Compares contents, so two string instances with one text find the same entry. Keys must not be
  // nil, which variableWithName rules out before it touches the map.
  bool operator()(const StringPtr& a, const StringPtr& b) const { return a->text() == b->text(); }
};
template <class V>
using TextMap = std::unordered_map<StringPtr, V, TextHash, TextEq>;

// Process-wide state of the class.
struct ConfigVariableClass {
  // Group first, then name. Holds the variables strongly, so an entry lasts until resetForTesting
  // drops the state.
  TextMap<TextMap<ZEKConfigVariablePtr>> cache;
  StringPtr defaultGroup;
  int32_t defaultReadDomain = 2;
  int32_t defaultWriteDomain = 2;
  // Variables with an unsaved edit, each once, in the order they joined the list.
  std::vector<ZEKConfigVariablePtr> edited;
  // Observes the termination notification (the centre holds observers weakly).
  Id observer = std::make_shared<Object>();

  ConfigVariableClass() {
    if (!cf_is_init()) cf_init();
    NotificationCenter::defaultCenter().addObserver(
        observer, [](const std::shared_ptr<Notification>&) { ZEKConfigVariable::terminationNotification(); },
        Str(ZEKProcessTerminatingNotificationName));
  }
  ~ConfigVariableClass() { NotificationCenter::defaultCenter().removeObserver(observer.get()); }

  // One lock for the class's state and its making: threads may look
  // variables up at once. Recursive, as a variable made under it reads the
  // class's defaults.
  static std::recursive_mutex& mu() {
    static auto* m = new std::recursive_mutex;  // lives for the process
    return *m;
  }
  // Lives for the process: at exit the notification centre it observes may
  // already be gone, and its destructor would reach into it.
  static std::unique_ptr<ConfigVariableClass>& slot() {
    static auto* the = new std::unique_ptr<ConfigVariableClass>;
    return *the;
  }
  // With mu() held.
  static ConfigVariableClass& get() {
    auto& s = slot();
    if (!s) s = std::make_unique<ConfigVariableClass>();
    return *s;
  }

  void noteEdited(const ZEKConfigVariablePtr& v) {
    if (std::find(edited.begin(), edited.end(), v) == edited.end()) edited.push_back(v);
  }
  void noteNotEdited(const ZEKConfigVariable* v) {
    auto it = std::find_if(edited.begin(), edited.end(), [&](const ZEKConfigVariablePtr& e) { return e.get() == v; });
    if (it != edited.end()) edited.erase(it);
  }
};

// ---- Class settings ----

using ClassLock = std::lock_guard<std::recursive_mutex>;

void ZEKConfigVariable::setDefaultGroup(const StringPtr& group) {
  ClassLock lock(ConfigVariableClass::mu());
  ConfigVariableClass::get().defaultGroup = group;
}
StringPtr ZEKConfigVariable::defaultGroup() {
  ClassLock lock(ConfigVariableClass::mu());
  return ConfigVariableClass::get().defaultGroup;
}
void ZEKConfigVariable::setDefaultReadDomain(int32_t level) {
  ClassLock lock(ConfigVariableClass::mu());
  // A level out of range is ignored and the old default stays; variables already made keep the
  // level they copied.
  if (IsLevel(level)) ConfigVariableClass::get().defaultReadDomain = level;
}
int32_t ZEKConfigVariable::defaultReadDomain() {
  ClassLock lock(ConfigVariableClass::mu());
  return ConfigVariableClass::get().defaultReadDomain;
}
void ZEKConfigVariable::setDefaultWriteDomain(int32_t level) {
  ClassLock lock(ConfigVariableClass::mu());
  if (IsLevel(level)) ConfigVariableClass::get().defaultWriteDomain = level;
}
int32_t ZEKConfigVariable::defaultWriteDomain() {
  ClassLock lock(ConfigVariableClass::mu());
  return ConfigVariableClass::get().defaultWriteDomain;
}

// Discards the cache, the defaults and the list of unsaved edits. A variable still held by a
// caller lives on, but the next lookup makes another one for the same name.
void ZEKConfigVariable::resetForTesting() {
  ClassLock lock(ConfigVariableClass::mu());
  ConfigVariableClass::slot().reset();
  ConfigVariableClass::get();
}

// ---- Look-ups ----

namespace {
// Whether this thread's last lookup that made a variable met a level's file
// that failed to read (told from a lookup refused for want of a group).
thread_local bool t_lookupFailedToRead = false;
}  // namespace

// defaultValue counts just for the call that makes the variable; a later lookup finds the cached
// one and ignores it.
ZEKConfigVariablePtr ZEKConfigVariable::variableWithName(const StringPtr& name, const StringPtr& group,
                                                         const Id& defaultValue) {
  ClassLock lock(ConfigVariableClass::mu());  // one variable per name, however many threads ask
  t_lookupFailedToRead = false;
  auto& cls = ConfigVariableClass::get();
  const StringPtr g = group ? group : cls.defaultGroup;
  if (!g) {
    FWARN(201, "No default group configured.");
    return nullptr;
  }
  if (!name) return nullptr;
  // The reference stays valid while the variable is made, since the constructor reads the defaults
  // and does not touch the cache.
  auto& names = cls.cache[g];
  auto it = names.find(name);
  if (it != names.end()) return it->second;
  auto made = std::make_shared<ZEKConfigVariable>(name, g, defaultValue);
  t_lookupFailedToRead = made->readFailed_;
  // A variable that failed to read is not cached, so the next lookup reads again.
  if (made->readFailed_) {
    FWARN(101, "Unable to read configuration variable %s of group %s.", name->utf8().c_str(), g->utf8().c_str());
    return nullptr;
  }
  names.emplace(name, made);
  return made;
}

namespace {
// Components of a path: a leading "/" is one, empty pieces are skipped.
std::vector<std::u16string> PathComponents(const std::u16string& path) {
  std::vector<std::u16string> out;
  if (!path.empty() && path[0] == u'/') out.push_back(u"/");
  size_t at = 0;
  // When no slash is left, end is the size and at becomes size + 1, which stops the loop. /a//b
  // gives three parts: /, a and b.
  while (at <= path.size()) {
    size_t end = path.find(u'/', at);
    if (end == std::u16string::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
std::u16string PathWithComponents(const std::vector<Id>& parts) {
  std::u16string out;
  for (auto& p : parts) {
    std::u16string piece = p ? p->description() : std::u16string();
    if (!out.empty() && out.back() != u'/') out += u'/';
    out += piece;
  }
  return out;
}
}  // namespace

// Tries the most specific group first, then recurses with the last part removed: A, B, C looks in
// A/B/C, then A/B, then A. The first group with a saved value supplies the default of the longer
// ones; without one, defaultValue comes through from the single-part call.
ZEKConfigVariablePtr ZEKConfigVariable::variableWithNameGroupHierarchy(const StringPtr& name,
                                                                       const ArrayPtr& hierarchy,
                                                                       const Id& defaultValue) {
  if (!hierarchy || hierarchy->count() == 0) {
    FERROR(201, "SOFTWARE FAULT", "Fendral",
           "Nil or empty group hierarchy passed to variableWithName:groupHierarchy:defaultValue");
    return nullptr;
  }
  if (hierarchy->count() == 1) return variableWithName(name, As<String>(hierarchy->at(0)), defaultValue);
  // Made with a nil default, as the real one is known only after the shorter groups have been
  // asked.
  auto full = variableWithName(name, String::make(PathWithComponents(hierarchy->items())), nullptr);
  if (!full || full->isValuePresent()) return full;
  std::vector<Id> shorter(hierarchy->items().begin(), hierarchy->items().end() - 1);
  auto general = variableWithNameGroupHierarchy(name, Array::make(std::move(shorter)), defaultValue);
  // The shorter hierarchy could not be read: its value is unknown, and the
  // caller's default is not it (the next lookup tries again).
  if (!general && t_lookupFailedToRead) return nullptr;
  // Takes the general variable's value as it is now; a later change to it arrives with the next
  // hierarchy lookup.
  full->setPostInitDefaultValue(general ? general->value() : defaultValue);
  return full;
}

void ZEKConfigVariable::terminationNotification() {
  FTRACE(100, "terminate method get called in ZEKConfigVariable.");
  // A snapshot: a successful save takes the variable off the list.
  std::vector<ZEKConfigVariablePtr> snapshot;
  {
    ClassLock lock(ConfigVariableClass::mu());
    snapshot = ConfigVariableClass::get().edited;
  }
  // Saves from the latest entry to the earliest, with the lock above already released.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) (*it)->save();
}

// ---- Making a variable ----

ZEKConfigVariable::ZEKConfigVariable(StringPtr name, StringPtr group, Id defaultValue)
    : name_(std::move(name)), group_(std::move(group)), default_(std::move(defaultValue)) {
  {
    ClassLock lock(ConfigVariableClass::mu());
    readDomain_ = ConfigVariableClass::get().defaultReadDomain;
    writeDomain_ = ConfigVariableClass::get().defaultWriteDomain;
  }
  // valueFromDomainFile lowers d to the level that had the value, and the value is stored there.
  // With no value d is unchanged and the default goes to the read level. A saved NONE is present
  // as nil, so the default does not replace it.
  int32_t d = readDomain_;
  Id read = valueFromDomainFile(&d, true);
  values_[static_cast<size_t>(d)] = isValuePresent_[static_cast<size_t>(d)] ? read : default_;
}

// Reads level *p and, with orLower, the levels below it until one has a value; *p then names that
// level. Nil can mean no value, a saved NONE or a failed read: isValuePresent_ and readFailed_
// tell which.
Id ZEKConfigVariable::valueFromDomainFile(int32_t* p, bool orLower) {
  if (!IsLevel(*p)) return nullptr;
  std::string group = group_->utf8(), name = name_->utf8();
  std::vector<char*> texts(cf_MAX_VALUES, nullptr);
  int count = 0;
  int rc = -1;
  auto readLevel = [&](int32_t i) {
    count = 0;
    rc = cf_get_from_domain(CfDomain(i), group.c_str(), name.c_str(), nullptr, &count, texts.data());
    // A level that failed to read is not "without a value": the walk stops
    // there rather than answer with a lower level's value. (A group no file
    // can have, as a hierarchy's joined path, or the configuration not set
    // up, is an error too, and means no value, as before.)
    if (rc < 0 && cf_is_init() && zek::cfstore::ValidGroupName(group)) {
      readFailed_ = true;
      return false;
    }
    // Set after the failure test, so a level that could not be read is not remembered as read.
    isValueRead_[static_cast<size_t>(i)] = true;
    return rc == 0 && count > 0;
  };
  auto earlier = [&](int32_t i) { return isValuePresent_[static_cast<size_t>(i)] ? revertValues_[i] : nullptr; };
  bool found = false;
  if (orLower) {
    for (int32_t i = *p; i >= 0; --i) {
      if (isValueRead_[static_cast<size_t>(i)]) return earlier(i);
      if (readLevel(i)) {
        *p = i;
        found = true;
        break;
      }
      if (readFailed_) return nullptr;
    }
  } else {
    if (isValueRead_[static_cast<size_t>(*p)]) return earlier(*p);
    found = readLevel(*p);
  }
  auto lvl = static_cast<size_t>(*p);
  if (found) {
    Id value;
    // One text stays a plain value; several become an array, from which NONE entries are left out.
    if (count == 1) {
      value = ObjectForCString(texts[0]);
    } else {
      std::vector<Id> items;
      for (int i = 0; i < count; ++i)
        if (Id o = ObjectForCString(texts[static_cast<size_t>(i)])) items.push_back(std::move(o));
      value = Array::make(std::move(items));
    }
    cf_free(texts.data(), count);
    // Kept as the baseline that isEditedInDomain compares with and revertValue answers.
    revertValues_[lvl] = value;
    isValuePresent_[lvl] = true;
    return value;
  }
  if (rc == 0 && count > 0) cf_free(texts.data(), count);
  isValuePresent_[lvl] = false;
  return revertValues_[lvl];
}

// Meant for a variable without a saved value, as the hierarchy lookup checks with isValuePresent:
// isValueSet_ marks program assignments alone, so a value read from a file would be overwritten.
// No change notification is posted.
void ZEKConfigVariable::setPostInitDefaultValue(const Id& value) {
  if (SameOrEqual(value, default_)) return;
  default_ = value;
  // Levels the program has assigned keep their value (and their edited state).
  for (int32_t i = 0; i < kLevels; ++i)
    if (!isValueSet_[static_cast<size_t>(i)]) values_[static_cast<size_t>(i)] = value;
}

// ---- Reading ----

ArrayPtr ZEKConfigVariable::groupHierarchy() const {
  std::vector<Id> parts;
  for (auto& c : PathComponents(group_->text())) parts.push_back(String::make(c));
  return Array::make(std::move(parts));
}

// Built on first use as name:group:ConfigVariableChanged and kept; setting a nil name brings the
// built one back.
StringPtr ZEKConfigVariable::notificationName() {
  if (!notificationName_)
    notificationName_ = String::make(name_->text() + u":" + group_->text() + u":ConfigVariableChanged");
  return notificationName_;
}
void ZEKConfigVariable::setNotificationName(const StringPtr& name) { notificationName_ = name; }

int32_t ZEKConfigVariable::readDomain() const {
  return readDomain_ == 0 ? defaultReadDomain() : readDomain_;
}
void ZEKConfigVariable::setReadDomain(int32_t level) {
  if (IsLevel(level)) readDomain_ = level;
}
int32_t ZEKConfigVariable::writeDomain() const {
  return writeDomain_ == 0 ? defaultWriteDomain() : writeDomain_;
}
void ZEKConfigVariable::setWriteDomain(int32_t level) {
  if (level != 0 && IsLevel(level)) writeDomain_ = level;
}

Id ZEKConfigVariable::value() const { return valueFromDomain(readDomain_, true); }

// With orLower, the nearest level at or below this one with a non-nil value wins: with 7 at level
// 0 and nil above, level 2 answers 7. Without it the level's own value is returned, nil included.
// Works from memory, without reading the store.
Id ZEKConfigVariable::valueFromDomain(int32_t level, bool orLower) const {
  if (!IsLevel(level)) return nullptr;
  if (values_[static_cast<size_t>(level)] || !orLower) return values_[static_cast<size_t>(level)];
  for (int32_t i = level - 1; i >= 0; --i)
    if (values_[static_cast<size_t>(i)]) return values_[static_cast<size_t>(i)];
  return nullptr;
}

// Does not return; the converters below end with this call and have no value to give after it.
void ZEKConfigVariable::raiseConversion(const char* what) const {
  throw Exception("NSInvalidArgumentException", "Value of configuration variable " + descriptionUtf8() +
                                                    " can not be interpreted as " + what + ".");
}

StringPtr ZEKConfigVariable::stringValueFromDomain(int32_t level, bool orLower) const {
  return StringFromObject(valueFromDomain(level, orLower));
}

// Nil gives 0, numbers and texts are clamped to 32 bits, and another kind of object, such as an
// array, raises.
int32_t ZEKConfigVariable::intValueFromDomain(int32_t level, bool orLower) const {
  Id v = valueFromDomain(level, orLower);
  if (!v) return 0;
  if (auto n = As<Number>(v)) return NumberInt(*n);
  if (auto s = As<String>(v)) return TextInt(s->utf8());
  raiseConversion("an integer");
}

float ZEKConfigVariable::floatValueFromDomain(int32_t level, bool orLower) const {
  Id v = valueFromDomain(level, orLower);
  if (!v) return 0.0f;
  if (auto n = As<Number>(v)) return static_cast<float>(n->doubleValue());
  if (auto s = As<String>(v)) return std::strtof(s->utf8().c_str(), nullptr);
  raiseConversion("a floating point number");
}

bool ZEKConfigVariable::boolValueFromDomain(int32_t level, bool orLower) const {
  Id v = valueFromDomain(level, orLower);
  if (!v) return false;
  if (auto n = As<Number>(v)) return n->boolValue();
  if (auto s = As<String>(v)) return TextBool(s->utf8());
  raiseConversion("a boolean");
}

// A single value comes back wrapped in a new array; nil stays nil rather than becoming an empty
// array.
ArrayPtr ZEKConfigVariable::arrayValueFromDomain(int32_t level, bool orLower) const {
  Id v = valueFromDomain(level, orLower);
  if (!v) return nullptr;
  if (auto a = As<Array>(v)) return a;
  return Array::make({v});
}

StringPtr ZEKConfigVariable::stringValue() const { return stringValueFromDomain(readDomain_, true); }
int32_t ZEKConfigVariable::intValue() const { return intValueFromDomain(readDomain_, true); }
float ZEKConfigVariable::floatValue() const { return floatValueFromDomain(readDomain_, true); }
bool ZEKConfigVariable::boolValue() const { return boolValueFromDomain(readDomain_, true); }
ArrayPtr ZEKConfigVariable::arrayValue() const { return arrayValueFromDomain(readDomain_, true); }

Id ZEKConfigVariable::revertValue() const {
  return IsLevel(writeDomain_) ? revertValues_[static_cast<size_t>(writeDomain_)] : nullptr;
}

bool ZEKConfigVariable::isEdited() const { return isEditedInDomain(readDomain_); }

// Needs three things: the level was assigned since its last save, and its value differs both from
// the saved one and from the default.
bool ZEKConfigVariable::isEditedInDomain(int32_t level) const {
  if (!IsLevel(level)) return false;
  auto i = static_cast<size_t>(level);
  return isValueSet_[i] && !SameOrEqual(values_[i], revertValues_[i]) && !SameOrEqual(values_[i], default_);
}

bool ZEKConfigVariable::anyLevelEdited() const {
  for (int32_t i = 0; i < kLevels; ++i)
    if (isEditedInDomain(i)) return true;
  return false;
}

bool ZEKConfigVariable::isValuePresent() const {
  return std::any_of(isValuePresent_.begin(), isValuePresent_.end(), [](bool b) { return b; });
}

// ---- Assigning and saving ----

void ZEKConfigVariable::setValue(const Id& value) { setValueToDomain(value, writeDomain_); }

// An equal value returns early, without a mark or a notification. The edited list holds variables,
// not levels, so the state over all levels is taken before and after, and the list changes just
// when that overall state flips.
void ZEKConfigVariable::setValueToDomain(const Id& value, int32_t level) {
  if (!IsLevel(level)) return;
  auto i = static_cast<size_t>(level);
  if (SameOrEqual(value, values_[i])) return;
  bool wasEdited = anyLevelEdited();
  values_[i] = value;
  isValueSet_[i] = true;
  bool isEdited = anyLevelEdited();
  {
    ClassLock lock(ConfigVariableClass::mu());
    auto& cls = ConfigVariableClass::get();
    if (isEdited && !wasEdited) cls.noteEdited(std::static_pointer_cast<ZEKConfigVariable>(self()));
    if (!isEdited && wasEdited) cls.noteNotEdited(this);
  }
  // The lock taken above is already released here, so it is not held by this method while
  // observers run.
  NotificationCenter::defaultCenter().postNotificationName(notificationName(), self());
}

void ZEKConfigVariable::revert() { revertToDomain(writeDomain_); }

void ZEKConfigVariable::revertToDomain(int32_t level) {
  if (!IsLevel(level)) return;
  const Id& r = revertValues_[static_cast<size_t>(level)];
  setValue(r ? r : default_);
}

// Level 0 is not written. A failure at level 1 does not stop level 2.
void ZEKConfigVariable::save() {
  saveToDomain(1);
  saveToDomain(2);
}

// Answers YES also when there is nothing to save. On failure the fields stay as they are, so the
// level remains edited and a later save tries again.
bool ZEKConfigVariable::saveToDomain(int32_t level) {
  if (!isEditedInDomain(level)) return true;
  auto i = static_cast<size_t>(level);
  std::vector<std::string> texts;
  // A lone surrogate would be stored as U+FFFD and read back as another
  // text: such a value is not saved.
  bool exact = true;
  auto stored = [&exact](const StringPtr& s) -> std::string {
    if (!s) return "NONE";
    std::optional<std::string> utf8 = zek::Utf16ToUtf8Exact(s->text());
    exact = exact && utf8.has_value();
    return utf8.value_or("");
  };
  const Id& v = values_[i];
  if (!v) {
    texts.emplace_back("NONE");
  } else if (auto a = As<Array>(v)) {
    size_t n = a->count();
    if (n > static_cast<size_t>(kMaxSavedValues)) {
      FWARN(101, "Can only save first %d values assigned to %s configuration variable.", kMaxSavedValues,
            descriptionUtf8().c_str());
      n = static_cast<size_t>(kMaxSavedValues);
    }
    for (size_t k = 0; k < n; ++k) {
      texts.push_back(stored(StringFromObject(a->at(k))));
    }
  } else {
    // orLower is off: a lower level's value must not be written to this one.
    texts.push_back(stored(stringValueFromDomain(level, false)));
  }
  if (!exact) {
    FWARN(101, "Unable to save configuration variable %s of group %s: a value holds a lone surrogate",
          name_->utf8().c_str(), group_->utf8().c_str());
    return false;
  }
  std::vector<char*> ptrs;
  // The pointers lead into texts, which must not change or go away before cf_set returns.
  for (auto& t : texts) ptrs.push_back(t.data());
  int code = CfDomain(level);
  int rc = cf_set(code, group_->utf8().c_str(), name_->utf8().c_str(), code == 1 ? 2 : 0,
                  static_cast<int>(ptrs.size()), ptrs.data());
  if (rc != 0) {
    FWARN(101, "Unable to save configuration variable %s of group %s", name_->utf8().c_str(),
          group_->utf8().c_str());
    return false;
  }
  // The stored value becomes the new baseline and the assignment mark goes, so isEditedInDomain
  // answers NO for this level. This must come before the list is updated, because anyLevelEdited
  // reads these fields; another edited level keeps the variable on the list.
  revertValues_[i] = v;
  isValueRead_[i] = true;
  isValuePresent_[i] = true;
  isValueSet_[i] = false;
  if (!anyLevelEdited()) {
    ClassLock lock(ConfigVariableClass::mu());
    ConfigVariableClass::get().noteNotEdited(this);
  }
  return true;
}

std::u16string ZEKConfigVariable::description() const {
  return name_->text() + u" (" + group_->text() + u")";
}

}  // namespace zek::fendral
