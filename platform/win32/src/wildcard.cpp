/*
 * Turns a listing's mask into tokens once, then tests names against them. The constructor and
 * Matches both put their text through Upcase, which makes the comparison blind to case. A '*' or
 * '.' gets its kind from the character after it, so the matcher need not look ahead in the mask.
 * Matches tries the tokens recursively and keeps each answer in a table, so masks with several
 * stars do not repeat work.
 */
#include "wildcard.h"

#include "fold.h"

namespace zek::detail {

Wildcard::Wildcard(std::u16string_view pattern) {
  all_ = pattern == u"*" || pattern == u"*.*";
  std::u16string p = Upcase(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
    if (c == u'*') {
      tokens_.push_back({next == u'.' ? kDosStar : kStar, c});
    } else if (c == u'?') {
      tokens_.push_back({kQm, c});
    } else if (c == u'.' && (next == u'?' || next == u'*')) {
      // "readme.*" ends in kDosDot and kStar: on README the first takes the end of the name as its
      // dot and the second takes nothing.
      tokens_.push_back({kDosDot, c});
    } else if (c == u'.' && i + 1 == p.size()) {
      tokens_.push_back({kEndDot, c});
    } else {
      tokens_.push_back({kLiteral, c});
    }
  }
}

bool Wildcard::Matches(std::u16string_view nameIn) const {
  if (all_) return true;
  std::u16string n = Upcase(nameIn);
  const size_t P = tokens_.size(), N = n.size();
  size_t lastDot = n.rfind(u'.');
  // memo[pi * (N + 1) + ni]: 0 unknown, 1 no, 2 yes.
  std::vector<char> memo((P + 1) * (N + 1), 0);
  auto match = [&](auto&& self, size_t pi, size_t ni) -> bool {
    char& m = memo[pi * (N + 1) + ni];
    if (m) return m == 2;
    bool r = false;
    if (pi == P) {
      r = ni == N;
    } else {
      const Token& t = tokens_[pi];
      switch (t.kind) {
        case kStar:
          for (size_t k = ni; k <= N && !r; ++k) r = self(self, pi + 1, k);
          break;
        case kDosStar: {
          // For "*.txt" on "a.b.txt" the star may reach index 3, the last dot; past that dot, or
          // without one, it may run to the end.
          size_t limit = (lastDot != std::u16string::npos && ni <= lastDot) ? lastDot : N;
          for (size_t k = ni; k <= limit && !r; ++k) r = self(self, pi + 1, k);
          break;
        }
        case kQm:
          if (ni < N && n[ni] != u'.') r = self(self, pi + 1, ni + 1);
          if (!r && (ni == N || n[ni] == u'.')) r = self(self, pi + 1, ni);
          break;
        case kDosDot:
          if (ni < N && n[ni] == u'.') r = self(self, pi + 1, ni + 1);
          if (!r && ni == N) r = self(self, pi + 1, ni);
          break;
        case kEndDot:
          r = ni == N || (ni + 1 == N && n[ni] == u'.');
          break;
        case kLiteral:
          r = ni < N && n[ni] == t.c && self(self, pi + 1, ni + 1);
          break;
      }
    }
    m = r ? 2 : 1;
    return r;
  };
  return match(match, 0, 0);
}

}  // namespace zek::detail
