// The account library's one export, as the SAL server calls it: the server or
// domain argument is not used (accounts are local to the store).
#include <ulverin/ulverin.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) int VerifyUserAccount(char*, char* login, char* password) {
  if (login == nullptr || password == nullptr) return zek::ulverin::kLogonRefused;
  return zek::ulverin::Verify(std::string_view(login, std::strlen(login)),
                              std::string_view(password, std::strlen(password)));
}
