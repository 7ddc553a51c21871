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
// `known`, when given, is what stat says of the folder just now.
std::optional<std::string> FindInFolderNoCase(const std::string& folder, std::string_view name,
                                              const struct stat* known = nullptr);

// ResolveExistingNoCase, telling also whether the folder of the last name exists
// as written (false when that is not known).
std::optional<std::string> ResolveExistingNoCase(const std::string& path, bool* folderAsWritten);

}  // namespace zek::detail
