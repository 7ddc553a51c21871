// The module of the unit-test program: the back-end classes report and trace
// through it, to the trace service stand-in.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>

class CTosharnTestModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CTosharnTestModule>> {};

CTosharnTestModule _AtlModule;
