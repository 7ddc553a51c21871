#pragma once
// Handing an interface to another thread. Objects are reached directly here,
// except those that a thread of a single-threaded apartment (CoInitializeEx with
// COINIT_APARTMENTTHREADED) hands on through an interface that a library
// registered for marshalling (HKCR\Interface\{iid}\ProxyStubClsid32) and whose
// generated proxy is linked in: the receiving thread gets a proxy that posts each call, and the last
// Release, to the thread that marshalled the object, through a hidden window of
// that thread (any loop that dispatches its messages runs them), and waits for
// the answer meanwhile running messages sent to it and the calls posted to its
// own hidden window. On the object's own thread the object itself comes back.
// A call whose thread has ended answers RPC_E_DISCONNECTED.
#include <unknwn.h>

#include <stream.h>

// A null stream place or object: E_INVALIDARG; an object without the interface:
// E_NOINTERFACE. The stream holds one reference until it is unmarshalled.
STDAPI CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm);
// Null stream or result place: E_INVALIDARG. Releases the stream in every case.
STDAPI CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);
