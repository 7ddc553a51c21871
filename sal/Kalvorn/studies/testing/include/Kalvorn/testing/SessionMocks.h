#pragma once
// GoogleMock forms of the caller's session and user. Counted, test-owned.
//
//   NiceMock<MockSalUser> user;          // id 42, no activity allowed
//   NiceMock<MockSalSession> session(&user);
//   study->OpenStudy(session.Session(), 0, 0, &status, &userId);
//
// Without the defaults (every method answers as GoogleMock does until told):
//   NiceMock<MockSalUser> user(MockSalUser::kNoDefaults);
//   NiceMock<MockSalSession> session;
#include <Kalvorn/testing/ComMock.h>
#include <VyKSalUsers.h>
#include <gmock/gmock.h>

class MockSalUser : public CComMock<IVyKSalUser> {
 public:
  struct NoDefaults {};
  static constexpr NoDefaults kNoDefaults{};
  explicit MockSalUser(LONG id = 42);
  explicit MockSalUser(NoDefaults) {}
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

class MockSalSession : public CComMock<IVyKSalSession> {
 public:
  MockSalSession() = default;  // no defaults
  // Hands out `user` (null: S_FALSE, no user).
  explicit MockSalSession(MockSalUser* user);
  IVyKSalSession* Session() { return this; }

  MOCK_METHOD(HRESULT, GetSessionUser, (IVyKSalUser**), (override));
  MOCK_METHOD(HRESULT, GetSessionType, (LONG*), (override));
};
