/*
 * Checks how a file system's name and a removable flag decide a Windows drive type, then how
 * GetDriveTypeA and GetDriveTypeW answer for real paths. An installed callback outranks the
 * ZEK_DRIVE_TYPE variable, which outranks what the path itself would give.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

TEST(DriveType, FileSystemTypes) {
  struct Case {
    const char* fs;
    bool removable;
    UINT expected;
  } cases[] = {
      {"iso9660", false, DRIVE_CDROM}, {"udf", true, DRIVE_CDROM},
      {"ext4", false, DRIVE_FIXED},    {"xfs", false, DRIVE_FIXED},
      {"btrfs", false, DRIVE_FIXED},   {"overlay", false, DRIVE_FIXED},
      {"vfat", true, DRIVE_REMOVABLE}, {"ext4", true, DRIVE_REMOVABLE},
      {"nfs4", false, DRIVE_REMOTE},   {"cifs", false, DRIVE_REMOTE},
      {"tmpfs", false, DRIVE_RAMDISK}, {"proc", false, DRIVE_UNKNOWN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zek::DriveTypeOfFileSystem(c.fs, c.removable), c.expected) << c.fs;
}

TEST(DriveType, RealPathsAndOverrides) {
  // An inherited value could replace the answers expected from the paths themselves.
  unsetenv("ZEK_DRIVE_TYPE");
  EXPECT_EQ(GetDriveTypeA("/no/such/folder/anywhere"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("/proc"), DRIVE_UNKNOWN);
  EXPECT_EQ(GetDriveTypeW(u"/no/such/folder"), DRIVE_NO_ROOT_DIR);

  setenv("ZEK_DRIVE_TYPE", "cdrom", 1);
  EXPECT_EQ(GetDriveTypeA("/"), DRIVE_CDROM);
  zek::SetDriveTypeOverride([](const std::string& path) {
    return path.rfind("/media", 0) == 0 ? DRIVE_REMOVABLE : DRIVE_FIXED;
  });
  EXPECT_EQ(GetDriveTypeA("/media/stick"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeA("/"), DRIVE_FIXED);
  // The variable is still set, so dropping the callback brings cdrom back; callback and variable
  // are both cleared so that later tests start without them.
  zek::SetDriveTypeOverride(nullptr);
  EXPECT_EQ(GetDriveTypeA("/"), DRIVE_CDROM);
  unsetenv("ZEK_DRIVE_TYPE");
}
