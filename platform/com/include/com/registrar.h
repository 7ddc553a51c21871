#pragma once
// Runs registration scripts in the ATL registrar's format against the registry
// store, to register or unregister a module's classes.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {39F47681-28B4-449C-8EE9-97971CD0DF58} = s 'VyKStudyLoader Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Free'
//         }
//       }
//     }
//   }
//
// Roots: HKCR, HKCU, HKLM (and their long HKEY_ names). Before a key name:
// NoRemove (kept on unregistration), ForceRemove (its tree is deleted before it is
// written, and removed whole on unregistration), Delete (deleted on registration).
// `= t 'text'` after a key name sets its default value; `val name = t 'text'` sets
// a named value. Types: s (REG_SZ), e (REG_EXPAND_SZ), d (REG_DWORD, decimal or
// 0x hex), b (REG_BINARY, hex digit pairs), m (REG_MULTI_SZ, parts separated by
// the two characters \0). Quoted texts use '' for a quote. Tokens are separated
// by white space. %NAME% is replaced by the replacement given for NAME (names
// without regard to case), %% by a percent sign; the replacement is taken as text
// and never changes the script's structure.
//
// HKCR stands for HKLM\Software\Classes, or HKCU\Software\Classes when the
// registrar works per user. Unregistration removes every key the script names
// that has no subkeys left, except NoRemove keys, and the values it names.
// A script with a syntax error or an unknown replacement changes nothing and
// gives DISP_E_EXCEPTION; a failed registration is undone as far as it can be.
#include <map>
#include <string>
#include <string_view>

#include <windows.h>

namespace zek {

class Registrar {
 public:
  HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item);
  HRESULT ClearReplacements();
  // Per-user registration: HKCR means HKCU\Software\Classes.
  void SetPerUser(bool perUser) { perUser_ = perUser; }
  bool PerUser() const { return perUser_; }

  // The script as UTF-8 text (a resource compiled in with zek_embed_text).
  HRESULT ResourceRegister(std::string_view script);
  HRESULT ResourceUnregister(std::string_view script);
  // The script as wide text.
  HRESULT StringRegister(LPCOLESTR script);
  HRESULT StringUnregister(LPCOLESTR script);

 private:
  HRESULT Run(std::u16string_view script, bool doRegister);

  std::map<std::u16string, std::u16string> replacements_;  // by upper-cased name
  bool perUser_ = false;
};

}  // namespace zek
