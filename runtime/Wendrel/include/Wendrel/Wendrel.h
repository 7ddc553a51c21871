#pragma once
// Small editing helpers for wide texts read from configuration or user input.
#include <string>

#if defined(WENDREL_BUILD)
#define WENDREL_API __attribute__((visibility("default")))
#else
#define WENDREL_API
#endif

// Replaces every `from` by `to`; 0 when either is NUL or the text is empty.
WENDREL_API unsigned ReplaceAll(std::u16string& text, char16_t from, char16_t to);
// Removes trailing blanks and tabs; -1 for an empty text, else 0.
WENDREL_API int TrimRight(std::u16string& text);
// Removes trailing occurrences of `c`; -1 for an empty text, else 0.
WENDREL_API int TrimRight(std::u16string& text, char16_t c);
// Removes leading blanks and tabs; -1 for an empty text, else 0.
WENDREL_API int TrimLeft(std::u16string& text);
// The first `n` characters (the whole text when n reaches its length).
WENDREL_API std::u16string Left(const std::u16string& text, unsigned n);
