#pragma once
// Orsine, the user language library: which language the logged-on user prefers,
// which languages the site supports or offers, whether it is multilingual, the
// system's primary language, a language's full record from any one of its keys,
// and the loading of a program's language resources from the folder of the
// current user's language. Answers come from the SAL server, reached through the
// single-user SAL proxy; failures set the thread's COM error information.
//
// Records and strings handed out stay owned by the library and stay valid until
// it is unloaded (callers never free them), except the strings GetLangInfo
// writes into the caller's record, which the caller owns.
//
//   if (const tagSLangType* lang = GetCurrentLanguage()) use(lang->bsCfgExt);
//   HMODULE texts = LoadResourceDll(u"Viewer.dll");  // <program folder>/<code>/Viewer.txt
#include <windows.h>

#include <VyKSalServer.h>

#define ORSINE_API extern "C" __attribute__((visibility("default")))

// False while the program is being registered or installed.
ORSINE_API bool CanLoadResourceDll();
ORSINE_API bool IsMultilingualSite();
ORSINE_API HRESULT SetUserPreferredLanguage(ULONG dwLcid);
// The language of another user (one record per user id), or null.
ORSINE_API tagSLangType* GetOtherOrsine(LONG lUserId);
ORSINE_API tagSLangType* GetSystemPrimaryLanguage();
ORSINE_API tagSLangType* GetCurrentLanguage();
// The string table <name without ".dll">.txt in the current language's folder
// beside the program, loaded as data (LoadStringW, FreeLibrary); or null.
ORSINE_API HMODULE LoadResourceDll(LPCWSTR pszDllName);
// Fill the caller's array of exactly the number of languages (the strings stay
// the library's own); false on any other length.
ORSINE_API bool GetAvailableLanguagesC(tagSLangType* pLangTypeArr, LONG nLangLen);
ORSINE_API bool GetAllLanguagesC(tagSLangType* pLangTypeArr, LONG nLangLen);
ORSINE_API LONG GetNumOfAvailableLanguages();
ORSINE_API LONG GetNumOfAllLanguages();
// Completes the record from the first of its set keys an available language
// matches (id, code, locale id, locale, description); set keys stay as given.
ORSINE_API bool GetLangInfo(tagSLangType* pLangType);
