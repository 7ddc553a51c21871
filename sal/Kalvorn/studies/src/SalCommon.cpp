/*
 * Formats error and trace texts into a fixed buffer and passes them to the module object; two
 * helpers copy text and refuse plain COM creation. Without a module the report functions just
 * return the given code and the trace functions do nothing.
 */
#include <Kalvorn/SalEvents.h>
#include <Kalvorn/SalFactory.h>

#include <win32/clock.h>
#include <win32/format.h>

#include <cstdarg>

namespace {
constexpr size_t kTextChars = 1024;
}  // namespace

namespace kalvorn {

HRESULT ReportW(HRESULT hr, const IID& iid, const char16_t* source, const char16_t* format, ...) {
  char16_t text[kTextChars];
  va_list args;
  va_start(args, format);
  zek::FormatV(text, kTextChars, format, args);
  va_end(args);
  // The finished text is passed as an argument to "%s", so a percent sign inside it is not taken
  // for a format a second time.
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorW(hr, iid, source, u"%s", text);
  return hr;
}

HRESULT ReportA(HRESULT hr, const IID& iid, const char* source, const char* format, ...) {
  char text[kTextChars];
  va_list args;
  va_start(args, format);
  zek::FormatV(text, kTextChars, format, args);
  va_end(args);
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorA(hr, iid, source, "%s", text);
  return hr;
}

void TraceW(FENWITH_TRCAT category, const char16_t* format, ...) {
  CFenwithModuleBase* module = FenwithModule();
  if (module == nullptr) return;
  char16_t text[kTextChars];
  va_list args;
  va_start(args, format);
  zek::FormatV(text, kTextChars, format, args);
  va_end(args);
  module->TraceW(category, u"%s", text);
}

void TraceA(FENWITH_TRCAT category, const char* format, ...) {
  CFenwithModuleBase* module = FenwithModule();
  if (module == nullptr) return;
  char text[kTextChars];
  va_list args;
  va_start(args, format);
  zek::FormatV(text, kTextChars, format, args);
  va_end(args);
  module->TraceA(category, "%s", text);
}

// Null gives null, while an empty text gives an allocated, empty BSTR. The caller frees the
// result.
BSTR CopyText(const OLECHAR* text) { return text ? ::SysAllocString(text) : nullptr; }

}  // namespace kalvorn

// Clears the out pointer before failing, so the caller never sees a stale one.
HRESULT RefuseSalCreateInstance(void** ppvObj, const SalFactoryTexts& texts) {
  if (ppvObj == nullptr)
    return kalvorn::ReportW(E_POINTER, texts.iid, texts.instanceSource, u"Bad pointer parameter: oppvObj");
  *ppvObj = nullptr;
  return E_FAIL;
}
