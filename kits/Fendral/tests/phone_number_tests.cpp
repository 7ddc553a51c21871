// Phone numbers.
#include <gtest/gtest.h>
#include "text_util.h"
#include <Fendral/ZEKPhoneNumber.h>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKPhoneNumber;

using zek::fendral::test::U8;

// The local number drops blanks, brackets, hyphens and plus signs but keeps "*", "#" and the
// comma. The word "ext", in either case and with or without a full stop, is dropped and its digits
// are run on: "555-1234 ext. 12" gives "555123412". Other letters, a no-break space or punctuation
// without digits make the text invalid.
TEST(ZEKPhoneNumber, ValidityAndLocalNumbers) {
  struct Case {
    const char* text;
    const char* local;  // "<nil>": not valid
  } cases[] = {
      {"(555) 123-4567", "5551234567"}, {"555-1234 ext. 12", "555123412"}, {"*67,555#", "*67,555#"},
      {"1-800-FLOWERS", "<nil>"},       {"+-()", "<nil>"},                  {"", "<nil>"},
      {"+1 (555) 123 4567 EXT 9", "155512345679"}, {"555\u00a01234", "<nil>"},
  };
  for (auto& c : cases) {
    auto n = ZEKPhoneNumber::phoneNumberWithString(Str(c.text));
    // An invalid text gives a null object, which must not be dereferenced.
    EXPECT_EQ(n ? U8(n->localNumber()) : "<nil>", c.local) << c.text;
    // The free function has to agree with the factory on each row.
    EXPECT_EQ(zek::fendral::isValidPhoneNumber(Str(c.text)), n != nullptr) << c.text;
  }
  EXPECT_FALSE(ZEKPhoneNumber::isValid(nullptr));
  auto n = ZEKPhoneNumber::phoneNumberWithString(Str("(555) 123-4567"));
  EXPECT_EQ(U8(n->basicRepresentation()), "5551234567");
  // The description quotes the text as it was given, not the stripped digits.
  EXPECT_EQ(n->description(), u"\"(555) 123-4567\"");
}

TEST(ZEKPhoneNumber, StylesEqualityAndCopies) {
  auto full = ZEKPhoneNumber::withParts(Str("1"), Str("555"), Str("1234567"), Str("89"));
  EXPECT_EQ(U8(full->stringUsingStyle(0)), "1-555-1234567 Ext. 89");
  // Styles 1 and 2 give the same digits here; the first number past them answers null.
  EXPECT_EQ(U8(full->stringUsingStyle(1)), "1555123456789");
  EXPECT_EQ(U8(full->stringUsingStyle(2)), "1555123456789");
  EXPECT_EQ(full->stringUsingStyle(3), nullptr);
  auto ext = ZEKPhoneNumber::withParts(nullptr, nullptr, nullptr, Str("42"));
  EXPECT_EQ(U8(ext->basicRepresentation()), "42");

  auto copy = std::dynamic_pointer_cast<ZEKPhoneNumber>(full->copy());
  // Copies are separate objects, so clearing the extension of one must leave the other unequal to
  // it.
  EXPECT_NE(copy, full);
  EXPECT_TRUE(copy->isEqual(*full));
  EXPECT_EQ(copy->hash(), full->hash());
  copy->setExtension(nullptr);
  EXPECT_FALSE(copy->isEqual(*full));
  // A string holding the same digits as the number is still not equal to it.
  EXPECT_FALSE(full->isEqual(*Str("1555123456789")));

  auto back = As<ZEKPhoneNumber>(Unarchive(Archive(full)));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(*full));
}

// An archive written by another version of the class.
class OtherVersion : public Object, public Coding {
 public:
  // Answers the real class's name, so that the archive is taken for a phone number whose version
  // differs.
  std::string className() const override { return "ZEKPhoneNumber"; }
  uint32_t classVersion() const override { return 2; }
  void encodeWithCoder(Encoder& coder) const override {
    for (int i = 0; i < 5; ++i) coder.encodeObject(Str("1"));
  }
};

// A version mismatch gives null rather than a number filled from fields of another layout.
TEST(ZEKPhoneNumber, OtherArchiveVersionDecodesToNil) {
  EXPECT_EQ(Unarchive(Archive(std::make_shared<OtherVersion>())), nullptr);
}

}  // namespace
