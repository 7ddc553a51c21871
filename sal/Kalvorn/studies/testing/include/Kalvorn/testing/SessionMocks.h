#pragma once
// GoogleMock forms of the caller's session and user, as the study calls them.
// Counted, test-owned.
//
//   NiceMock<MockSalUser> user;          // id 42, no activity allowed
//   NiceMock<MockSalSession> session(&user);
//   study->OpenStudy(session.Session(), 0, 0, &status, &userId);
#include <VyKSalUsers.h>
#include <gmock/gmock.h>

#include <atomic>

template <class Itf>
class CCountedMock : public Itf {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, __uuidof(Itf))) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_ref); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_ref); }
  LONG Held() const { return m_ref.load() - 1; }

 private:
  std::atomic<LONG> m_ref{1};
};

class MockSalUser : public CCountedMock<IVyKSalUser> {
 public:
  explicit MockSalUser(LONG id = 42);
  IVyKSalUser* User() { return this; }
  // Allows exactly the named activity (for any state); null: none.
  void AllowOnly(const char16_t* activity);

  MOCK_METHOD(HRESULT, GetUserId, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetUserLoginName, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserName, (BSTR*, BSTR*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserFormattedName, (LONG, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserNamePrefix, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserNameSuffix, (BSTR*), (override));
  MOCK_METHOD(HRESULT, IsAuthenticated, (char*), (override));
  MOCK_METHOD(HRESULT, GetUserActivities, (LONG*, tagSVyKAuthActivity**), (override));
  MOCK_METHOD(HRESULT, IsActivityAllowed, (StudyStateEnum, BSTR, char*), (override));
  MOCK_METHOD(HRESULT, GetConfiguration, (REFIID, void**), (override));
  MOCK_METHOD(HRESULT, IsUserActive, (char*), (override));
  MOCK_METHOD(HRESULT, GetUserPriority, (ULONG*), (override));
  MOCK_METHOD(HRESULT, GetUserOtherId, (ULONG*), (override));
  MOCK_METHOD(HRESULT, GetUserContactInfo, (tagBSPersonContactInfo*), (override));
  MOCK_METHOD(HRESULT, GetUserDomain, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserType, (ESalUserType*), (override));
  MOCK_METHOD(HRESULT, GetUserActivitiesEx, (LONG*, tagSVyKAuthActivityEx**), (override));
  MOCK_METHOD(HRESULT, IsActivityAllowedEx, (StudyStateEnum, BSTR, char*, char*), (override));
  MOCK_METHOD(HRESULT, GetUserGroupsList, (LONG*, BSTR**), (override));
};

class MockSalSession : public CCountedMock<IVyKSalSession> {
 public:
  // Hands out `user` (null: S_FALSE, no user).
  explicit MockSalSession(MockSalUser* user);
  IVyKSalSession* Session() { return this; }

  MOCK_METHOD(HRESULT, GetSessionUser, (IVyKSalUser**), (override));
  MOCK_METHOD(HRESULT, GetSessionType, (LONG*), (override));
};
