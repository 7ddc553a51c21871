#pragma once
// Typed, cached access to one variable of the common kit's configuration files,
// with a value per level (0 base, 1 site, 2 this host; 2 the most specific), a
// fallback to the lower levels and to the program's default, edits that are
// written back by `save` and by the termination notification, and a change
// notification on the process's local centre.
//
// One variable exists per (group, name) in a process and lives until it ends.
// The class is used from one thread.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <array>
#include <cstdint>
#include <memory>

namespace zek::fendral {

// Posted by a program on its local notification centre when it is about to end;
// every edited variable is then saved.
inline constexpr char ZEKProcessTerminatingNotificationName[] = "ZEKProcessTerminating";

class ZEKConfigVariable;
using ZEKConfigVariablePtr = std::shared_ptr<ZEKConfigVariable>;

class FENDRAL_API ZEKConfigVariable final : public pdo::Object {
 public:
  static constexpr int32_t kLevels = 3;
  static constexpr int kMaxSavedValues = 1000;

  // ---- Class settings; levels outside 0..2 are ignored ----
  static void setDefaultGroup(const pdo::StringPtr& group);
  static pdo::StringPtr defaultGroup();
  static void setDefaultReadDomain(int32_t level);
  static int32_t defaultReadDomain();
  static void setDefaultWriteDomain(int32_t level);
  static int32_t defaultWriteDomain();

  // The shared variable of (group, name); nil group: the default group (none:
  // a warning and nil). A default given after the first lookup is ignored.
  // Nil while a level's file cannot be read (neither a lower level's value nor
  // the default stands in for it); the next lookup reads again.
  static ZEKConfigVariablePtr variableWithName(const pdo::StringPtr& name, const pdo::StringPtr& group = nullptr,
                                               const pdo::Id& defaultValue = nullptr);
  // Through a hierarchy of groups joined as a path. A full-path variable without
  // a value of its own takes as default the value of the shorter hierarchy's
  // variable (whose own default follows the same rule, down to the caller's).
  static ZEKConfigVariablePtr variableWithNameGroupHierarchy(const pdo::StringPtr& name,
                                                             const pdo::ArrayPtr& hierarchy,
                                                             const pdo::Id& defaultValue = nullptr);
  // What the termination notification runs: saves every edited variable.
  static void terminationNotification();

  // ---- A variable ----
  const pdo::StringPtr& name() const { return name_; }
  const pdo::StringPtr& group() const { return group_; }
  const pdo::Id& defaultValue() const { return default_; }
  pdo::ArrayPtr groupHierarchy() const;
  // "<name>:<group>:ConfigVariableChanged" unless replaced.
  pdo::StringPtr notificationName();
  void setNotificationName(const pdo::StringPtr& name);

  // The class default while the field is 0; setReadDomain stores 0 too,
  // setWriteDomain ignores it.
  int32_t readDomain() const;
  void setReadDomain(int32_t level);
  int32_t writeDomain() const;
  void setWriteDomain(int32_t level);

  pdo::Id value() const;
  // Nil for a level outside 0..2.
  pdo::Id valueFromDomain(int32_t level, bool orLower) const;
  pdo::StringPtr stringValue() const;
  int32_t intValue() const;
  float floatValue() const;
  bool boolValue() const;
  pdo::ArrayPtr arrayValue() const;
  // Raise "NSInvalidArgumentException" for a value that does not convert.
  pdo::StringPtr stringValueFromDomain(int32_t level, bool orLower) const;
  int32_t intValueFromDomain(int32_t level, bool orLower) const;
  float floatValueFromDomain(int32_t level, bool orLower) const;
  bool boolValueFromDomain(int32_t level, bool orLower) const;
  pdo::ArrayPtr arrayValueFromDomain(int32_t level, bool orLower) const;

  pdo::Id revertValue() const;
  bool isEdited() const;
  bool isEditedInDomain(int32_t level) const;
  bool isValuePresent() const;
  void setValue(const pdo::Id& value);
  void setValueToDomain(const pdo::Id& value, int32_t level);
  void revert();
  void revertToDomain(int32_t level);
  // Writes levels 1 and 2 where edited; level 0 is never written.
  void save();

  std::string className() const override { return "ZEKConfigVariable"; }
  std::u16string description() const override;  // "<name> (<group>)"

  // A fresh process: no variables, default group or edited list, default
  // levels 2; the termination observer registered again.
  static void resetForTesting();

  ZEKConfigVariable(pdo::StringPtr name, pdo::StringPtr group, pdo::Id defaultValue);

 private:
  friend struct ConfigVariableClass;
  pdo::Id valueFromDomainFile(int32_t* level, bool orLower);
  void setPostInitDefaultValue(const pdo::Id& value);
  bool saveToDomain(int32_t level);
  bool anyLevelEdited() const;
  [[noreturn]] void raiseConversion(const char* what) const;

  pdo::StringPtr name_;
  pdo::StringPtr group_;
  pdo::StringPtr notificationName_;
  std::array<pdo::Id, kLevels> values_{};
  pdo::Id default_;
  std::array<pdo::Id, kLevels> revertValues_{};
  int32_t readDomain_ = 0;
  int32_t writeDomain_ = 0;
  std::array<bool, kLevels> isValueRead_{};
  std::array<bool, kLevels> isValuePresent_{};
  std::array<bool, kLevels> isValueSet_{};
  // A level's file failed to read when the variable was made: what it holds is
  // unknown, so the variable is not kept (variableWithName answers nil).
  bool readFailed_ = false;
};

}  // namespace zek::fendral
