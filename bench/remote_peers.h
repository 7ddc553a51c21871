#pragma once
// The floors the benchmarks of COM between processes compare with: starting a
// process that does nothing, and a bare connect to a running local server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <com/remoting.h>
#include <ipc/socket.h>
#include <win32/process.h>
#include <win32/text.h>

#include <string>

// Starts `program` with `argument` (if any) and waits for it to end; false
// when it could not be started.
inline bool RunToEnd(const char* program, const char* argument = nullptr) {
  zek::ProcessStart start;
  start.program = program;
  if (argument) start.arguments = {program, argument};
  zek::StartedProcess p;
  if (!zek::StartProcess(start, &p)) return false;
  WaitForSingleObject(p.process, INFINITE);
  CloseHandle(p.process);
  return true;
}

// Starts /bin/true and waits for it to end.
inline void BM_StartBinTrue(benchmark::State& state) {
  for (auto _ : state)
    if (!RunToEnd("/bin/true")) state.SkipWithError("start");
}

// Connects to the socket of the running server of `clsid` (followed from its
// class link in the endpoint folder), and closes again.
inline void RawConnectTo(benchmark::State& state, REFCLSID clsid) {
  std::string folder;
  zek::ipc::EndpointFolder(&folder);
  char target[256] = {};
  if (readlink((folder + "/" + zek::Utf16ToUtf8(zek::GuidToString(clsid))).c_str(), target, 255) <= 0)
    state.SkipWithError("no running server");
  for (auto _ : state) {
    zek::ipc::Socket s;
    if (zek::ipc::Connect(folder + "/" + target, &s) != 0) state.SkipWithError("connect");
  }
}
