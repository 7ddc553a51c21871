#pragma once
// Stand-in for the Windows base headers: what the system's code includes as
// <windows.h>. Each part lives in its own header under win32/.
#include <guiddef.h>
#include <winerror.h>
#include <win32/types.h>
#include <win32/text.h>
#include <win32/lasterror.h>
#include <win32/handle.h>
#include <win32/drivetype.h>
#include <win32/wstr.h>
#include <win32/file.h>
#include <win32/filemap.h>
#include <win32/path.h>
#include <win32/registry.h>
#include <win32/format.h>
#include <win32/clock.h>
#include <win32/sync.h>
#include <win32/thread.h>
#include <win32/msgqueue.h>
#include <win32/process.h>
#include <win32/env.h>
#include <win32/module.h>
