#pragma once
// The disc database SAL's in-process server: the framework's trace module over
// ATL's DLL module. It names no trace: its lines reach the process's trace file
// only once the main program has set the trace service up.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>

class CVyKSalDatabaseModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CVyKSalDatabaseModule>> {};

extern CVyKSalDatabaseModule _AtlModule;
