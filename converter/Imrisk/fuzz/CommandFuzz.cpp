// The command parser and interpreter on arbitrary text: no crash, every pair
// fetchable, and the explanation builder's copies well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Imrisk/ZekIVCommandString.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CZekIVCommandStringParser parser;
  parser.Add(text.c_str());
  CZekIVImageConverterOptions options;
  if (!CZekIVOptionsInterpreter().Interpret(parser, options)) std::abort();
  (void)options.IsConversionRequired();
  (void)GetBlobTypeName(options.GetOutputFormat());
  CZekIVReturnMessage msg;
  for (int i = 0; i < parser.GetNumberOfCommands(); ++i) {
    std::string k, v;
    if (!parser.GetCommand(i, k, v)) std::abort();
    msg.AddMessage(k, v);
  }
  char* copy = nullptr;
  if (!msg.ConvertToCharArray(&copy)) std::abort();
  if (copy != nullptr && std::strlen(copy) != msg.GetText().size() && msg.GetText().find('\0') == std::string::npos) std::abort();
  std::free(copy);
  return 0;
}
