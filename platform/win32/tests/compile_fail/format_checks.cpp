// Formats that zek::Format must refuse at compile time; each case is compiled
// alone by a test that expects the compiler to name the broken rule. The file
// without a case defined must compile.
#include <windows.h>

void Uses(char* narrow, char16_t* wide, DWORD count, LONG value) {
  zek::Format(narrow, 10, "%lu %ld %ls %S %I64d", count, value, u"w", u"w", int64_t{1});
  zek::Format(wide, 10, u"%s %hs %S", u"w", "n", "n");
#if defined(BARE_LONG)
  long wider = 0;  // 64-bit here: never what %ld reads
  zek::Format(narrow, 10, "%ld", wider);
#elif defined(WIDE_TEXT_IN_NARROW_S)
  zek::Format(narrow, 10, "%s", u"wide");
#elif defined(NARROW_TEXT_IN_WIDE_S)
  zek::Format(wide, 10, u"%s", "narrow");
#elif defined(INT64_IN_D)
  zek::Format(narrow, 10, "%d", int64_t{1});
#elif defined(MISSING_VALUE)
  zek::Format(narrow, 10, "%d %d", 1);
#elif defined(EXTRA_VALUE)
  zek::Format(narrow, 10, "%d", 1, 2);
#elif defined(PERCENT_N)
  zek::Format(narrow, 10, "%d%n", 1);
#endif
}
