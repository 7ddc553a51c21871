#pragma once
// A telephone number: country code, city routing code, local number and
// extension, with the text as entered; validity of a text, three written
// styles, comparison, and copies through the coder (class version 1; an
// archive of another version decodes to nil).
#include <Fendral/Fendral.h>
#include <pdo/coder.h>
#include <pdo/object.h>

#include <memory>

namespace zek::fendral {

class ZEKPhoneNumber;
using ZEKPhoneNumberPtr = std::shared_ptr<ZEKPhoneNumber>;

class FENDRAL_API ZEKPhoneNumber final : public pdo::Object, public pdo::Coding {
 public:
  static constexpr uint32_t kClassVersion = 1;

  ZEKPhoneNumber() = default;
  ZEKPhoneNumber(pdo::StringPtr country, pdo::StringPtr city, pdo::StringPtr local, pdo::StringPtr extension,
                 pdo::StringPtr asEntered);
  // The as-entered text is the four parts run together.
  static ZEKPhoneNumberPtr withParts(pdo::StringPtr country, pdo::StringPtr city, pdo::StringPtr local,
                                     pdo::StringPtr extension);
  // Present, not empty, a digit, nothing outside digits, "#*," and the filler
  // "+( )-.EXText".
  static bool isValid(const pdo::StringPtr& text);
  // Local number: the text without filler. Nil when not valid.
  static ZEKPhoneNumberPtr phoneNumberWithString(const pdo::StringPtr& text);

  const pdo::StringPtr& countryCode() const { return country_; }
  const pdo::StringPtr& cityRoutingCode() const { return city_; }
  const pdo::StringPtr& localNumber() const { return local_; }
  const pdo::StringPtr& extension() const { return extension_; }
  const pdo::StringPtr& asEntered() const { return asEntered_; }
  void setCountryCode(pdo::StringPtr s) { country_ = std::move(s); }
  void setCityRoutingCode(pdo::StringPtr s) { city_ = std::move(s); }
  void setLocalNumber(pdo::StringPtr s) { local_ = std::move(s); }
  void setExtension(pdo::StringPtr s) { extension_ = std::move(s); }
  void setAsEntered(pdo::StringPtr s) { asEntered_ = std::move(s); }
  bool isValid() const { return isValid(asEntered_); }

  // 0 basic, 1 dialing, 2 as entered; nil for another style.
  pdo::StringPtr stringUsingStyle(int32_t style) const;
  pdo::StringPtr basicRepresentation() const;
  pdo::StringPtr dialingRepresentation() const;
  pdo::StringPtr asEnteredRepresentation() const { return asEntered_; }

  bool isEqualToPhoneNumber(const ZEKPhoneNumber& other) const;
  bool isEqual(const pdo::Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override;  // the as-entered text in double quotes
  pdo::Id copy() const override;
  std::string className() const override { return "ZEKPhoneNumber"; }
  uint32_t classVersion() const override { return kClassVersion; }
  void encodeWithCoder(pdo::Encoder& coder) const override;

 private:
  pdo::StringPtr country_, city_, local_, extension_, asEntered_;
};

// The string additions.
inline bool isValidPhoneNumber(const pdo::StringPtr& text) { return ZEKPhoneNumber::isValid(text); }
inline ZEKPhoneNumberPtr phoneNumber(const pdo::StringPtr& text) { return ZEKPhoneNumber::phoneNumberWithString(text); }

}  // namespace zek::fendral
