#pragma once
// A person's name in five parts (prefix, first, middle, last, suffix): parsed
// from one typed text, put into standard letter case and written in seven
// styles. The word tables (titles, degrees, last-name particles) come from the
// table "ZEKPersonName" of the common bundle, the texts compiled in as defaults.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>

namespace zek::fendral {

class ZEKPersonName;
using ZEKPersonNamePtr = std::shared_ptr<ZEKPersonName>;

class FENDRAL_API ZEKPersonName : public pdo::Object {
 public:
  enum Style : int32_t { Basic = 0, Formal, Short, Reversed, ReversedShort, SemiAnonymous, Full };

  ZEKPersonName(pdo::StringPtr first, pdo::StringPtr middle, pdo::StringPtr last, pdo::StringPtr prefix,
                pdo::StringPtr suffix);
  static ZEKPersonNamePtr newWithFullName(const pdo::StringPtr& text);
  static ZEKPersonNamePtr newWithFirstName(pdo::StringPtr first, pdo::StringPtr middle, pdo::StringPtr last,
                                           pdo::StringPtr prefix, pdo::StringPtr suffix);
  static ZEKPersonNamePtr newWithFirstName(pdo::StringPtr first, pdo::StringPtr last, pdo::StringPtr prefix,
                                           pdo::StringPtr suffix);
  static ZEKPersonNamePtr newWithFirstName(pdo::StringPtr first, pdo::StringPtr last);

  static int32_t defaultStyle();
  static void setDefaultStyle(int32_t style);
  static pdo::ArrayPtr styleStrings();
  static pdo::StringPtr stringForStyle(int32_t style);
  // 0 with a warning when no example text matches.
  static int32_t styleForString(const pdo::StringPtr& text);
  static bool isCommonPrefix(const pdo::StringPtr& word);
  static bool isCommonSuffix(const pdo::StringPtr& word);
  static bool isCommonLastNamePrefix(const pdo::StringPtr& word);
  static pdo::StringPtr stringInStandardFirstNameCase(const pdo::StringPtr& text);
  static pdo::StringPtr stringInStandardLastNameCase(const pdo::StringPtr& text);
  static bool isMcNameNeedingSpace(const pdo::StringPtr& word);

  const pdo::StringPtr& namePrefix() const { return prefix_; }
  const pdo::StringPtr& firstName() const { return first_; }
  const pdo::StringPtr& middleName() const { return middle_; }
  const pdo::StringPtr& lastName() const { return last_; }
  const pdo::StringPtr& nameSuffix() const { return suffix_; }
  int32_t objectDefaultStyle() const { return style_; }
  void setObjectDefaultStyle(int32_t style);

  // Nil (with a warning for an unknown style) when the style's parts are empty.
  pdo::StringPtr stringUsingStyle(int32_t style) const;
  pdo::StringPtr basicName() const;
  pdo::StringPtr formalName() const;
  pdo::StringPtr shortName() const;
  pdo::StringPtr reversedName() const;
  pdo::StringPtr reversedShortName() const;
  pdo::StringPtr semiAnonymousName() const;
  pdo::StringPtr fullName() const;

  // The object itself when nothing changes.
  ZEKPersonNamePtr personNameInStandardCase() const;
  ZEKPersonNamePtr personNameInUpperCase() const;

  bool isEqual(const pdo::Object& other) const override;
  bool isFirstLastNameEqual(const ZEKPersonName& other) const;
  uint32_t hash() const override;
  std::u16string description() const override;
  std::string className() const override { return "ZEKPersonName"; }

 protected:
  // A new name of this object's class.
  virtual ZEKPersonNamePtr makeLike(pdo::StringPtr first, pdo::StringPtr middle, pdo::StringPtr last,
                                    pdo::StringPtr prefix, pdo::StringPtr suffix) const;
  void dropDescription() { description_.reset(); }

  pdo::StringPtr first_, middle_, last_, prefix_, suffix_;
  int32_t style_;
  mutable pdo::StringPtr description_;
};

class FENDRAL_API ZEKMutablePersonName final : public ZEKPersonName {
 public:
  using ZEKPersonName::ZEKPersonName;
  void setNamePrefix(pdo::StringPtr s) { prefix_ = std::move(s), dropDescription(); }
  void setFirstName(pdo::StringPtr s) { first_ = std::move(s), dropDescription(); }
  void setMiddleName(pdo::StringPtr s) { middle_ = std::move(s), dropDescription(); }
  void setLastName(pdo::StringPtr s) { last_ = std::move(s), dropDescription(); }
  void setNameSuffix(pdo::StringPtr s) { suffix_ = std::move(s), dropDescription(); }
  std::string className() const override { return "ZEKMutablePersonName"; }

 protected:
  ZEKPersonNamePtr makeLike(pdo::StringPtr first, pdo::StringPtr middle, pdo::StringPtr last,
                            pdo::StringPtr prefix, pdo::StringPtr suffix) const override;
};

}  // namespace zek::fendral
