#pragma once
// Files: the Win32 file calls the system makes, and the native helpers under them.
// Native paths are UTF-8 with '/' separators.
#include <string>
#include <string_view>

#include <win32/types.h>

namespace zek {

// Replaces the file at `path` whole: the bytes go to a temporary file in the same
// folder, which is flushed to disk and renamed over `path`, so a reader (or a
// crash) sees the old file or the new one, never a part. A new file gets `mode`;
// an existing one keeps its mode. Returns 0 or an errno value.
int AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Makes sure `path` is a folder that only the effective user can enter: created
// with mode 0700 when missing (missing parents too); an existing one must be a
// real folder (not a link) owned by the user, and loses any group or other access.
// Returns 0, or ELOOP for a link, ENOTDIR for something else, EPERM when another
// user owns it, or the errno of the failed call.
int EnsurePrivateFolder(const std::string& path);

// Opens a file in a private folder without following a link at its name; a file
// it creates gets mode 0600. `flags` are open(2) flags. Returns the descriptor or
// -errno.
int OpenPrivateFile(const std::string& path, int flags);

// True when `path` is a folder owned by the effective user that no one else can
// enter or list (no group or other bits), and not a link.
bool IsPrivateFolder(const std::string& path);

// The per-user temporary folder, ending in '/': $XDG_RUNTIME_DIR or $TMPDIR when
// private to the user, else /tmp/zek-<uid>/ made private. Empty when none can be
// had (another user planted the /tmp folder first).
std::string PerUserTempFolder();

}  // namespace zek
