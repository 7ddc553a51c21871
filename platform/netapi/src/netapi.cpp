/*
 * Each query fails after nulling the caller's out pointer, if one was given, so no stale address
 * reaches NetApiBufferFree.
 */
#include <lm.h>

#include <cstdlib>

extern "C" NET_API_STATUS NetGetDCName(LPCWSTR, LPCWSTR, LPBYTE* buffer) {
  if (buffer) *buffer = nullptr;
  return NERR_DCNotFound;
}

extern "C" NET_API_STATUS NetGetAnyDCName(LPCWSTR, LPCWSTR, LPBYTE* buffer) {
  if (buffer) *buffer = nullptr;
  return NERR_DCNotFound;
}

extern "C" NET_API_STATUS NetServerGetInfo(LPWSTR, DWORD, LPBYTE* buffer) {
  if (buffer) *buffer = nullptr;
  return NERR_DCNotFound;
}

extern "C" NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  // free ignores null, so releasing a failed query's result still returns NERR_Success.
  std::free(buffer);
  return NERR_Success;
}
