/*
 * Trims and replaces in UTF-16 strings in place, code unit by code unit; both right trims share
 * one loop and differ only in the test they pass it.
 */
#include <Wendrel/Wendrel.h>

namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

template <class Pred>
int TrimEnd(std::u16string& text, Pred match) {
  if (text.empty()) return -1;
  size_t end = text.size();
  while (end > 0 && match(text[end - 1])) --end;
  text.erase(end);
  return 0;
}
}  // namespace

unsigned ReplaceAll(std::u16string& text, char16_t from, char16_t to) {
  if (from == 0 || to == 0 || text.empty()) return 0;
  unsigned count = 0;
  // Resuming at pos + 1 skips the character just written, so the loop ends even when from equals
  // to.
  for (size_t pos = text.find(from); pos != std::u16string::npos; pos = text.find(from, pos + 1)) {
    text[pos] = to;
    ++count;
  }
  return count;
}

int TrimRight(std::u16string& text) { return TrimEnd(text, IsBlank); }

int TrimRight(std::u16string& text, char16_t c) {
  return TrimEnd(text, [c](char16_t x) { return x == c; });
}

int TrimLeft(std::u16string& text) {
  if (text.empty()) return -1;
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  text.erase(0, begin);
  return 0;
}

// substr clamps n, and position 0 is valid even in an empty text.
std::u16string Left(const std::u16string& text, unsigned n) { return text.substr(0, n); }
