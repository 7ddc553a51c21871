#pragma once
// The process status functions (EnumProcesses, EnumProcessModules,
// GetModuleBaseNameW, ...), where the system's code includes them from.
#include <win32/process.h>
