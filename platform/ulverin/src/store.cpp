/*
 * Checks a login and password against a text file of accounts, one "login:iterations:salt:hash"
 * line each, using PBKDF2 over SHA-256. Verify takes the file's path from ZEK_ULVERIN_STORE and
 * passes it to VerifyAgainstStore, which reads the file under conditions on its type, owner, mode
 * and size, then compares a freshly derived hash with the one on the login's first line.
 * MakeStoreLine writes the same format through the same Derive, so a change to the fields or the
 * derivation has to be made on both sides.
 */
#include <ulverin/ulverin.h>

#include <win32/env.h>
#include <win32/mediafile.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zek::ulverin {

namespace {

constexpr size_t kHashBytes = 32;
constexpr size_t kSaltBytes = 16;
constexpr size_t kMaxStoreBytes = 1 << 20;
constexpr unsigned long kMaxIterations = 10'000'000;

std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or a character that is not a hex digit gives no value; an empty string gives an
// empty vector.
std::optional<std::vector<uint8_t>> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = Nibble(s[i]), lo = Nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// out must have room for kHashBytes. The iteration count is narrowed to int, and
// VerifyAgainstStore's limit of kMaxIterations keeps it well within range.
bool Derive(std::string_view password, const std::vector<uint8_t>& salt, unsigned long iterations, uint8_t* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), kHashBytes,
                           out) == 1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLogin(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The store's bytes when it is a private regular file of this user. Opened as a
// medium file: a FIFO or a device at the path must not hold the one worker
// that verifies.
std::optional<std::string> ReadPrivateStore(const std::string& path) {
  int fd = zek::OpenMediumFile(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  // fstat looks at the open descriptor, so the checks and the reads concern the same file even if
  // the path is replaced meanwhile. The mask 077 covers the group and other bits: 0644 & 077 is
  // 044, so such a store is refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      static_cast<size_t>(st.st_size) <= kMaxStoreBytes) {
    bytes.emplace();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes->size() <= kMaxStoreBytes) bytes->append(buffer, n);
    // The size is tested again because the file may grow after fstat. A read error or an overlong
    // file gives no store, not a shortened one.
    if (n < 0 || bytes->size() > kMaxStoreBytes) bytes.reset();
    OPENSSL_cleanse(buffer, sizeof buffer);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// For "Reader" and 1000 the line is "Reader:1000:", 32 hex digits of fresh salt, a colon and 64
// hex digits of hash, with no line end. If the random source or the derivation fails, the result
// is an empty string.
std::string MakeStoreLine(std::string_view login, std::string_view password, unsigned iterations) {
  std::vector<uint8_t> salt(kSaltBytes);
  uint8_t hash[kHashBytes];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !Derive(password, salt, iterations, hash))
    return std::string();
  std::string line = std::string(login) + ":" + std::to_string(iterations) + ":" + Hex(salt.data(), salt.size()) +
                     ":" + Hex(hash, kHashBytes);
  OPENSSL_cleanse(hash, sizeof hash);
  return line;
}

int VerifyAgainstStore(const std::string& path, std::string_view login, std::string_view password) {
  std::optional<std::string> store = ReadPrivateStore(path);
  if (!store) return kNoAuthenticationServer;
  if (login.empty()) return kLogonRefused;
  // The first line of the login decides, so one verification derives at most
  // once (up to kMaxIterations); a later line of the same login only marks a
  // malformed store.
  int answer = kLogonRefused;
  bool decided = false;
  size_t start = 0;
  while (start < store->size()) {
    size_t end = store->find('\n', start);
    if (end == std::string::npos) end = store->size();
    std::string_view line(store->data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The login may hold colons: the last three fields are fixed.
    size_t c3 = line.rfind(':');
    // In "dom:odd:1000:aa:bb" c3 is 15, c2 is 12 and c1 is 7, which leaves "dom:odd" as the login.
    // The tests for 0 stop c3 - 1 from wrapping round to npos, which would search the whole line
    // again.
    size_t c2 = c3 == std::string_view::npos || c3 == 0 ? std::string_view::npos : line.rfind(':', c3 - 1);
    size_t c1 = c2 == std::string_view::npos || c2 == 0 ? std::string_view::npos : line.rfind(':', c2 - 1);
    if (c1 == std::string_view::npos || !SameLogin(line.substr(0, c1), login)) continue;
    if (decided) {
      const std::string text = "ulverin: the account store " + path + " holds login " + std::string(login) +
                               " more than once; its first line is used.\n";
      ::OutputDebugStringA(text.c_str());
      break;
    }
    // Set before the fields are checked, so a damaged first line still closes the login to later
    // lines.
    decided = true;
    std::string iterText(line.substr(c1 + 1, c2 - c1 - 1));
    char* stop = nullptr;
    unsigned long iterations = std::strtoul(iterText.c_str(), &stop, 10);
    auto salt = Unhex(line.substr(c2 + 1, c3 - c2 - 1));
    auto expected = Unhex(line.substr(c3 + 1));
    if (iterText.empty() || *stop != '\0' || iterations == 0 || iterations > kMaxIterations || !salt ||
        !expected || expected->size() != kHashBytes)
      continue;  // a damaged line accepts nothing
    uint8_t hash[kHashBytes];
    bool derived = Derive(password, *salt, iterations, hash);
    // CRYPTO_memcmp takes a time that does not depend on where the bytes differ.
    if (derived && CRYPTO_memcmp(hash, expected->data(), kHashBytes) == 0) answer = kAccepted;
    OPENSSL_cleanse(hash, sizeof hash);
  }
  OPENSSL_cleanse(store->data(), store->size());
  return answer;
}

int Verify(std::string_view login, std::string_view password) {
  std::optional<std::string> path = zek::GetEnvironmentString("ZEK_ULVERIN_STORE");
  if (!path || path->empty()) return kNoAuthenticationServer;
  return VerifyAgainstStore(*path, login, password);
}

}  // namespace zek::ulverin
