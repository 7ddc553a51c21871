#pragma once
// Stand-in for the OLE umbrella header.
#include <objbase.h>
#include <oleauto.h>
