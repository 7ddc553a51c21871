/*
 * Defines the one module object that the header declares extern.
 */
#include "TestModule.h"

CTosharnTestModule _AtlModule;
