// Generated headers and the hand-written ones include each other; each must work
// when it is the first a file includes.
#include <dispatch.h>
#include <type_traits>

static_assert(std::is_abstract_v<IDispatch> && sizeof(VARIANT) >= 16);
