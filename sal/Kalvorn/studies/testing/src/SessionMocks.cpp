/*
 * Gives the mock user and session default answers that a test can still override: the session
 * hands out its user, and the user reports one fixed id and permits at most one activity.
 */
#include <Kalvorn/testing/SessionMocks.h>

#include <oleauto.h>

#include <string>

using ::testing::_;
using ::testing::Invoke;

MockSalUser::MockSalUser(LONG id) {
  ON_CALL(*this, GetUserId(_)).WillByDefault(Invoke([id](LONG* out) {
    *out = id;
    return S_OK;
  }));
  AllowOnly(nullptr);
}

void MockSalUser::AllowOnly(const char16_t* activity) {
  // Null and empty both mean that no activity is allowed.
  std::u16string allowed = activity ? activity : u"";
  ON_CALL(*this, IsActivityAllowed(_, _, _)).WillByDefault(Invoke([allowed](StudyStateEnum, BSTR name, char* out) {
    *out = !allowed.empty() && name != nullptr && allowed == name;
    return S_OK;
  }));
}

MockSalSession::MockSalSession(MockSalUser* user) {
  ON_CALL(*this, GetSessionUser(_)).WillByDefault(Invoke([user](IVyKSalUser** out) {
    if (user == nullptr) return S_FALSE;
    *out = user;
    // The caller receives a reference of its own and must release it.
    user->AddRef();
    return S_OK;
  }));
}
