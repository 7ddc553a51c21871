#pragma once
// Stand-in for the COM base headers.
#include <windows.h>
#include <unknwn.h>
#include <combaseapi.h>
#include <oleauto.h>
#include <git.h>
#include <com/stream.h>
#include <com/activation.h>
#include <com/apartment.h>
