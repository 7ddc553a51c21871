#pragma once
// Connection points (IConnectionPointContainer, IConnectionPoint and their
// enumerators), declared in idl/std/connpoint.idl.
#include <objbase.h>
#include <connpoint.h>
