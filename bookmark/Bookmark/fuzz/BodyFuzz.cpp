// A stored bookmark body through the bookmark object's DeSerialize, as a
// viewer reads one it opens (IVyKBookmark::GetDP reads the SAL's body so).
// Besides a crash, the time an input takes for its size and the heap it makes
// the process hold are judged: a body's counts (working sets, registrations)
// cost objects beyond their bytes, and must stay within a bounded multiple.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ZekFuzzOracle/Oracle.h>

#include "BodyServers.h"

using namespace zek::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterBodyServers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  static IVyKBookmark* const bookmark = MakeBookmarkObject();  // one object, as a viewer holds it
  std::vector<BYTE> body(data, data + size);
  AmplificationGuard guard(limit, size);
  TimeGuard clock(timeLimit, size);
  ATL::CComPtr<IZekDPDisplayProtocol> dp;
  bookmark->DeSerialize(static_cast<ULONG>(body.size()), body.data(), &dp);
  dp.Release();
  ::SetErrorInfo(0, nullptr);
  return 0;
}
