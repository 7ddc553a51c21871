#pragma once
// The hours of a week during which something is active, kept as an array
// configuration variable of keyword and time tokens, e.g.
//   MON 8:00 TO 17:00 SAT ALLDAY DISABLED 22:00 6:00
// and asked whether a moment falls inside it. An empty schedule is "NONE"
// ("DISABLED NONE" or "OVERRIDDEN NONE" with a flag). Failures are results.
#include <Fendral/ZEKScheduleComponent.h>
#include <pdo/calendar.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZEKSchedule;
using ZEKSchedulePtr = std::shared_ptr<ZEKSchedule>;

class FENDRAL_API ZEKSchedule : public zek::pdo::Object {
 public:
  static constexpr int kMaxTokens = 1000;

  // Reads and parses the variable of the group (site level); nil with `result`
  // set (when given) on failure.
  static ZEKSchedulePtr scheduleWithVariable(const char* variable, const char* group,
                                             zek::fendral::ZEKResultPtr* result);
  // "hours:minutes" as a minute of day (no range check); nil on success.
  static zek::fendral::ZEKResultPtr interpretTimeCString(const char* text, uint32_t* minute);
  // Empty, enabled, not overridden.
  static ZEKSchedulePtr initWithName(const zek::pdo::StringPtr& name);

  zek::fendral::ZEKResultPtr write();
  zek::fendral::ZEKResultPtr writeVariable(const char* variable, const char* group);

  const zek::pdo::StringPtr& name() const { return myName; }
  zek::fendral::ZEKResultPtr addComponent(const ZEKScheduleComponentPtr& component);
  zek::fendral::ZEKResultPtr addComponentWithDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute,
                                                 ZEKScheduleComponentPtr* giving);
  // Removes every occurrence of that object.
  zek::fendral::ZEKResultPtr removeComponent(const ZEKScheduleComponentPtr& component);
  const std::vector<ZEKScheduleComponentPtr>& components() const { return myComponentArray; }
  ZEKScheduleComponentPtr componentOverlappingWith(const ZEKScheduleComponentPtr& component) const;

  std::u16string description() const override;
  std::string className() const override { return "ZEKSchedule"; }

  bool includesThisMoment() const { return includesDate(nullptr); }
  // Nil: now.
  bool includesDate(const std::shared_ptr<zek::pdo::CalendarDate>& date) const;
  bool includesDayOfWeek(uint32_t day, uint32_t minute) const;

  void setOverride(bool on) { myIsOverridden = on; }
  bool isOverridden() const { return myIsOverridden; }
  void setEnabled(bool on);
  bool isEnabled() const { return myIsEnabled; }
  void setAllComponentsEnabled(bool on);
  void setVariable(const char* variable) { set(myVariable, variable); }
  const char* variable() const { return myVariable ? myVariable->c_str() : nullptr; }
  void setGroup(const char* group) { set(myGroup, group); }
  const char* group() const { return myGroup ? myGroup->c_str() : nullptr; }

  ZEKSchedule() = default;

 private:
  static void set(std::optional<std::string>& field, const char* value) {
    if (value)
      field = value;
    else
      field.reset();
  }
  class TokenList;
  zek::fendral::ZEKResultPtr parseCArray(char** values, int count);
  zek::fendral::ZEKResultPtr parseTokens(TokenList& tokens);
  std::u16string descriptionWithSeparator(std::u16string_view separator) const;
  zek::fendral::ZEKResultPtr collectValues(std::vector<char*>* values) const;

  zek::pdo::StringPtr myName;
  std::optional<std::string> myVariable;
  std::optional<std::string> myGroup;
  bool myIsEnabled = true;
  bool myIsOverridden = false;
  std::vector<ZEKScheduleComponentPtr> myComponentArray;
};
