#pragma once
// A kit string as UTF-8 for expectations and messages ("<nil>" for none).
#include <pdo/object.h>

#include <string>

namespace zek::fendral::test {

inline std::string U8(const zek::pdo::StringPtr& s) { return s ? s->utf8() : "<nil>"; }

}  // namespace zek::fendral::test
