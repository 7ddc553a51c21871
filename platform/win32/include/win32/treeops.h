#pragma once
// Folder-tree copy, move and delete in place of the shell's file operations.
// Each call is one operation: it prints its progress title (when given) as one
// line on standard error when that is a terminal, where the shell would have
// shown a progress window.
// Permission bits travel with the files, so a copied program stays executable.
#include <string>
#include <string_view>
#include <system_error>

namespace zek {

// Copies a file or a folder tree into destFolder, giving destFolder/<its name>.
// An existing folder of that name is merged into; existing files are replaced.
// Symbolic links are copied as links. destFolder is created when missing.
std::error_code CopyTree(const std::string& source, const std::string& destFolder,
                         std::string_view progressTitle = {});

// Moves a file or a folder tree into destFolder, giving destFolder/<its name>.
// Within one file system this is a rename; an existing empty folder of that
// name is replaced and a non-empty one is merged into, as the shell does.
// Across file systems the tree is copied, then the source is deleted.
std::error_code MoveTree(const std::string& source, const std::string& destFolder,
                         std::string_view progressTitle = {});

// Deletes a file or a folder tree without following symbolic links. A path
// that does not exist is not an error.
std::error_code DeleteTree(const std::string& path, std::string_view progressTitle = {});

}  // namespace zek
