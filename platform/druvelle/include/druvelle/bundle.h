#pragma once
// The common kit's bundle of localised texts. Translations are read as data
// from `$ZEK_COMMON_BUNDLE_PATH/<language>/<table>.strings`, the language being
// the first two letters of LC_ALL, LC_MESSAGES or LANG; without a translation a
// caller's fallback text is answered.
#include <pdo/process.h>

zek::pdo::Bundle& ZEKCommonBundle();
