#pragma once
// The failure zek::testing::FailPathRead put on the calling thread's next read
// of `path`: its errno, or 0 to read as usual.
#include <string_view>

namespace zek::detail {

int InjectedPathReadFault(std::string_view path);

}  // namespace zek::detail
