// Arbitrary frames as a peer might send them, decoded as a connection would:
// message headers, error objects and the arguments of the toy server's and the
// standard interfaces' methods (records, arrays, texts, VARIANTs, SAFEARRAYs).
// Nothing may crash or leak, whatever the counts and lengths say.
#include <com/remoting.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zek::remote::DecodeFrameForFuzzing(data, size);
  return 0;
}
