#pragma once
// The study store's configuration helper: finds the logged-on user, session and
// SAL server through the single-user SAL proxy (or, given a login name, reads
// another user's configuration). Without a proxy or a manager it answers every
// read with the caller's default.
//
//   CConfigSupportHelper helper(u"diskrw", nullptr);
//   OLECHAR path[1024] = {};
//   helper.GetConfigString(u"WQS.VIEWER_PATH", path, 1024, u"");
#include <framework/config_support_helper.h>

#include <SalSingleUserProxy.h>
#include <VyKSalUsers.h>

class CConfigSupportHelper : public CConfigSupportHelperBase {
 public:
  CConfigSupportHelper(const OLECHAR* family, const OLECHAR* otherUserLogin);
  ~CConfigSupportHelper() override;

  HRESULT GetSalServerAndSession(IVyKSalLocalizationServer** oppServer, IVyKSalSession** oppSession) override;
  // Re-creates the proxy and the manager when the proxy is missing, then loads.
  HRESULT InitializeConfiguration(const OLECHAR* family) override;
  HRESULT ReloadConfiguration(const OLECHAR* family) { return InitializeConfiguration(family); }
  HRESULT LoadConfiguration(const OLECHAR* family) override;
  HRESULT SaveConfiguration() override;

 private:
  void CreateProxy();
  void CreateConfigManager();
  HRESULT GetConfigSupportForCurrentUser(ISalConfigSupportManager** manager);
  HRESULT GetConfigSupportForOtherUser(const OLECHAR* login, ISalConfigSupportManager** manager);
  HRESULT GetSalSession(IVyKSalSession** session);

  ATL::CComPtr<IVyKSalSingleUserProxy> m_pProxy;
  ATL::CComBSTR m_bstrOtherLogin;
};
