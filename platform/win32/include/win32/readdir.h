#pragma once
// Reading a folder's listing. readdir answers nullptr both at the listing's end
// and when reading failed part-way (EIO on a failing disc, a network share gone):
// a listing cut by an error is not the folder, so every walk reads through here
// and tells the two apart.
#include <dirent.h>

namespace zek {

// The next entry of the listing, or nullptr: then `error` is 0 at the end and
// the errno of the failed read otherwise.
dirent* ReadFolderEntry(DIR* dir, int& error);

}  // namespace zek
