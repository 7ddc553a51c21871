#pragma once
// The localised strings (ids 103 to 109, and the identity dialog's 101, 102 and
// button labels 209 to 216), published as one immutable set so that a reader
// (the authentication worker) never sees a half-replaced set.
#include <Kalvorn/Module.h>

#include <oleauto.h>

#include <memory>
#include <string>

struct KalvornResourceStrings {
  std::u16string notSalUserFormat;        // 103
  std::u16string accountRefusedText;      // 104
  std::u16string authFailedText;          // 105
  std::u16string dlgNotSalUserFormat;     // 106
  std::u16string authFailedCaption;       // 107
  std::u16string notSalUserCaption;       // 108
  std::u16string accountRefusedCaption;   // 109
  std::u16string promptWithPassword;      // 101
  std::u16string promptWithoutPassword;   // 102
  std::u16string buttonLabels[8];         // 209 to 216: OK, Cancel, Yes, No, Abort, Retry, Try Again, Continue
};

// The current set (never null; empty strings before the first load).
std::shared_ptr<const KalvornResourceStrings> KalvornStrings();

// (Re)loads the seven strings from `instance`; a null instance changes nothing.
void LoadResourceStrings(const KalvornResourceInstance& instance);

// The localisation table of a language folder: a code of three letters names
// <program folder>/<code>/KalvornLOC.txt. Any other folder text (a path, a
// drive, "..") gives null with an error trace, as does an empty one; a table
// that cannot be read gives null. Takes ownership of `folder` and frees it.
KalvornResourceInstance LoadResourceDll(BSTR folder);
