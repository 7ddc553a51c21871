#pragma once
// The module of the test program.
#include "test_interfaces.h"

class CZekTestModule : public ATL::CAtlDllModuleT<CZekTestModule> {};
extern CZekTestModule _AtlModule;
