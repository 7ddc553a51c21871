// Reading HKEY_CLASSES_ROOT for activation.
#include "classtable_internal.h"

bool zek::com_detail::ReadClassesRootDefault(const std::u16string&, std::u16string*) { return false; }
