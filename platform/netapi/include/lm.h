#pragma once
// The network management calls of the SAL server's domain-controller probe.
// Stand-in: there is no Windows domain here; both look-ups answer that no
// domain controller was found, so a caller takes its "no domain" road.
#include <windows.h>

typedef DWORD NET_API_STATUS;
constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_DCNotFound = 2453;

struct SERVER_INFO_101 {
  DWORD sv101_platform_id;
  LPWSTR sv101_name;
  DWORD sv101_version_major;
  DWORD sv101_version_minor;
  DWORD sv101_type;
  LPWSTR sv101_comment;
};

extern "C" {
NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer);
NET_API_STATUS NetGetAnyDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer);
// Answers NERR_DCNotFound for any server (no server information is known).
NET_API_STATUS NetServerGetInfo(LPWSTR serverName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
}
