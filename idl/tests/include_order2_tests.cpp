// See include_order_tests.cpp: the class factory header first.
#include <classfactory.h>
#include <type_traits>

static_assert(std::is_base_of_v<IUnknown, IClassFactory>);
