/*
 * Supplies a user and a session that tests can create on the stack and pass where SAL interfaces
 * are expected. The session hands out the user it was built with, or fails if it has none, and the
 * user answers only for its id and login name. Both expose their reference counts, so a test can
 * check that nothing is still held after a call.
 */
#pragma once
// A SAL session whose user (or none) the report adapters ask for.
#include <VyKSalUsers.h>

#include <atomic>
#include <string>

class CFakeReportUser : public IVyKSalUser {
 public:
  CFakeReportUser(LONG id, std::u16string login) : id_(id), login_(std::move(login)) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalUser))) {
      *out = static_cast<IVyKSalUser*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Reaching zero deletes nothing; the test owns the object and must keep it alive while anyone
  // uses it.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetUserId)(LONG* id) override { return *id = id_, S_OK; }
  // Each call allocates a new string, which the caller frees with SysFreeString.
  STDMETHOD(GetUserLoginName)(BSTR* login) override {
    *login = SysAllocString(login_.c_str());
    return S_OK;
  }
  // From here on the methods return E_NOTIMPL and leave their output arguments unwritten.
  STDMETHOD(GetUserName)(BSTR*, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserFormattedName)(LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserNamePrefix)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserNameSuffix)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(IsAuthenticated)(char*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserActivities)(LONG*, tagSVyKAuthActivity**) override { return E_NOTIMPL; }
  STDMETHOD(IsActivityAllowed)(StudyStateEnum, BSTR, char*) override { return E_NOTIMPL; }
  STDMETHOD(GetConfiguration)(REFIID, void**) override { return E_NOTIMPL; }
  STDMETHOD(IsUserActive)(char*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserPriority)(ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserOtherId)(ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserContactInfo)(tagBSPersonContactInfo*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserDomain)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserType)(ESalUserType*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserActivitiesEx)(LONG*, tagSVyKAuthActivityEx**) override { return E_NOTIMPL; }
  STDMETHOD(IsActivityAllowedEx)(StudyStateEnum, BSTR, char*, char*) override { return E_NOTIMPL; }
  STDMETHOD(GetUserGroupsList)(LONG*, BSTR**) override { return E_NOTIMPL; }
  // Starts at 0, not 1, so a balanced user ends at 0 again.
  std::atomic<ULONG> refs{0};

 private:
  LONG id_;
  std::u16string login_;
};

class CFakeReportSession : public IVyKSalSession {
 public:
  // The user is borrowed without a reference and must outlive the session.
  explicit CFakeReportSession(IVyKSalUser* user = nullptr) : user_(user) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalSession))) {
      *out = static_cast<IVyKSalSession*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  // The output is written before the check, so a session without a user yields null together with
  // E_FAIL. Otherwise the caller receives a reference it has to release.
  STDMETHOD(GetSessionUser)(IVyKSalUser** user) override {
    *user = user_;
    if (!user_) return E_FAIL;
    user_->AddRef();
    return S_OK;
  }
  STDMETHOD(GetSessionType)(LONG* type) override { return *type = 3, S_OK; }
  std::atomic<ULONG> refs{0};

 private:
  IVyKSalUser* user_;
};
