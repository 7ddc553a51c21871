#pragma once
// Test seam of folder listings: the calling thread's next listing read through
// zek::ReadFolderEntry fails with `error` after `after` entries, once, as a
// failing disc's readdir does. 0 switches it off.
namespace zek::testing {

void FailFolderReadOnce(int error, unsigned after = 0);

}  // namespace zek::testing
