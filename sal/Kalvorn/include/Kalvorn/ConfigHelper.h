#pragma once
// The SAL server's configuration helper: one configuration family for one SAL
// user and session, on the framework's base (language-dependent keys, the
// value query). The user gives the configuration manager.
//
//   CConfigSupportHelperEx helper(u"QXSalServer", session, user);
//   OLECHAR** strings = nullptr; int count = 0;
//   if (SUCCEEDED(helper.GetConfigVectorString(u"TRACE.LEVELS", &strings, &count, 255))) ...
//   KalvornFreeConfigStrings(strings, count);
#include <atlbase.h>

#include <VyKSalUsers.h>
#include <framework/config_support_helper.h>

class CConfigSupportHelperEx : public CConfigSupportHelperBase {
 public:
  // Without a session or a user the helper has no manager and every
  // operation reports so.
  CConfigSupportHelperEx(const OLECHAR* family, IVyKSalSession* session, IUnknown* user);

  HRESULT GetSalServerAndSession(IVyKSalLocalizationServer** oppServer, IVyKSalSession** oppSession) override;
  HRESULT InitializeConfiguration(const OLECHAR* ipszFamily) override;
  HRESULT LoadConfiguration(const OLECHAR* ipszFamily) override;
  // Saves nothing in a session of type 3 (answers the type query's result).
  HRESULT SaveConfiguration() override;

  // The variable as strings: a task-allocator array of `count` task-allocator
  // buffers of maxLength + 1 characters, each holding at most maxLength - 1
  // characters of its value. Free with KalvornFreeConfigStrings.
  HRESULT GetConfigVectorString(const OLECHAR* name, OLECHAR*** strings, int* count, int maxLength);

 private:
  ATL::CComPtr<IVyKSalSession> m_pSession;
  ATL::CComPtr<IUnknown> m_pUser;
};

void KalvornFreeConfigStrings(OLECHAR** strings, int count);
