// Phone numbers.
#include <Fendral/ZEKPhoneNumber.h>

using namespace zek::pdo;

namespace zek::fendral {
namespace {

// Holds a phone number as country, city, local and extension parts along with the text as entered,
// and checks, formats, compares and archives it. Text passes isValid and is then stripped of
// filler into the local part alone, while withParts keeps given parts separate. The three
// representations are built from these fields when asked for. Encoder and decoder depend on the
// same order of the five fields.
constexpr std::u16string_view kFiller = u"+( )-.EXText";
bool IsFiller(char16_t c) { return kFiller.find(c) != std::u16string_view::npos; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsDial(char16_t c) { return IsDigit(c) || c == u'#' || c == u'*' || c == u','; }
std::u16string T(const StringPtr& s) { return s ? s->text() : std::u16string(); }
StringPtr CopyOf(const StringPtr& s) { return s ? String::make(s->text()) : nullptr; }

}  // namespace

ZEKPhoneNumber::ZEKPhoneNumber(StringPtr country, StringPtr city, StringPtr local, StringPtr extension,
                               StringPtr asEntered)
    : country_(std::move(country)),
      city_(std::move(city)),
      local_(std::move(local)),
      extension_(std::move(extension)),
      asEntered_(std::move(asEntered)) {}

ZEKPhoneNumberPtr ZEKPhoneNumber::withParts(StringPtr country, StringPtr city, StringPtr local, StringPtr extension) {
  // Must come before the parts are moved into the new object below, which would leave them nil
  // here.
  auto entered = String::make(T(country) + T(city) + T(local) + T(extension));
  return std::make_shared<ZEKPhoneNumber>(std::move(country), std::move(city), std::move(local),
                                          std::move(extension), std::move(entered));
}

bool ZEKPhoneNumber::isValid(const StringPtr& text) {
  if (!text || text->length() == 0) return false;
  bool digit = false;
  for (char16_t c : text->text()) {
    if (!IsFiller(c) && !IsDial(c)) return false;
    digit |= IsDigit(c);
  }
  // Filler and dial signs alone are not enough: "#*" is refused, as at least one digit is needed.
  return digit;
}

// Nothing is split off: "555-1234 Ext. 12" gives the local part "555123412" with the other parts
// nil. The entered text is kept unchanged, and invalid text gives nil.
ZEKPhoneNumberPtr ZEKPhoneNumber::phoneNumberWithString(const StringPtr& text) {
  if (!isValid(text)) return nullptr;
  std::u16string local;
  for (char16_t c : text->text())
    if (!IsFiller(c)) local += c;
  return std::make_shared<ZEKPhoneNumber>(nullptr, nullptr, String::make(std::move(local)), nullptr, text);
}

StringPtr ZEKPhoneNumber::stringUsingStyle(int32_t style) const {
  switch (style) {
    case 0: return basicRepresentation();
    case 1: return dialingRepresentation();
    case 2: return asEnteredRepresentation();
    default: return nullptr;
  }
}

StringPtr ZEKPhoneNumber::basicRepresentation() const {
  std::u16string out = T(country_);
  // The separator is added only when something stands before the part. Parts 1, 555, 1234 and 12
  // give "1-555-1234 Ext. 12"; without country and city the result is "1234 Ext. 12".
  auto add = [&](const StringPtr& part, std::u16string_view sep) {
    if (!part) return;
    if (!out.empty()) out += sep;
    out += part->text();
  };
  add(city_, u"-");
  add(local_, u"-");
  add(extension_, u" Ext. ");
  return String::make(std::move(out));
}

StringPtr ZEKPhoneNumber::dialingRepresentation() const {
  return String::make(T(country_) + T(city_) + T(local_) + T(extension_));
}

// The entered text counts too, so "555-1234" and "5551234" are not equal although they dial the
// same.
bool ZEKPhoneNumber::isEqualToPhoneNumber(const ZEKPhoneNumber& o) const {
  return this == &o || (IsEqual(country_, o.country_) && IsEqual(city_, o.city_) && IsEqual(local_, o.local_) &&
                        IsEqual(extension_, o.extension_) && IsEqual(asEntered_, o.asEntered_));
}

bool ZEKPhoneNumber::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const ZEKPhoneNumber*>(&other);
  return o != nullptr && isEqualToPhoneNumber(*o);
}

uint32_t ZEKPhoneNumber::hash() const {
  uint32_t h = 0;
  // Sums the same five fields that isEqual compares, so equal numbers hash alike; nil parts add 0.
  for (const StringPtr* p : {&country_, &city_, &local_, &extension_, &asEntered_}) h += *p ? (*p)->hash() : 0;
  return h;
}

std::u16string ZEKPhoneNumber::description() const { return u"\"" + T(asEntered_) + u"\""; }

// The strings are made anew as well, so the copy shares none with this object; nil parts stay nil.
Id ZEKPhoneNumber::copy() const {
  return std::make_shared<ZEKPhoneNumber>(CopyOf(country_), CopyOf(city_), CopyOf(local_), CopyOf(extension_),
                                          CopyOf(asEntered_));
}

void ZEKPhoneNumber::encodeWithCoder(Encoder& coder) const {
  // Nil parts are written too, so there are five objects for the decoder to read back in this
  // order.
  for (const StringPtr* p : {&country_, &city_, &local_, &extension_, &asEntered_}) coder.encodeObject(*p);
}

namespace {
// Taken back when the library is unloaded.
const CodingClassRegistration kRegistered("ZEKPhoneNumber", [](Decoder& coder, uint32_t version) -> Id {
    StringPtr parts[5];
    for (auto& p : parts) {
      Id o = coder.decodeObject();
      // Nil is allowed for a part, but an object that is not a String stops the decoding with an
      // exception.
      if (o && !As<String>(o))
        throw Exception("NSArchiverArchiveInconsistencyException", "ZEKPhoneNumber: a part holds another class");
      p = As<String>(o);
    }
    // Tested after the five parts are read, so the coder has moved past them even when another
    // version gives nil.
    if (version != ZEKPhoneNumber::kClassVersion) return nullptr;
    return std::make_shared<ZEKPhoneNumber>(parts[0], parts[1], parts[2], parts[3], parts[4]);
  });
}  // namespace

}  // namespace zek::fendral
