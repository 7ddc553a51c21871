// The kit's result object.
#include <Fendral/ZEKResult.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <vector>

using namespace zek::pdo;

namespace zek::fendral {

// Carries the field values into the constructor as one bundle. make() and the archive decoder both
// fill one and move it in. A null title, module or description means absent, and the reading and
// logging code copes with that. The filename must be non-null by then, because the text and log
// methods dereference it unchecked.
struct ZEKResult::Fields {
  StringPtr filename;
  int32_t line = 0;
  int32_t time = 0;
  int32_t code = 0;
  ZEKResultPtr cause;
  StringPtr module;
  int32_t level = kDefaultLevel;
  int32_t inform = kDefaultInform;
  StringPtr title;
  StringPtr description;
};

namespace {

// Process-wide switch read by make(). It is off at start, so new results are not logged on
// creation until enableTraceInPlace(true).
std::atomic<bool> gTraceInPlace{false};

constexpr char kUnknownFile[] = "Unknown File";
constexpr char kGenericError[] = "Generic Error";
constexpr char kNoDescription[] = "No Description";
constexpr char kUnspecifiedModule[] = "<UnspecifiedModule>";

// Whole seconds since 1970. floor rounds towards the past even before 1970, so -0.5 gives -1 where
// a bare cast would give 0.
int32_t Now() {
  return static_cast<int32_t>(std::floor(CalendarDate::now()->timeIntervalSince1970()));
}

std::string Utf8(const StringPtr& s) { return s ? s->utf8() : std::string(); }
// Works as a pair with Utf8(): that one holds the bytes, this one hands out a pointer into them,
// so the string must outlive the pointer. Testing the source pointer keeps an absent text
// (nullptr) apart from an empty one ("").
const char* CText(const std::string& s, const StringPtr& from) { return from ? s.c_str() : nullptr; }

// Copies byte by byte with no decoding, so it is right for ASCII alone. Here it receives the
// numbers produced by Printf.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The format must consume exactly one int. Anything beyond 31 characters is cut; the "%-4d" and
// "%6d" used below need 11 at most.
std::u16string Printf(const char* format, int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return Widen(buf);
}

}  // namespace

ZEKResult::ZEKResult(Fields&& f)
    : filename_(std::move(f.filename)),
      line_(f.line),
      time_(f.time),
      code_(f.code),
      inform_(f.inform),
      level_(f.level),
      module_(std::move(f.module)),
      title_(std::move(f.title)),
      description_(std::move(f.description)),
      cause_(std::move(f.cause)) {}

ZEKResult::~ZEKResult() {
  // A long chain is released link by link rather than by nested destructors.
  ZEKResultPtr next = std::move(cause_);
  // A count of 1 means this chain is the last owner of the link, so its cause is detached before
  // the link dies and its own destructor finds nothing to walk. The loop stops at a link someone
  // else still holds, which keeps its causes intact.
  while (next && next.use_count() == 1) {
    ZEKResultPtr after = std::move(next->cause_);
    next = std::move(after);
  }
}

// The common path for the resultWith... creators. A null file becomes an empty string, while a
// null module stays absent.
ZEKResultPtr ZEKResult::make(const char* file, int32_t line, const int32_t* time, int32_t code, ZEKResultPtr cause,
                             const char* module, int32_t level, int32_t inform, TraceSelector selector,
                             StringPtr title, std::u16string description) {
  Fields f;
  f.filename = Str(file ? file : "");
  f.line = line;
  // Time comes by pointer so that a given 0 is kept as a real time; null alone means "now".
  f.time = time ? *time : Now();
  f.code = code;
  f.cause = std::move(cause);
  if (module) f.module = Str(module);
  f.level = level;
  f.inform = inform;
  f.title = std::move(title);
  f.description = String::make(std::move(description));
  auto result = std::make_shared<ZEKResult>(std::move(f));
  // Logging waits until the object is complete and owned by a shared_ptr, since the log methods
  // return a shared pointer to it. TraceSelector::None keeps a result quiet even when the switch
  // is on.
  if (selector != TraceSelector::None && gTraceInPlace.load(std::memory_order_relaxed)) result->logAs(selector);
  return result;
}

// Formats twice: the first pass measures, the second writes. A va_list cannot be reused after a
// pass, hence the copy. An empty result or a formatting error (n of 0 or below) gives an empty
// string.
std::string ZEKResult::format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte leaves room for the terminator vsnprintf writes, and the later resize drops
    // it: "abc" measures 3, is written into 4 and ends as 3.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// Returns the previous setting, so a caller can put it back afterwards.
bool ZEKResult::enableTraceInPlace(bool on) { return gTraceInPlace.exchange(on); }

// ---- Creation ----

ZEKResultPtr ZEKResult::resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                           std::string_view description) {
  return make(file, line, nullptr, code, cause, nullptr, kDefaultLevel, kDefaultInform, TraceSelector::LogError,
              nullptr, Str(description)->text());
}

ZEKResultPtr ZEKResult::resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                           const char* module, const StringPtr& title,
                                           std::string_view description) {
  return make(file, line, nullptr, code, cause, module, kDefaultLevel, kDefaultInform, TraceSelector::LogError,
              title, Str(description)->text());
}

ZEKResultPtr ZEKResult::resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                           const char* module, int32_t inform, const StringPtr& title,
                                           std::string_view description) {
  return make(file, line, nullptr, code, cause, module, kDefaultLevel, inform, TraceSelector::LogError, title,
              Str(description)->text());
}

// The level is stored in the result, and logAs() reads it back from there if creation is traced.
ZEKResultPtr ZEKResult::resultWithFilenameWarningLevel(const char* file, int32_t line, int32_t code,
                                                       const ZEKResultPtr& cause, int32_t warningLevel,
                                                       std::string_view description) {
  return make(file, line, nullptr, code, cause, nullptr, warningLevel, kDefaultInform, TraceSelector::LogWarning,
              nullptr, Str(description)->text());
}

ZEKResultPtr ZEKResult::resultWithFilenameTraceLevel(const char* file, int32_t line, int32_t code,
                                                     const ZEKResultPtr& cause, int32_t traceLevel,
                                                     std::string_view description) {
  return make(file, line, nullptr, code, cause, nullptr, traceLevel, kDefaultInform, TraceSelector::LogTrace,
              nullptr, Str(description)->text());
}

ZEKResultPtr ZEKResult::resultWithException(const Exception& e) { return resultWithException(e, -1, kDefaultInform); }
ZEKResultPtr ZEKResult::resultWithException(const Exception& e, int32_t code) {
  return resultWithException(e, code, kDefaultInform);
}
ZEKResultPtr ZEKResult::resultWithExceptionInform(const Exception& e, int32_t inform) {
  return resultWithException(e, -1, inform);
}

ZEKResultPtr ZEKResult::resultWithException(const Exception& e, int32_t code, int32_t inform) {
  if (e.userInfo()) {
    if (auto carried = As<ZEKResult>(e.userInfo()->objectForKey(std::string_view(kExceptionKey)))) return carried;
  }
  const std::string& name = e.name().empty() ? std::string(kGenericError) : e.name();
  const std::string& reason = e.reason().empty() ? std::string(kNoDescription) : e.reason();
  return make(kUnknownFile, 0, nullptr, code, nullptr, nullptr, kDefaultLevel, inform, TraceSelector::LogError,
              Str(name), Str(reason)->text());
}

ZEKResultPtr ZEKResult::resultWithCResult(const zek_result* r) {
  if (r == nullptr) return nullptr;
  // The causes first, deepest last in the record chain, so no recursion.
  std::vector<const zek_result*> chain;
  for (const zek_result* at = r; at != nullptr; at = zek_result_cause(at)) chain.push_back(at);
  ZEKResultPtr made;
  // Walks from the deepest record outwards, because a result needs its cause at construction. For
  // A caused by B caused by C, C is made first, then B around C, then A around B, which is
  // returned.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const zek_result* at = *it;
    const char* title = zek_result_title(at);
    const char* text = zek_result_description(at);
    int32_t time = static_cast<int32_t>(zek_result_time(at));
    // The recorded time is passed on, so the copy keeps its original date. A missing title or
    // module stays absent, but a missing description becomes an empty string.
    made = make(zek_result_source(at), zek_result_line(at), &time, zek_result_code(at), std::move(made),
                zek_result_module(at), zek_result_level(at), zek_result_inform(at), TraceSelector::None,
                title ? Str(title) : nullptr, text ? Str(text)->text() : std::u16string());
  }
  return made;
}

// ---- Reading ----

std::shared_ptr<Number> ZEKResult::lineObject() const { return Number::make(line_); }
std::shared_ptr<CalendarDate> ZEKResult::calendarDate() const { return std::make_shared<CalendarDate>(time_); }
// Code, inform and level can change after creation, so they are atomic. Relaxed order is enough
// for each value by itself; it gives no ordering between them or with other data.
int32_t ZEKResult::errorCode() const { return code_.load(std::memory_order_relaxed); }
int32_t ZEKResult::inform() const { return inform_.load(std::memory_order_relaxed); }
int32_t ZEKResult::level() const { return level_.load(std::memory_order_relaxed); }
void ZEKResult::setErrorCode(int32_t code) { code_.store(code, std::memory_order_relaxed); }
void ZEKResult::setInform(int32_t inform) { inform_.store(inform, std::memory_order_relaxed); }
void ZEKResult::setLevel(int32_t level) { level_.store(level, std::memory_order_relaxed); }

// The array starts with this result itself and ends with the deepest cause, so it is never empty.
ArrayPtr ZEKResult::causeArray() const {
  auto out = Array::make();
  for (const ZEKResult* at = this; at != nullptr; at = at->cause_.get()) out->add(at->self());
  return out;
}

std::u16string ZEKResult::description() const { return description_ ? description_->text() : std::u16string(); }

// ---- Text ----

std::u16string ZEKResult::fullDescriptionIndented(int indent) const {
  std::u16string out;
  for (const ZEKResult* at = this; at != nullptr; at = at->cause_.get()) {
    if (at != this) out += u'\n';
    out.append(static_cast<size_t>(std::max(indent, 0)), u' ');
    const std::u16string& file = at->filename_->text();
    out += file;
    out += u':';
    out += Printf("%-4d", at->line_);
    // Pads the file name towards a 22-character column so the codes line up. A 10-character name
    // gets 12 spaces; a 30-character one gives -8, raised to 1 so that line and code never run
    // together.
    int pad = 22 - static_cast<int>(file.size());
    out.append(static_cast<size_t>(std::max(pad, 1)), u' ');
    out += Printf("%6d", at->errorCode());
    out += u' ';
    out += at->description();
  }
  return out;
}

// The date in the heading is that of this result; the times of its causes are not shown.
std::u16string ZEKResult::prettyDescription() const {
  return u"\n--------------- BEGIN ZEKResult STACK ---------------\nCreated on " +
         calendarDate()->descriptionWithCalendarFormat(u"%Y-%b-%d %H:%M:%S") + u":\n" + fullDescription() +
         u"\n--------------- END ZEKResult STACK -----------------";
}

// ---- Logging: the text always goes in as data behind "%s" ----

std::shared_ptr<ZEKResult> ZEKResult::selfResult() const { return std::static_pointer_cast<ZEKResult>(self()); }

ZEKResultPtr ZEKResult::logError() const {
  std::string title = title_ ? title_->utf8() : kGenericError;
  std::string module = module_ ? module_->utf8() : kUnspecifiedModule;
  tr_error(filename_->utf8().c_str(), line_, inform(), title.c_str(), module.c_str(), "%s",
           Utf8(description_).c_str());
  return selfResult();
}

// Sends the description followed by the whole cause stack as one message. Unlike logError(), it
// uses kDefaultInform whatever the result's own inform value is.
ZEKResultPtr ZEKResult::logFullError() const {
  std::string title = title_ ? title_->utf8() : kGenericError;
  std::string module = module_ ? module_->utf8() : kUnspecifiedModule;
  std::string text = Utf8(description_) + String(prettyDescription()).utf8();
  tr_error(filename_->utf8().c_str(), line_, kDefaultInform, title.c_str(), module.c_str(), "%s", text.c_str());
  return selfResult();
}

// Logs at the level given here, not the stored one; logAs() is what passes the stored level.
ZEKResultPtr ZEKResult::logWarning(int32_t level) const {
  tr_warning(filename_->utf8().c_str(), line_, level, "%s", Utf8(description_).c_str());
  return selfResult();
}

ZEKResultPtr ZEKResult::logTrace(int32_t level) const {
  tr_trace(filename_->utf8().c_str(), line_, level, "%s", Utf8(description_).c_str());
  return selfResult();
}

void ZEKResult::logAs(TraceSelector selector) const {
  switch (selector) {
    case TraceSelector::LogError: logError(); break;
    case TraceSelector::LogWarning: logWarning(level()); break;
    case TraceSelector::LogTrace: logTrace(level()); break;
    case TraceSelector::None: break;
  }
}

// ---- Exceptions ----

Exception ZEKResult::exception() const {
  auto info = Dictionary::make();
  info->setObject(self(), std::string_view(kExceptionKey));
  std::string name = title_ ? title_->utf8() : kGenericError;
  std::string reason = description_ ? description_->utf8() : kNoDescription;
  return Exception(std::move(name), std::move(reason), std::move(info));
}

void ZEKResult::raiseException() const { throw exception(); }

// ---- Plain record ----

zek_result* ZEKResult::cResult() const {
  // Built from the first result up, each record taking over its cause's.
  std::vector<const ZEKResult*> chain;
  for (const ZEKResult* at = this; at != nullptr; at = at->cause_.get()) chain.push_back(at);
  zek_result* made = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const ZEKResult* at = *it;
    // These locals own the UTF-8 bytes that the pointers below refer to, so they must live until
    // zek_result_new returns.
    std::string file = Utf8(at->filename_), title = Utf8(at->title_), module = Utf8(at->module_),
                text = Utf8(at->description_);
    made = zek_result_new(CText(file, at->filename_), at->line_, at->time_, at->level(), at->inform(),
                          CText(title, at->title_), CText(module, at->module_), at->errorCode(), made,
                          CText(text, at->description_));
    // A failed record ends the conversion with null, so the caller never receives a chain that
    // lacks some of its causes.
    if (made == nullptr) return nullptr;
  }
  return made;
}

// ---- Transfer ----

void ZEKResult::encodeWithCoder(Encoder& coder) const {
  coder.encodeObject(filename_);
  coder.encodeInt32(line_);
  coder.encodeInt32(time_);
  coder.encodeInt32(errorCode());
  coder.encodeInt32(level());
  coder.encodeInt32(inform());
  coder.encodeObject(module_);
  coder.encodeObject(title_);
  coder.encodeObject(description_);
  coder.encodeObject(cause_);
}

namespace {

// Null passes through as an absent text. An object of another class throws, since As alone would
// turn it into null and hide the damage.
StringPtr DecodeString(Decoder& coder) {
  Id o = coder.decodeObject();
  if (o && !As<String>(o))
    throw Exception("NSArchiverArchiveInconsistencyException", "ZEKResult: a text field holds another class");
  return As<String>(o);
}

// Taken back when the library is unloaded.
const CodingClassRegistration kRegistered("ZEKResult", [](Decoder& coder, uint32_t) -> Id {
    ZEKResult::Fields f;
    f.filename = DecodeString(coder);
    // Restores the rule that a result always has a filename, which the text and log methods rely
    // on.
    if (!f.filename) f.filename = Str("");
    f.line = coder.decodeInt32();
    f.time = coder.decodeInt32();
    f.code = coder.decodeInt32();
    f.level = coder.decodeInt32();
    f.inform = coder.decodeInt32();
    f.module = DecodeString(coder);
    f.title = DecodeString(coder);
    f.description = DecodeString(coder);
    Id cause = coder.decodeObject();
    // Checked before the cast for the same reason as the strings: a wrong class must not pass as
    // "no cause".
    if (cause && !As<ZEKResult>(cause))
      throw Exception("NSArchiverArchiveInconsistencyException", "ZEKResult: the cause is no result");
    f.cause = As<ZEKResult>(cause);
    // Constructed directly rather than through make(), so decoding keeps the archived time and
    // never logs.
    return std::make_shared<ZEKResult>(std::move(f));
  });

}  // namespace

}  // namespace zek::fendral
