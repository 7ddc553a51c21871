#pragma once
// The client side of the report distributor: a class-object provider that
// serves CLSID_RptDistributorServer for a named host with a client object over
// the report distributor wire (<rptdistributor/wire.h>).
//
// Settings, group "servers" of the common kit (site domain):
//   REPORT_DISTRIBUTOR_PORT                 TCP port of every distributor (7734)
//   REPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS   connect and hello when the caller
//                                           gives no time-out (30000)
//   REPORT_DISTRIBUTOR_REPLY_TIMEOUT_MS     each reply (120000; 0 or less: none)
// A transport failure or a missed deadline fails the call with
// RPC_S_CALL_FAILED (0x800706BE) and leaves the object broken (later calls fail
// at once); a reply that breaks the format or the printer limits fails with
// RPC_X_BAD_STUB_DATA (0x800706F7) and breaks it too. A host that cannot be
// reached gives RPC_S_SERVER_UNAVAILABLE (0x800706BA).
#include <win32/types.h>

namespace zek::rptdistributor {

inline constexpr HRESULT kBadStubData = static_cast<HRESULT>(0x800706F7);

// Adds the provider once per process (later calls do nothing).
void RegisterClientProvider();
// The time-out for activations made by the calling thread (0: the setting).
void SetConnectTimeoutForThisThread(DWORD milliseconds);

}  // namespace zek::rptdistributor
