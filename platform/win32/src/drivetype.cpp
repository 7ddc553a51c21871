/*
 * Decides which Win32 drive type a path has. GetDriveTypeA asks an installed override first, then
 * the ZEK_DRIVE_TYPE variable, and only then the system: it stats the path, finds the mount with
 * that device number and maps the file system's name to a type, with the kernel's removable flag
 * telling removable discs from fixed ones. GetDriveTypeW converts its path and forwards. The
 * override is shared by the whole process under one mutex.
 */
#include <win32/drivetype.h>
#include <win32/env.h>
#include <win32/text.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace zek {
namespace {

std::mutex g_overrideLock;
// Empty means no override is installed.
std::function<UINT(const std::string&)> g_override;

struct MountEntry {
  std::string fsType;
  unsigned major = 0, minor = 0;  // of the block device behind it (from the source)
  bool found = false;
};

// Finds the mount that holds the device number, from /proc/self/mountinfo:
// "id parent major:minor root mountpoint options [optional...] - fstype source superopts".
MountEntry FindMount(dev_t device) {
  MountEntry entry;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin;
    in >> id >> parent >> majmin;
    unsigned maj = 0, min = 0;
    // A line without a readable device number is skipped, not taken as the end of the table.
    if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (makedev(maj, min) != device) continue;
    // The number of optional fields varies, so the file system type is found by the separator and
    // not by counting columns.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    rest >> entry.fsType;
    entry.major = maj;
    entry.minor = min;
    entry.found = true;
    // Later lines stack on earlier ones; the last mount of the device wins.
  }
  return entry;
}

bool IsRemovableBlockDevice(unsigned major, unsigned minor) {
  if (major == 0) return false;  // no block device (tmpfs, overlay, network)
  std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition has no removable file of its own; its sysfs folder lies inside that of the whole
  // disc, which the second path reads. The first file that yields a number decides.
  for (const char* rel : {"/removable", "/../removable"}) {
    std::ifstream f(base + rel);
    int flag = 0;
    if (f >> flag) return flag == 1;
  }
  return false;
}

// Names must match exactly, in lower case: "Fixed" falls through to DRIVE_UNKNOWN.
UINT FromOverrideName(std::string_view name) {
  static const struct {
    const char* name;
    UINT type;
  } names[] = {{"unknown", DRIVE_UNKNOWN}, {"noroot", DRIVE_NO_ROOT_DIR},
               {"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED},
               {"remote", DRIVE_REMOTE}, {"cdrom", DRIVE_CDROM},
               {"ramdisk", DRIVE_RAMDISK}};
  for (const auto& n : names)
    if (name == n.name) return n.type;
  return DRIVE_UNKNOWN;
}

}  // namespace

// removableDevice matters only for the disk list: udf on a removable device is still DRIVE_CDROM,
// while vfat there is DRIVE_REMOVABLE. A name in none of the lists gives DRIVE_UNKNOWN.
UINT DriveTypeOfFileSystem(std::string_view fs, bool removableDevice) {
  static const char* const cdrom[] = {"iso9660", "udf"};
  static const char* const remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs",
                                       "9p", "ceph", "glusterfs", "afs", "fuse.sshfs",
                                       "davfs", "fuse.davfs2"};
  static const char* const ram[] = {"tmpfs", "ramfs"};
  static const char* const disk[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs",
                                     "jfs", "reiserfs", "zfs", "bcachefs", "nilfs2",
                                     "overlay", "vfat", "msdos", "exfat", "ntfs", "ntfs3",
                                     "fuseblk", "hfsplus", "hfs", "apfs"};
  for (const char* t : cdrom)
    if (fs == t) return DRIVE_CDROM;
  for (const char* t : remote)
    if (fs == t) return DRIVE_REMOTE;
  for (const char* t : ram)
    if (fs == t) return DRIVE_RAMDISK;
  for (const char* t : disk)
    if (fs == t) return removableDevice ? DRIVE_REMOVABLE : DRIVE_FIXED;
  return DRIVE_UNKNOWN;
}

// An empty function removes the override. The call waits for an override that is running, as
// GetDriveTypeA holds the same lock around it.
void SetDriveTypeOverride(std::function<UINT(const std::string&)> override) {
  std::lock_guard<std::mutex> guard(g_overrideLock);
  g_override = std::move(override);
}

}  // namespace zek

UINT GetDriveTypeA(LPCSTR path) {
  std::string p = path ? path : "";
  {
    std::lock_guard<std::mutex> guard(zek::g_overrideLock);
    // Runs with the lock held, so the override must not call GetDriveTypeA or SetDriveTypeOverride
    // itself. It sees a null path as an empty string.
    if (zek::g_override) return zek::g_override(p);
  }
  // Applies whether or not the path exists; an empty value counts as unset.
  if (auto forced = zek::GetEnvironmentString("ZEK_DRIVE_TYPE"); forced && !forced->empty())
    return zek::FromOverrideName(*forced);
  struct stat st;
  if (p.empty() || stat(p.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
  zek::MountEntry mount = zek::FindMount(st.st_dev);
  if (!mount.found) return DRIVE_UNKNOWN;
  return zek::DriveTypeOfFileSystem(mount.fsType, zek::IsRemovableBlockDevice(mount.major, mount.minor));
}

UINT GetDriveTypeW(LPCWSTR path) {
  auto narrow = zek::Utf16ToUtf8Exact(path ? std::u16string_view(path) : std::u16string_view());
  // A path that has no exact UTF-8 form is answered here, before the override or the variable is
  // asked.
  if (!narrow) return DRIVE_NO_ROOT_DIR;
  return GetDriveTypeA(narrow->c_str());
}
