#pragma once
// The C runtime's thread start (_beginthreadex, _endthreadex), where the
// system's code includes it from.
#include <win32/thread.h>
