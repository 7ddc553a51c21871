// Bilingual strings and shared character sets.
#include <Fendral/ZEKBilingualString.h>

using namespace zek::pdo;

namespace zek::fendral {

// Pairs an original text with its localized form in one string, and supplies two shared character
// sets. originalString and localizedString undo the pairing; they answer a plain string unchanged,
// so callers need not know which kind they hold.
StringPtr stringWithOriginalString(StringPtr original, const StringPtr& localized) {
  return std::make_shared<ZEKBilingualString>(std::move(original), localized);
}

StringPtr originalString(const StringPtr& s) {
  if (auto b = std::dynamic_pointer_cast<ZEKBilingualString>(s)) return b->originalString();
  return s;
}

StringPtr localizedString(const StringPtr& s) {
  if (auto b = std::dynamic_pointer_cast<ZEKBilingualString>(s)) return b->localizedString();
  return s;
}

std::shared_ptr<const CharacterSet> alphanumericAndWhitespaceCharacterSet() {
  // Built on the first call and shared from then on; C++ runs this initialization once even with
  // several threads.
  static const std::shared_ptr<const CharacterSet> set =
      CharacterSet::alphanumericCharacterSet()->unionWith(*CharacterSet::whitespaceCharacterSet());
  return set;
}

std::shared_ptr<const CharacterSet> whitespaceNewlineAndCarriageReturnCharacterSet() {
  static const std::shared_ptr<const CharacterSet> set =
      CharacterSet::whitespaceAndNewlineCharacterSet()->unionWith(*CharacterSet::characterSetWithRange(U'\r', 1));
  return set;
}

}  // namespace zek::fendral
