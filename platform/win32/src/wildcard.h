#pragma once
// Windows' matching of a listing's name part: without regard to case, '*' for
// any run of characters, '?' for one character (or none before a '.' or at the
// end of the name), "*.*" for every name, dotted or not; a '.' before '?' or '*'
// and a final '.' also match the end of a name ("readme.*" finds README; "*."
// finds names without a dot); a '*' before a '.' stops at the name's last dot.
#include <string>
#include <string_view>
#include <vector>

namespace zek::detail {

class Wildcard {
 public:
  explicit Wildcard(std::u16string_view pattern);
  bool Matches(std::u16string_view name) const;

 private:
  enum Kind : char16_t { kLiteral, kStar, kDosStar, kQm, kDosDot, kEndDot };
  struct Token {
    Kind kind;
    char16_t c;
  };
  std::vector<Token> tokens_;
  bool all_ = false;
};

}  // namespace zek::detail
