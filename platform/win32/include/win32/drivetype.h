#pragma once
// Drive types in place of GetDriveType: decided from the file system that holds
// the path (statfs and the mount table) and whether its block device is
// removable. Any path may be given, not only a drive root.
#include <functional>
#include <string>
#include <string_view>

#include <win32/types.h>

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

UINT GetDriveTypeA(LPCSTR path);
UINT GetDriveTypeW(LPCWSTR path);

namespace zek {

// The drive type of a file system type name as the mount table gives it.
UINT DriveTypeOfFileSystem(std::string_view fsType, bool removableDevice);

// Test override. A function set here answers every GetDriveType call while it
// is set (an empty function removes it). Failing that, the environment variable
// ZEK_DRIVE_TYPE (one of unknown, noroot, removable, fixed, remote, cdrom,
// ramdisk) answers for every path, so a program started by a test sees it too.
void SetDriveTypeOverride(std::function<UINT(const std::string& path)> override);

}  // namespace zek
