#pragma once
// Account verification against a private store of salted PBKDF2-HMAC-SHA256
// hashes, one account a line:
//   <login>:<iterations>:<salt, hex>:<hash of 32 bytes, hex>
// Logins compare without regard to ASCII case; lines starting with '#' and
// empty lines are skipped. The store must be a regular file of the user that
// no one else can read or write (as a private key file).
//
// Answers, as the library's export VerifyUserAccount gives them:
//   0      the account accepts the password
//   10001  the store cannot be reached (unset, missing, not private, unreadable)
//   10003  the logon is refused (unknown login, wrong password, empty login)
#include <string>
#include <string_view>

namespace zek::ulverin {

inline constexpr int kAccepted = 0;
inline constexpr int kNoAuthenticationServer = 10001;
inline constexpr int kLogonRefused = 10003;

// The store line for an account (random salt).
std::string MakeStoreLine(std::string_view login, std::string_view password, unsigned iterations = 10000);

// Verifies against the store at `path` (see above).
int VerifyAgainstStore(const std::string& path, std::string_view login, std::string_view password);

// The store named by ZEK_ULVERIN_STORE (10001 when unset or empty).
int Verify(std::string_view login, std::string_view password);

}  // namespace zek::ulverin
