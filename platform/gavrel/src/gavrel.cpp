// The user-information library: the logon name and the domain of the user the
// process runs for. Stand-in: the login of the process's user id, and this
// computer's name as the domain (there is no Windows domain here). Each writes
// a terminated UTF-8 text into buffer (size in and out, in bytes) and answers
// nonzero; a buffer too small answers 0 with ERROR_INSUFFICIENT_BUFFER and the
// size needed.
#include <windows.h>
#include <win32/text.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int Answer(const std::string& text, char* buffer, DWORD* size) {
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (*size < needed) {
    *size = needed;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetLogonName(char* buffer, DWORD* size) {
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return Answer(found->pw_name, buffer, size);
}

extern "C" __attribute__((visibility("default"))) int GetDomainName(char* buffer, DWORD* size) {
  OLECHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &chars)) return 0;
  return Answer(zek::Utf16ToUtf8(std::u16string_view(name, chars)), buffer, size);
}
