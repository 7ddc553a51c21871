#pragma once
// Registration of the SAL server program's classes. Every class registers the
// same keys from one of three scripts (local server; in-process, free-threaded;
// in-process without AppID), filled from the table of the program's classes.
//
//   static HRESULT WINAPI UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_X, b); }
#include <windows.h>

#include <span>

enum class KalvornServerKind { Local, Inproc, InprocNoAppId };

struct KalvornClassInfo {
  const char16_t* progId;  // version-independent; the versioned one adds ".1"
  const char16_t* clsid;
  KalvornServerKind kind;
  const char16_t* typeLib;
};

// Every class the program carries a script for, in object-map order (the four
// factory ProgIDs last; no entry registers them).
std::span<const KalvornClassInfo> KalvornClasses();

// Runs the class's script; E_UNEXPECTED for a CLSID the table lacks.
HRESULT KalvornUpdateRegistry(const CLSID& clsid, BOOL bRegister);
