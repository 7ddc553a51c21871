// A user-information library whose logon name cannot be had: the server's
// construction must then fail cleanly after both of its workers started.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) int GetLogonName(char*, DWORD*) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}
extern "C" __attribute__((visibility("default"))) int GetDomainName(char* buffer, DWORD* size) {
  if (buffer && size && *size > 0) buffer[0] = 0;
  return 1;
}
