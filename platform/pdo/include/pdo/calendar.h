#pragma once
// Dates with calendar fields in the local time zone (the `TZ` zone, through
// ICU's calendar), the platform's `%` calendar formats with English month and
// day names, and character sets over Unicode properties.
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zek::pdo {

class CalendarDate : public Object {
 public:
  explicit CalendarDate(double secondsSince1970) : seconds_(secondsSince1970) {}
  // Now, from the clock seam.
  static std::shared_ptr<CalendarDate> now();
  // That moment in the local zone. Fields past their range roll over into the
  // next larger one, as the platform's calendar did (30 February is 1 or 2 March).
  static std::shared_ptr<CalendarDate> dateWithYear(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                    int32_t minute, int32_t second);
  double timeIntervalSince1970() const { return seconds_; }

  int32_t yearOfCommonEra() const;
  int32_t monthOfYear() const;    // 1-12
  int32_t dayOfMonth() const;     // 1-31
  int32_t dayOfWeek() const;      // 0 Sunday - 6 Saturday
  int32_t dayOfYear() const;      // 1-366
  int32_t hourOfDay() const;      // 0-23
  int32_t minuteOfHour() const;
  int32_t secondOfMinute() const;
  int32_t millisecondOfSecond() const;

  // Calendar arithmetic: years, then months (a day past the new month's end
  // becomes its last day), then days, then hours, minutes and seconds added to
  // the clock fields (a day with a change of summer time keeps its clock times:
  // 0:00 plus 23:59:59 is 23:59:59 of that day). A clock time that summer time
  // skips or repeats takes the UTC offset of this date, so no addition moves
  // against its sign; hours, minutes and seconds alone, no longer than the
  // change of offset they cross, move by elapsed time.
  std::shared_ptr<CalendarDate> dateByAdding(int32_t years, int32_t months, int32_t days, int32_t hours,
                                             int32_t minutes, int32_t seconds) const;
  enum class Unit { Years, Months, Days, Hours, Minutes, Seconds };
  // Whole units from `since` to this date in the local calendar; negative when
  // this date is earlier.
  int32_t difference(Unit unit, const CalendarDate& since) const;

  // Directives: %% %a %A %b %B %d %e %f (seconds and milliseconds, "07.250")
  // %F (milliseconds) %H %I %j %m %M %p %S %w %y %Y %Z (zone abbreviation)
  // %z (+hhmm). Anything else is copied as it stands.
  std::u16string descriptionWithCalendarFormat(std::u16string_view format) const;
  void setCalendarFormat(std::u16string format) { format_ = std::move(format); }
  const std::u16string& calendarFormat() const { return format_; }

  std::string className() const override { return "NSCalendarDate"; }
  bool isEqual(const Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override { return descriptionWithCalendarFormat(format_); }
  std::optional<int> compare(const Object& other) const override;

 private:
  double seconds_;
  std::u16string format_ = u"%Y-%m-%d %H:%M:%S %z";
};

// Turns dates into text with a calendar format (the `%` directives above).
class DateFormatter : public Object {
 public:
  DateFormatter(std::u16string format, bool allowNaturalLanguage)
      : format_(std::move(format)), natural_(allowNaturalLanguage) {}
  const std::u16string& dateFormat() const { return format_; }
  bool allowsNaturalLanguage() const { return natural_; }
  // Nil for anything but a calendar date.
  StringPtr stringForObjectValue(const Id& value) const;
  std::string className() const override { return "NSDateFormatter"; }

 private:
  std::u16string format_;
  bool natural_;
};

// Reads `TZ` again (it is read once, on first use); for tests that change it.
void ResetTimeZoneForTesting();

// A set of characters (code points).
class CharacterSet : public Object {
 public:
  static std::shared_ptr<const CharacterSet> whitespaceCharacterSet();            // Zs and tab
  static std::shared_ptr<const CharacterSet> whitespaceAndNewlineCharacterSet();  // with U+000A-000D, U+0085
  static std::shared_ptr<const CharacterSet> alphanumericCharacterSet();          // letters, marks, numbers
  static std::shared_ptr<const CharacterSet> letterCharacterSet();
  static std::shared_ptr<const CharacterSet> decimalDigitCharacterSet();
  static std::shared_ptr<const CharacterSet> uppercaseLetterCharacterSet();
  static std::shared_ptr<const CharacterSet> lowercaseLetterCharacterSet();
  static std::shared_ptr<const CharacterSet> punctuationCharacterSet();
  static std::shared_ptr<CharacterSet> characterSetWithCharactersInString(std::u16string_view text);
  static std::shared_ptr<CharacterSet> characterSetWithRange(char32_t first, uint32_t length);

  bool characterIsMember(char32_t c) const;
  std::shared_ptr<CharacterSet> invertedSet() const;
  std::shared_ptr<CharacterSet> unionWith(const CharacterSet& other) const;
  // Index of the first UTF-16 unit at or after `from` whose character is in
  // the set, or npos.
  size_t findFirstIn(std::u16string_view text, size_t from = 0) const;
  std::string className() const override { return "NSCharacterSet"; }

  ~CharacterSet() override;
  CharacterSet();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zek::pdo
