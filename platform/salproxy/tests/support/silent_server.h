#pragma once
// The class the silent SAL server stand-in serves.
#include <objbase.h>

inline constexpr CLSID kSilentServerClsid = MakeGuid("{6A0E3C51-9B2D-4F7E-A1C4-3D5B8E2F7A90}");
