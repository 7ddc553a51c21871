#pragma once
// Memory streams and stream persistence of objects.
//
// A stream made by CreateStreamOnHGlobal keeps its bytes in memory of its own
// (no caller block can be handed in here) and frees them with its last
// reference. OleSaveToStream writes the object's class id and then lets the
// object save itself; OleLoadFromStream creates an object of the class read
// back, but only of a class on this process's allow-list: a stream never
// chooses freely what the process instantiates.
#include <unknwn.h>
#include <stream.h>

enum tagSTREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum tagSTATFLAG : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1 };
inline constexpr DWORD STGTY_STREAM = 2;

// hGlobal must be null (a new block is made); fDeleteOnRelease is accepted
// either way, the block always goes with the stream.
STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
STDAPI WriteClassStm(LPSTREAM pStm, REFCLSID rclsid);
STDAPI ReadClassStm(LPSTREAM pStm, CLSID* pclsid);
// A null object writes CLSID_NULL and answers S_FALSE.
STDAPI OleSaveToStream(LPPERSISTSTREAM pPStm, LPSTREAM pStm);
// REGDB_E_CLASSNOTREG for a class not on the allow-list (nothing is created).
STDAPI OleLoadFromStream(LPSTREAM pStm, REFIID iidInterface, LPVOID* ppvObj);

namespace zek {
// The classes OleLoadFromStream may create; counted, so two registrations of
// one class need two removals.
void AllowStreamClass(REFCLSID clsid);
void DisallowStreamClass(REFCLSID clsid);
}  // namespace zek
