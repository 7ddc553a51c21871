#pragma once
// GoogleMock forms of the caller's session and user as the study calls them
// (their slots, <Kalvorn/SessionSlots.h>). Counted, test-owned.
//
//   NiceMock<MockSalUser> user;          // id 42, no activity allowed
//   NiceMock<MockSalSession> session(&user);
//   study->OpenStudy(session.Session(), 0, 0, &status, &userId);
#include <Kalvorn/SessionSlots.h>
#include <gmock/gmock.h>

#include <atomic>

template <class Slots>
class CSlotsMock : public Slots {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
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

class MockSalUser : public CSlotsMock<ISalUserSlots> {
 public:
  explicit MockSalUser(LONG id = 42);
  IVyKSalUser* User() { return reinterpret_cast<IVyKSalUser*>(static_cast<ISalUserSlots*>(this)); }
  // Allows exactly the named activity (for any state); null: none.
  void AllowOnly(const char16_t* activity);

  MOCK_METHOD(HRESULT, GetUserId, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetUserLoginName, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserName, (BSTR*, BSTR*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserFormattedName, (LONG, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserNamePrefix, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUserNameSuffix, (BSTR*), (override));
  MOCK_METHOD(HRESULT, IsAuthenticated, (char*), (override));
  MOCK_METHOD(HRESULT, GetUserActivities, (LONG*, void**), (override));
  MOCK_METHOD(HRESULT, IsActivityAllowed, (StudyStateEnum, BSTR, char*), (override));
};

class MockSalSession : public CSlotsMock<ISalSessionSlots> {
 public:
  // Hands out `user` (null: S_FALSE, no user).
  explicit MockSalSession(MockSalUser* user);
  IVyKSalSession* Session() { return reinterpret_cast<IVyKSalSession*>(static_cast<ISalSessionSlots*>(this)); }

  MOCK_METHOD(HRESULT, GetSessionUser, (IUnknown**), (override));
  MOCK_METHOD(HRESULT, GetSessionType, (LONG*), (override));
};
