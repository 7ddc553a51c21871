// Weekly schedules: parsing, writing and evaluation.
#include <Fendral/ZEKSchedule.h>

#include <druvelle/druvelle.h>
#include <win32/text.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace zek::pdo;
using zek::fendral::ZEKResult;
using zek::fendral::ZEKResultPtr;

namespace {

// Converts weekly schedules between the word lists kept in site configuration and a sorted list of
// components, and decides whether a given minute is covered. Reading runs from cf_get through
// parseCArray and parseTokens, which hands each finished component to addComponent. Writing runs
// the other way, from collectValues to cf_set. The schedule's own enabled and overridden flags are
// weighed before its components are asked. Where a method returns a result, null means success,
// and an error carries the lower-level result as its cause.
ZEKResultPtr ScheduleError(int line, const ZEKResultPtr& cause, const std::string& text) {
  return ZEKResult::resultWithFilename(__FILE_NAME__, line, -1, cause, "Fendral", Str("Schedule Error"), text);
}
// A macro rather than a function so that __LINE__ is the line of the failing check. It returns
// from the enclosing function or lambda, so anything owned there must be released before it.
#define FAIL(cause, ...) return ScheduleError(__LINE__, cause, ZEKResult::format(__VA_ARGS__))

// A null token matches no keyword, so the result of an exhausted cursor can be tested directly.
bool Is(const char* token, const char* keyword) { return token && zekstr_icmp(token, keyword) == 0; }

// Passing a null pointer to %s is undefined, so optional names go through here before they are
// formatted.
const char* OrNull(const char* s) { return s ? s : "NULL"; }

}  // namespace

// A cursor over borrowed tokens.
class ZEKSchedule::TokenList {
 public:
  // A negative count becomes 0; cast directly, -1 would turn into 4294967295 and next() would run
  // off the array. The array is not copied and has to outlive the cursor.
  TokenList(char** tokens, int count) : v_(tokens), n_(count > 0 ? static_cast<unsigned>(count) : 0) {}
  const char* next() { return i_ < n_ ? v_[i_++] : nullptr; }
  // The next token, also appended to `phrase` (" %s" after the first).
  const char* nextAppendTo(std::string& phrase) {
    const char* t = next();
    if (!t) return nullptr;
    if (!phrase.empty()) phrase += ' ';
    phrase += t;
    return t;
  }

 private:
  char** v_;
  unsigned n_;
  unsigned i_ = 0;
};

ZEKSchedulePtr ZEKSchedule::initWithName(const StringPtr& name) {
  auto s = std::make_shared<ZEKSchedule>();
  s->myName = name;
  return s;
}

// On failure returns null and puts the reason in *result; on success *result is null. Callers that
// pass no result pointer learn only that it failed.
ZEKSchedulePtr ZEKSchedule::scheduleWithVariable(const char* variable, const char* group, ZEKResultPtr* result) {
  tr_trace("Fendral", __LINE__, 101, "initWithVariable:\"%s\" inGroup:\"%s\" called", OrNull(variable), OrNull(group));
  auto s = initWithName(Str(ZEKResult::format("%s:%s", OrNull(group), OrNull(variable))));
  if (result) *result = nullptr;
  int type = 0, count = 0;
  std::vector<char*> values(cf_MAX_VALUES, nullptr);
  if (cf_get(cf_SITE_DOMAIN, group, variable, &type, &count, values.data()) != 0) {
    // Tracing is off only while this one result is built. The former setting is put back
    // afterwards, so a caller that had already turned it off keeps it off.
    bool was = ZEKResult::enableTraceInPlace(false);
    auto r = ZEKResult::resultWithFilename(
        __FILE_NAME__, __LINE__, -1001, nullptr, "Fendral", Str("Configuration Error"),
        ZEKResult::format("Failed to read array configuration variable \"%s\" in %s.base/site.", OrNull(variable),
                          OrNull(group)));
    ZEKResult::enableTraceInPlace(was);
    if (result) *result = r;
    return nullptr;
  }
  auto parsed = s->parseCArray(values.data(), count);
  // Freed before the outcome is tested, so that success and failure both release the strings. The
  // parser keeps numbers and formatted text, not these pointers.
  cf_free(values.data(), count);
  if (parsed) {
    auto r = ZEKResult::resultWithFilename(
        __FILE_NAME__, __LINE__, -2001, parsed, "Fendral", Str("Configuration Error"),
        ZEKResult::format("Failed to interpret schedule read from configuration variable \"%s\" in %s.base/site.",
                          OrNull(variable), OrNull(group)));
    if (result) *result = r;
    return nullptr;
  }
  // Remembered only after a successful parse; write() later uses this pair to store the schedule
  // where it came from.
  s->setVariable(variable);
  s->setGroup(group);
  tr_trace("Fendral", __LINE__, 102, "%s = %s", s->myName->utf8().c_str(), s->descriptionUtf8().c_str());
  return s;
}

// Turns "H:MM" into minutes since midnight: "8:30" gives 8 * 60 + 30 = 510. The limit of one day
// is not applied here: "25:00" gives 1500, which initWithStartDay turns down. *minute is set only
// on success.
ZEKResultPtr ZEKSchedule::interpretTimeCString(const char* text, uint32_t* minute) {
  char buf[256] = {0};
  // At most 255 characters go into a zeroed buffer of 256, so the text stays terminated. Null text
  // leaves the buffer empty and fails at the missing colon.
  if (text) std::strncpy(buf, text, 255);
  char* colon = std::strchr(buf, ':');
  if (!colon) FAIL(nullptr, "Failed to locate colon in \"%s\".", buf);
  *colon = '\0';
  const char* hours = buf;
  const char* minutes = colon + 1;
  // From here on messages quote text, because buf now ends where the colon was.
  if (!tk_is_int(hours)) FAIL(nullptr, "Hours value \"%s\" is not an integer in \"%s\".", hours, OrNull(text));
  if (!tk_is_int(minutes)) FAIL(nullptr, "Minutes value \"%s\" is not an integer in \"%s\".", minutes, OrNull(text));
  // In 64 bits and checked: a stored text that overflows must not come out as
  // a valid minute (71582788:16 is not 0:00).
  errno = 0;
  // strtoll sets errno on overflow but never clears it, so one test after both calls covers hours
  // and minutes.
  long long h = std::strtoll(hours, nullptr, 10), m = std::strtoll(minutes, nullptr, 10);
  long long total = 0;
  // The order matters: the multiplication fills total before the addition uses it. For 71582788:16
  // the sum is 4294967280 + 16 = 4294967296, one more than UINT32_MAX, and is refused.
  if (errno == ERANGE || __builtin_mul_overflow(h, 60LL, &total) || __builtin_add_overflow(total, m, &total) ||
      total < 0 || total > static_cast<long long>(UINT32_MAX))
    FAIL(nullptr, "Time value \"%s\" is out of range.", OrNull(text));
  if (minute) *minute = static_cast<uint32_t>(total);
  return nullptr;
}

ZEKResultPtr ZEKSchedule::parseCArray(char** values, int count) {
  TokenList tokens(values, count);
  return parseTokens(tokens);
}

// Each round of the loop reads one component: an optional day, then ALLDAY or a start and a stop
// time. Leading flags are taken in the same round as the first component. Components are added to
// those already held, and a failure leaves the earlier ones in place, so scheduleWithVariable
// drops the whole object on error.
ZEKResultPtr ZEKSchedule::parseTokens(TokenList& t) {
  std::string phrase;
  // "NONE": the sole token, or the last one right after the leading flags.
  auto none = [&]() -> ZEKResultPtr {
    if (const char* more = t.nextAppendTo(phrase))
      FAIL(nullptr, "Extraneous word \"%s\" appears after 'NONE' keyword.  'NONE' must appear by itself.", more);
    // Catches a list such as MON ALLDAY NONE, where NONE is the last word but a component has
    // already been read.
    if (!myComponentArray.empty())
      FAIL(nullptr, "Encountered 'NONE' keyword with prior <spec>s.  'NONE' must appear by itself.");
    return nullptr;
  };
  for (;;) {
    const char* tok = t.nextAppendTo(phrase);
    // The only place where running out of words is a normal end, since no component is half read.
    // An empty list therefore succeeds and leaves no components, as NONE does.
    if (!tok) return nullptr;
    if (Is(tok, "NONE")) return none();
    if (Is(tok, "DISABLED")) {
      bool had = !myComponentArray.empty();
      if (had)
        myComponentArray.back()->setEnabled(false);
      else
        myIsEnabled = false;
      // The following word takes the place of the flag in tok, so the checks below carry on with
      // it in the same round.
      tok = t.nextAppendTo(phrase);
      if (!tok) {
        if (had) return nullptr;
        FAIL(nullptr, "Encountered 'DISABLED' keyword.  Expecting <specList>.  Found nothing.");
      }
      if (!had && Is(tok, "NONE")) return none();
    }
    // Tested after DISABLED, so DISABLED OVERRIDDEN is accepted. In the reverse order DISABLED
    // would be read as a start time and fail for lack of a colon.
    if (Is(tok, "OVERRIDDEN")) {
      if (!myComponentArray.empty())
        FAIL(nullptr,
             "Encountered 'OVERRIDEN' keyword with prior <spec>s.  'OVERRIDDEN' must only appear as the first token "
             "in a <schedule>.");
      myIsOverridden = true;
      tok = t.nextAppendTo(phrase);
      if (!tok) FAIL(nullptr, "Encountered 'OVERRIDDEN' keyword.  Expecting <specList>.  Found nothing.");
      if (Is(tok, "NONE")) return none();
    }
    // A component without a day applies to every day, so "8:00 TO 17:00" is the same as "EVERYDAY
    // 8:00 TO 17:00".
    uint32_t day = ZEKScheduleComponent::kEveryDay;
    if (ZEKScheduleComponent::dayOfWeekFromCString(tok, &day) || Is(tok, "EVERYDAY")) {
      if (Is(tok, "EVERYDAY")) day = ZEKScheduleComponent::kEveryDay;
      tok = t.nextAppendTo(phrase);
      if (!tok) FAIL(nullptr, "Expecting <timeRange> after <day>.  Found nothing.");
    }
    // ALLDAY leaves both values at 0 and reads no times.
    uint32_t start = 0, stop = 0;
    if (!Is(tok, "ALLDAY")) {
      if (auto r = interpretTimeCString(tok, &start)) FAIL(r, "Failed to interpret \"%s\" as <startTime>.", tok);
      tok = t.nextAppendTo(phrase);
      if (!tok) FAIL(nullptr, "Expecting 'TO' after <startTime>.  Found nothing.");
      // TO may be left out: "8:00 TO 17:00" and "8:00 17:00" both give 480 and 1020.
      if (Is(tok, "TO")) {
        tok = t.nextAppendTo(phrase);
        if (!tok) FAIL(nullptr, "Expecting <stopTime> after 'TO'.  Found nothing.");
      }
      if (auto r = interpretTimeCString(tok, &stop)) FAIL(r, "Failed to interpret \"%s\" as <stopTime>.", tok);
    }
    ZEKResultPtr r;
    // Times of 24:00 and later are refused here, and the message then quotes all the words
    // gathered in phrase since the last component.
    auto c = ZEKScheduleComponent::componentWithDay(day, start, stop, &r);
    if (!c) FAIL(r, "Illegal Schedule Component \"%s\".", phrase.c_str());
    // The returned result can be ignored because addComponent fails only on null, which was just
    // ruled out.
    addComponent(c);
    phrase.clear();
  }
}

// Needs both the variable and the group, which a schedule fresh from initWithName does not have;
// such a schedule is stored with writeVariable.
ZEKResultPtr ZEKSchedule::write() {
  if (!myVariable)
    FAIL(nullptr,
         "-write method cannot be called because variable name has not been set.  This method can only be called if "
         "the initWithVariable:inGroup:givingResult: method has been called.  Used -writeVariable:inGroup: instead.");
  if (!myGroup)
    FAIL(nullptr,
         "-write method cannot be called because group name has not been set.  This method can only be called if the "
         "initWithVariable:inGroup:givingResult: method has been called.  Used -writeVariable:inGroup: instead.");
  return writeVariable(myVariable->c_str(), myGroup->c_str());
}

// Stores under the given names without remembering them, so a later write() still uses the pair
// set before.
ZEKResultPtr ZEKSchedule::writeVariable(const char* variable, const char* group) {
  tr_trace("Fendral", __LINE__, 101, "-writeVariable:\"%s\" inGroup:\"%s\" called", OrNull(variable), OrNull(group));
  if (!variable || !*variable)
    FAIL(nullptr, "%s passed for varName parameter of -writeVariable:inGroup:", variable ? "Empty String" : "NULL");
  if (!group || !*group)
    FAIL(nullptr, "%s passed for groupName parameter of -writeVariable:inGroup:", group ? "Empty String" : "NULL");
  std::vector<char*> values;
  // On failure collectValues has already freed its strings and emptied the vector, so there is
  // nothing to release.
  if (auto r = collectValues(&values)) FAIL(r, "Cannot generate values array for cf_set().");
  int count = static_cast<int>(values.size());
  int rc = cf_set(cf_SITE_DOMAIN, group, variable, cf_INST_PRIV, count, values.data());
  // The strings are freed whatever cf_set returned; rc is kept so that the error can be reported
  // afterwards.
  if (count > 0) cf_free(values.data(), count);
  if (rc != 0)
    FAIL(nullptr, "cf_set(cf_SITE_DOMAIN, group=\"%s\" varName=\"%s\", cf_INST_PRIV, count=%d, ...) failed.  rc=%d.",
         group, variable, count, rc);
  return nullptr;
}

// Produces the words in the order parseTokens reads them. Each string is a copy that the caller
// must release with cf_free.
ZEKResultPtr ZEKSchedule::collectValues(std::vector<char*>* values) const {
  tr_trace("Fendral", __LINE__, 100, "_collectValues:andCount: called");
  auto add = [&](const std::string& s) { values->push_back(zekstr_dup(s.c_str())); };
  if (!myIsEnabled)
    add("DISABLED");
  else if (myIsOverridden)
    add("OVERRIDDEN");
  // The parser rejects a flag with nothing after it, so an empty disabled schedule is written as
  // DISABLED NONE.
  if (myComponentArray.empty()) add("NONE");
  for (auto& c : myComponentArray) {
    // Five is the most one component can need: day, start, TO, stop and DISABLED. The room is
    // required even for a two-word ALLDAY component, so the limit can strike slightly early but is
    // never passed.
    if (values->size() + 5 > static_cast<size_t>(kMaxTokens)) {
      int already = static_cast<int>(values->size());
      cf_free(values->data(), already);
      values->clear();
      FAIL(nullptr, "There are %d symbols already.  Cannot add 5 more to array with maximum size of %d.", already,
           kMaxTokens);
    }
    // Reading back derives the stop day with this same function, so only a matching stop day
    // survives. MON 22:00 to TUE 6:00 passes, since 360 < 1320 implies the next day; MON 8:00 to
    // TUE 17:00 implies MON and is refused.
    if (!c->isAllDay() && c->stopDay() != ZEKScheduleComponent::stopDayOfDay(c->startDay(), c->startMinute(),
                                                                                c->stopMinute())) {
      // The text names one day: an interval ending a day later than its stop
      // time implies cannot be written without changing what it covers.
      int already = static_cast<int>(values->size());
      cf_free(values->data(), already);
      values->clear();
      FAIL(nullptr, "Schedule component \"%s\" spans more than one day and cannot be written.",
           c->descriptionUtf8().c_str());
    }
    add(ZEKScheduleComponent::prettyStringWithDayOfWeek(c->startDay()));
    if (c->isAllDay()) {
      add("ALLDAY");
    } else {
      add(c->startTimeCString());
      add("TO");
      add(c->stopTimeCString());
    }
    // Has to follow its component, since ahead of the first one it would switch off the whole
    // schedule. Written in sorted order, each component lands at the end of the list when read
    // back, which is where parseTokens applies the word.
    if (!c->isEnabled()) add("DISABLED");
  }
  return nullptr;
}

// Inserts before the first component that sorts later, or at the end if there is none, which keeps
// the list ordered by start and then stop. Equal components stay in the order they were added;
// duplicates and overlaps are accepted.
ZEKResultPtr ZEKSchedule::addComponent(const ZEKScheduleComponentPtr& c) {
  if (!c) FAIL(nullptr, "'nil' ZEKScheduleComponent can not be added to ZEKSchedule");
  auto it = std::find_if(myComponentArray.begin(), myComponentArray.end(),
                         [&](const ZEKScheduleComponentPtr& e) { return c->compareComponent(*e) == -1; });
  myComponentArray.insert(it, c);
  return nullptr;
}

// Passes on the component's own error unchanged and sets *giving only on success. Overlaps are not
// checked; componentOverlappingWith can be asked beforehand.
ZEKResultPtr ZEKSchedule::addComponentWithDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute,
                                              ZEKScheduleComponentPtr* giving) {
  tr_trace("Fendral", __LINE__, 100, "-addComponentWithDay:%u startMinute:%u stopMinute:%u called", day, startMinute,
           stopMinute);
  ZEKResultPtr r;
  auto c = ZEKScheduleComponent::componentWithDay(day, startMinute, stopMinute, &r);
  if (!c) return r;
  addComponent(c);
  if (giving) *giving = c;
  return nullptr;
}

// Matches by pointer, so another component with the same times stays. Removing one that is not in
// the list still counts as success.
ZEKResultPtr ZEKSchedule::removeComponent(const ZEKScheduleComponentPtr& c) {
  tr_trace("Fendral", __LINE__, 100, "-removeComponent:0x%lx -> %s",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c.get())), c ? c->descriptionUtf8().c_str() : "NULL");
  if (!c) FAIL(nullptr, "nil ZEKScheduleComponent passed to -removeComponent:");
  std::erase(myComponentArray, c);
  return nullptr;
}

// Returns the first match in sorted order. Disabled components count too, because
// isOverlappingWith ignores that flag.
ZEKScheduleComponentPtr ZEKSchedule::componentOverlappingWith(const ZEKScheduleComponentPtr& c) const {
  if (!c) return nullptr;
  for (auto& e : myComponentArray)
    if (c->isOverlappingWith(*e)) return e;
  return nullptr;
}

std::u16string ZEKSchedule::descriptionWithSeparator(std::u16string_view separator) const {
  if (myComponentArray.empty()) return u"NONE";
  std::u16string s;
  for (auto& c : myComponentArray) {
    if (!s.empty()) s += separator;
    s += c->description();
  }
  return myIsEnabled ? s : u"DISABLED(" + s + u")";
}

std::u16string ZEKSchedule::description() const { return descriptionWithSeparator(u", "); }

bool ZEKSchedule::includesDate(const std::shared_ptr<CalendarDate>& date) const {
  // A missing date means the present moment. The day number has to follow the component's
  // numbering, where 0 is Sunday; 17:30 becomes minute 1050.
  auto d = date ? date : CalendarDate::now();
  return includesDayOfWeek(static_cast<uint32_t>(d->dayOfWeek()),
                           static_cast<uint32_t>(d->hourOfDay() * 60 + d->minuteOfHour()));
}

bool ZEKSchedule::includesDayOfWeek(uint32_t day, uint32_t minute) const {
  // Disabled wins over overridden: a disabled schedule covers nothing, while an enabled overridden
  // one covers every minute even without components.
  if (!myIsEnabled) return false;
  if (myIsOverridden) return true;
  return std::any_of(myComponentArray.begin(), myComponentArray.end(),
                     [&](const ZEKScheduleComponentPtr& c) { return c->includesDayOfWeek(day, minute); });
}

// Leaves the components' own flags alone, so switching the schedule off and on again brings back
// the same coverage.
void ZEKSchedule::setEnabled(bool on) {
  tr_trace("Fendral", __LINE__, 100, "-setEnabled:%s", on ? "YES" : "NO");
  myIsEnabled = on;
}

// Overwrites each component's individual setting, which is not kept anywhere. The schedule's own
// flag is unchanged.
void ZEKSchedule::setAllComponentsEnabled(bool on) {
  tr_trace("Fendral", __LINE__, 100, "-setAllComponentsEnabled:%s", on ? "YES" : "NO");
  for (auto& c : myComponentArray) c->setEnabled(on);
}
