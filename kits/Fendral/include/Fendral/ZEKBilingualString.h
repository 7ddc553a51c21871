#pragma once
// A text carrying its original (untranslated) form and its localized form; it
// is a string of its localized text everywhere (equality, hash, order, length,
// archives), and its copy is a plain string. Plus two shared character sets.
#include <Fendral/Fendral.h>
#include <pdo/calendar.h>
#include <pdo/object.h>

#include <memory>

namespace zek::fendral {

class FENDRAL_API ZEKBilingualString final : public pdo::String {
 public:
  ZEKBilingualString(pdo::StringPtr original, const pdo::StringPtr& localized)
      : pdo::String(localized ? localized->text() : std::u16string()),
        original_(std::move(original)),
        localized_(localized) {}
  const pdo::StringPtr& originalString() const { return original_; }
  const pdo::StringPtr& localizedString() const { return localized_; }
  std::string className() const override { return "_ZEKBilingualString"; }
  // A plain string of the localized text.
  pdo::Id copy() const override { return pdo::String::make(text()); }

 private:
  pdo::StringPtr original_;
  pdo::StringPtr localized_;
};

FENDRAL_API pdo::StringPtr stringWithOriginalString(pdo::StringPtr original, const pdo::StringPtr& localized);
// For a plain string: the string itself.
FENDRAL_API pdo::StringPtr originalString(const pdo::StringPtr& s);
FENDRAL_API pdo::StringPtr localizedString(const pdo::StringPtr& s);

// Shared sets, made once: letters, marks and numbers with blanks and tabs; and
// blanks, tabs and line ends with the carriage return.
FENDRAL_API std::shared_ptr<const pdo::CharacterSet> alphanumericAndWhitespaceCharacterSet();
FENDRAL_API std::shared_ptr<const pdo::CharacterSet> whitespaceNewlineAndCarriageReturnCharacterSet();

}  // namespace zek::fendral
