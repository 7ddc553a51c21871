#pragma once
// The kit's result object: where and when a result was made, an error code, a
// title, a description, a module, trace and error levels and an optional cause,
// so that results chain into a stack. A result logs itself through the common
// kit's tracing, becomes an exception and back, converts to and from the common
// kit's `zek_result` record and travels by copy through the coder.
//
// Results are immutable after creation except for the code, inform and level;
// `copy()` answers the result itself. Times are 32-bit seconds since 1970 (the
// archived form too), so they end in January 2038.
#include <Fendral/Fendral.h>
#include <druvelle/druvelle.h>
#include <pdo/calendar.h>
#include <pdo/coder.h>
#include <pdo/object.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zek::fendral {

class ZEKResult;
using ZEKResultPtr = std::shared_ptr<ZEKResult>;

class FENDRAL_API ZEKResult final : public pdo::Object, public pdo::Coding {
 public:
  static constexpr int32_t kDefaultLevel = 104;
  static constexpr int32_t kDefaultInform = 200;
  // The key of the result in an exception's user information.
  static constexpr const char* kExceptionKey = "ZEKResult";

  // What a new result sends itself when trace in place is on.
  enum class TraceSelector { None, LogError, LogWarning, LogTrace };

  // ---- Creation. Descriptions are UTF-8 texts (see `format` for printf-style
  // building); module names zero-terminated texts or null. ----
  static ZEKResultPtr resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                         std::string_view description);
  static ZEKResultPtr resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                         const char* module, const pdo::StringPtr& title,
                                         std::string_view description);
  static ZEKResultPtr resultWithFilename(const char* file, int32_t line, int32_t code, const ZEKResultPtr& cause,
                                         const char* module, int32_t inform, const pdo::StringPtr& title,
                                         std::string_view description);
  static ZEKResultPtr resultWithFilenameWarningLevel(const char* file, int32_t line, int32_t code,
                                                     const ZEKResultPtr& cause, int32_t warningLevel,
                                                     std::string_view description);
  static ZEKResultPtr resultWithFilenameTraceLevel(const char* file, int32_t line, int32_t code,
                                                   const ZEKResultPtr& cause, int32_t traceLevel,
                                                   std::string_view description);
  // From an exception: the result it carries under kExceptionKey, unchanged;
  // else a new one titled with its name ("Generic Error" when empty), described
  // by its reason ("No Description"), file "Unknown File", line 0.
  static ZEKResultPtr resultWithException(const pdo::Exception& exception);
  static ZEKResultPtr resultWithException(const pdo::Exception& exception, int32_t code);
  static ZEKResultPtr resultWithExceptionInform(const pdo::Exception& exception, int32_t inform);
  static ZEKResultPtr resultWithException(const pdo::Exception& exception, int32_t code, int32_t inform);
  // From a common-kit record and its chain of causes; nil for null. Never logs.
  static ZEKResultPtr resultWithCResult(const zek_result* record);

  // The one initialiser. `time` null: now. Logs itself through `selector` when
  // trace in place is on.
  static ZEKResultPtr make(const char* file, int32_t line, const int32_t* time, int32_t code, ZEKResultPtr cause,
                           const char* module, int32_t level, int32_t inform, TraceSelector selector,
                           pdo::StringPtr title, std::u16string description);

  // printf-style text for descriptions (objects go in through `%s` and their
  // `descriptionUtf8()`).
  static std::string format(const char* format, ...) ZEK_PRINTF(1, 2);

  // Sets trace in place (off at process start); answers the previous setting.
  static bool enableTraceInPlace(bool on);

  // ---- Reading ----
  const pdo::StringPtr& filename() const { return filename_; }
  int32_t line() const { return line_; }
  std::shared_ptr<pdo::Number> lineObject() const;
  int32_t time() const { return time_; }
  const int32_t* timep() const { return &time_; }
  std::shared_ptr<pdo::CalendarDate> calendarDate() const;
  int32_t errorCode() const;
  int32_t inform() const;
  int32_t level() const;
  const pdo::StringPtr& errorTitle() const { return title_; }
  const pdo::StringPtr& moduleName() const { return module_; }
  const pdo::StringPtr& descriptionString() const { return description_; }
  const ZEKResultPtr& cause() const { return cause_; }
  // This result, its cause, the cause's cause, ... down to the first result.
  pdo::ArrayPtr causeArray() const;
  void setErrorCode(int32_t code);
  void setInform(int32_t inform);
  void setLevel(int32_t level);

  // ---- Text ----
  std::u16string fullDescription() const { return fullDescriptionIndented(0); }
  // One line per result of the chain, each "<indent><file>:<line, 4 left>
  // <22 - file length blanks, at least 1><code, 6 right> <description>".
  std::u16string fullDescriptionIndented(int indent) const;
  std::u16string prettyDescription() const;

  // ---- Logging; each answers the result itself ----
  ZEKResultPtr logError() const;
  ZEKResultPtr logFullError() const;
  ZEKResultPtr logWarning(int32_t level) const;
  ZEKResultPtr logTrace(int32_t level) const;

  // ---- Exceptions ----
  pdo::Exception exception() const;
  [[noreturn]] void raiseException() const;

  // ---- Plain record: a new record (free with zek_result_free) with the
  // cause's record chained ----
  zek_result* cResult() const;

  // ---- Object ----
  std::string className() const override { return "ZEKResult"; }
  std::u16string description() const override;  // the stored description
  void encodeWithCoder(pdo::Encoder& coder) const override;

  // Use make(); public for std::make_shared.
  struct Fields;
  explicit ZEKResult(Fields&& fields);
  ~ZEKResult() override;

 private:
  void logAs(TraceSelector selector) const;
  std::shared_ptr<ZEKResult> selfResult() const;

  pdo::StringPtr filename_;
  int32_t line_ = 0;
  int32_t time_ = 0;
  std::atomic<int32_t> code_{0};
  std::atomic<int32_t> inform_{kDefaultInform};
  std::atomic<int32_t> level_{kDefaultLevel};
  pdo::StringPtr module_;
  pdo::StringPtr title_;
  pdo::StringPtr description_;
  ZEKResultPtr cause_;
};

}  // namespace zek::fendral
