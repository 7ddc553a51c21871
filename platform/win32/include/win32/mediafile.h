#pragma once
// Files read from a medium, or from any place a stranger may have prepared: a
// disc or USB stick can carry a FIFO, a device or a link where a file is
// expected. Every reader of such files opens them here.
#include <cstddef>
#include <optional>
#include <string>

namespace zek {

// Opens `path` for reading without blocking and without following a link at the
// name, and answers only for a regular file (the descriptor is then back in
// blocking mode). Returns an owned descriptor, or -1 with errno set: ELOOP for a
// link, EINVAL for anything that is not a regular file.
int OpenMediumFile(const std::string& path);

// The first `limit` bytes of a medium file (all of it when it is shorter);
// nothing when it cannot be opened or read.
std::optional<std::string> ReadMediumFile(const std::string& path, size_t limit);

// Whether the existing entry `path` (a folder or file of a medium, found under
// `root`) stays inside `root`: it is not itself a link, and its real path, with
// every link on the way resolved, is `root`'s real path or lies under it. A
// check of the names alone misses a link in the middle of the path.
bool MediumEntryInside(const std::string& root, const std::string& path);

}  // namespace zek
