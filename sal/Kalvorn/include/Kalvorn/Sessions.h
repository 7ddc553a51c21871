#pragma once
// SAL sessions: the token a client passes to nearly every SAL call, standing for
// one authenticated user. Sessions are made only by the class object of
// VyKSal.VyKSalSession through IVyKSalSessionFactory (IClassFactory's
// CreateInstance always fails), and only for one of the server's own user
// objects that is marked authenticated:
//
//   CComPtr<IVyKSalSessionFactory> factory;
//   CoGetClassObject(CLSID_VyKSalSession, CLSCTX_LOCAL_SERVER, nullptr,
//                    __uuidof(IVyKSalSessionFactory), (void**)&factory);
//   CComPtr<IVyKSalSession> session;
//   factory->CreateSalSession(user, __uuidof(IVyKSalSession), (void**)&session);
#include <atlbase.h>
#include <atlcom.h>

#include <VyKSalUsers.h>
#include <framework/lifetime.h>

inline constexpr CLSID CLSID_VyKSalSession = MakeGuid("{7DBB6493-54E1-4E5C-BBFC-1AFF6D5CDCC9}");
// Only the registration script names it: no class object is registered under it.
inline constexpr CLSID CLSID_VyKSalSessionFactory = MakeGuid("{D39E928D-0B0C-4250-8219-D6E65CFF66BC}");

class CVyKSalSessionFactory;

// The session's connection point; the session never fires.
template <class T>
class CProxy_IVyKSalSessionEvents : public ATL::IConnectionPointImpl<T, &IID_IVyKSalSessionEvents> {};

class ATL_NO_VTABLE CVyKSalSession : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public ATL::CComCoClass<CVyKSalSession, &CLSID_VyKSalSession>,
                                     public IVyKSalSession,
                                     public ISupportErrorInfo,
                                     public ATL::IConnectionPointContainerImpl<CVyKSalSession>,
                                     public CProxy_IVyKSalSessionEvents<CVyKSalSession> {
 public:
  CVyKSalSession() = default;

  DECLARE_CLASSFACTORY_EX(CVyKSalSessionFactory)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalSession)
  COM_INTERFACE_ENTRY(IVyKSalSession)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CVyKSalSession)
  CONNECTION_POINT_ENTRY(IID_IVyKSalSessionEvents)
  END_CONNECTION_POINT_MAP()

  void FinalRelease();

  // Stores the user and asks whether it is authenticated: E_ABORT when it is
  // not, or when it is not one of the server's own user objects.
  HRESULT Initialize(IVyKSalUser* ipSalUser);

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(GetSessionUser)(IVyKSalUser** oppSalUser) override;
  STDMETHOD(GetSessionType)(LONG* oeSessionType) override;

 private:
  ATL::CComPtr<IVyKSalUser> m_pUser;
};

// The class object of VyKSal.VyKSalSession.
class ATL_NO_VTABLE CVyKSalSessionFactory : public ATL::CComClassFactory,
                                            public ISupportErrorInfo,
                                            public IVyKSalSessionFactory {
 public:
  BEGIN_COM_MAP(CVyKSalSessionFactory)
  COM_INTERFACE_ENTRY(IVyKSalSessionFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // E_POINTER for a null out, else E_FAIL: sessions come from CreateSalSession only.
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** oppvObj) override;
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(CreateSalSession)(IVyKSalUser* ipSalUser, REFIID iRiid, void** oppSession) override;
};

// Whether `user` is one of the server's own user objects (the ones its user
// collection made); a client's own object, or any object while no server
// lives, is not. Sessions and authentication accept only these.
bool KalvornIsServerUser(IUnknown* user);

// The user of one of the server's own sessions (those CreateSalSession made,
// and the ones the server makes for itself), found by the session pointer
// alone: no method of the object is called, so a client's own object can
// neither name a user nor hold the caller up. S_OK with a reference for the
// caller; E_ACCESSDENIED (null user) for any other object, null included.
HRESULT KalvornOwnSessionUser(IVyKSalSession* session, IVyKSalUser** user);
// The server's own session classes enter a session with its user once it is
// made, and leave it in their final release.
void KalvornEnterOwnSession(IVyKSalSession* session, IVyKSalUser* user);
void KalvornLeaveOwnSession(IVyKSalSession* session);
