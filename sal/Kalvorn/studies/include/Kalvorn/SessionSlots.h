#pragma once
// The calls the study object makes on its caller's session and user objects.
// Those interfaces belong to the server's session part; the study reaches them
// through their slots (IUnknown's three, then the methods in this order), which
// is all a caller of a COM interface relies on.
//
//   ATL::CComPtr<IUnknown> user;
//   HRESULT hr = SessionSlots(session)->GetSessionUser(&user);
//   LONG id = 0;
//   hr = UserSlots(user)->GetUserId(&id);
#include <VyKSalStudy.h>

struct ISalSessionSlots : IUnknown {
  STDMETHOD(GetSessionUser)(IUnknown** oppSalUser) = 0;  // S_FALSE: no user
  STDMETHOD(GetSessionType)(LONG* oeSessionType) = 0;
};

struct ISalUserSlots : IUnknown {
  STDMETHOD(GetUserId)(LONG* opnUserId) = 0;
  STDMETHOD(GetUserLoginName)(BSTR* opbstrUserLoginName) = 0;
  STDMETHOD(GetUserName)(BSTR* opbstrLast, BSTR* opbstrFirst, BSTR* opbstrMiddle) = 0;
  STDMETHOD(GetUserFormattedName)(LONG inFullForm, BSTR* opbstrName) = 0;
  STDMETHOD(GetUserNamePrefix)(BSTR* opbstrUserNamePrefix) = 0;
  STDMETHOD(GetUserNameSuffix)(BSTR* opbstrUserNameSuffix) = 0;
  STDMETHOD(IsAuthenticated)(char* opbAuthenticated) = 0;
  STDMETHOD(GetUserActivities)(LONG* opnCount, void** oppActivities) = 0;
  STDMETHOD(IsActivityAllowed)(StudyStateEnum ieState, BSTR ibstrActivity, char* opbAllowed) = 0;
};

inline ISalSessionSlots* SessionSlots(IVyKSalSession* session) { return reinterpret_cast<ISalSessionSlots*>(session); }
inline ISalUserSlots* UserSlots(IUnknown* user) { return static_cast<ISalUserSlots*>(user); }
inline ISalUserSlots* UserSlots(IVyKSalUser* user) { return reinterpret_cast<ISalUserSlots*>(user); }
