#pragma once
// Names of a folder looked up without regard to case, from an index kept per
// folder instead of a scan of the whole folder on every miss.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace zek::detail {

// The entry of `folder` ("" is the current folder) named `name` without regard
// to case; the first in byte order when several match. Entries whose names are
// not UTF-8 never match.
// `known`, when given, is what stat says of the folder just now. `*error`,
// when given, is 0 when found, ENOENT (or ENOTDIR) when the folder's whole
// listing lacks the name, else the errno of the failed stat, open or read of
// the folder: a name missing from a listing cut by an error is not absent.
std::optional<std::string> FindInFolderNoCase(const std::string& folder, std::string_view name,
                                              const struct stat* known = nullptr, int* error = nullptr);

// ResolveExistingNoCase, telling also whether the folder of the last name exists
// as written (false when that is not known).
std::optional<std::string> ResolveExistingNoCase(const std::string& path, bool* folderAsWritten,
                                                 int* error = nullptr);

}  // namespace zek::detail
