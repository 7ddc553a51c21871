/*
 * Builds COM error objects from formatted text for the calling thread, and describes an interface
 * by its registry name and identifier. The public raising functions collect their variable
 * arguments for RaiseW or RaiseA, which format into a stack buffer and meet in SetErrorObject; the
 * narrow path converts to UTF-16 after formatting. The narrow description likewise runs the wide
 * one into a temporary buffer and converts the result.
 */
#include <Quennet/Quennet.h>

#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>
#include <win32/format.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <algorithm>
#include <cstdarg>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kDescriptionChars = 4000;  // 3999 of text and the terminator

// A failure before SetErrorInfo leaves the thread's previous error object in place and is not
// reported. SetErrorInfo takes its own reference, so the references obtained here are released
// here.
void SetErrorObject(REFIID iid, const OLECHAR* source, const OLECHAR* description) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) return;
  // The setters copy their text; a null one sets an empty text.
  create->SetGUID(iid);
  create->SetSource(const_cast<LPOLESTR>(source ? source : u""));
  create->SetDescription(const_cast<LPOLESTR>(description ? description : u""));
  IErrorInfo* info = nullptr;
  HRESULT hr = create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info));
  create->Release();
  if (SUCCEEDED(hr) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
}

void RaiseW(REFIID iid, const OLECHAR* source, const OLECHAR* format, va_list args) {
  OLECHAR description[kDescriptionChars];
  // Gives an empty description when format is null; the array is otherwise uninitialised.
  description[0] = 0;
  if (format) zek::FormatV(description, kDescriptionChars, format, args);
  SetErrorObject(iid, source, description);
}

// Turns a failed allocation into false, so that RaiseA can still set an error object with whatever
// text did convert.
bool Widen(const char* text, std::u16string& out) {
  try {
    out = zek::Utf8ToUtf16(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RaiseA(REFIID iid, const char* source, const char* format, va_list args) {
  char description[kDescriptionChars];
  description[0] = 0;
  if (format) zek::FormatV(description, kDescriptionChars, format, args);
  // A text that cannot be converted is passed on as null, as a failed
  // conversion would be.
  std::u16string wideDescription, wideSource;
  bool haveDescription = Widen(description, wideDescription);
  bool haveSource = source && Widen(source, wideSource);
  SetErrorObject(iid, haveSource ? wideSource.c_str() : nullptr,
                 haveDescription ? wideDescription.c_str() : nullptr);
}

// Appends `text` to the terminated `buffer` of `count` units, cutting it so that
// the last unit stays the terminator.
void Append(OLECHAR* buffer, ULONG count, std::u16string_view text) {
  size_t used = zek::WideLength(buffer);
  // Also keeps the unsigned subtraction below from wrapping. With count 16 and 14 units used, one
  // unit is free, so just the opening brace of an identifier is added.
  if (used >= count - 1) return;
  size_t n = std::min(text.size(), static_cast<size_t>(count - 1) - used);
  std::copy_n(text.data(), n, buffer + used);
  buffer[used + n] = 0;
}

// Reads the key's default value as text into `buffer` (count units, the last kept
// for the terminator). A name longer than the buffer is cut, not dropped.
bool ReadDefaultValue(HKEY key, OLECHAR* buffer, ULONG count) {
  DWORD type = 0;
  // In bytes, without the last unit. For count 10 that is 18 bytes; an 11-character name stored
  // with its terminator needs 24, so the query gives ERROR_MORE_DATA and sets bytes to 24.
  DWORD bytes = (count - 1) * sizeof(OLECHAR);
  LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  if (status == ERROR_MORE_DATA) {
    // The extra unit is not offered to the query, so the text ends in zero even if stored without
    // a terminator. 24 bytes give 13 units.
    std::vector<OLECHAR> whole(bytes / sizeof(OLECHAR) + 1, 0);
    bytes = static_cast<DWORD>((whole.size() - 1) * sizeof(OLECHAR));
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(whole.data()), &bytes);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      buffer[0] = 0;
      return false;
    }
    size_t n = std::min<size_t>(zek::WideLength(whole.data()), count - 1);
    std::copy_n(whole.data(), n, buffer);
    buffer[n] = 0;
    return true;
  }
  // A missing default value or one that is not text ends here. The buffer is emptied because the
  // query may have written to it.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    buffer[0] = 0;
    return false;
  }
  // The stored text need not carry its terminator.
  buffer[std::min<size_t>(bytes / sizeof(OLECHAR), count - 1)] = 0;
  return true;
}

}  // namespace

HRESULT RaiseCOMErrorW(HRESULT hr, REFIID iid, const OLECHAR* source, const OLECHAR* format, ...) {
  va_list args;
  va_start(args, format);
  RaiseW(iid, source, format, args);
  va_end(args);
  return hr;
}

void RaiseCOMErrorW(REFIID iid, const OLECHAR* source, const OLECHAR* format, ...) {
  va_list args;
  va_start(args, format);
  RaiseW(iid, source, format, args);
  va_end(args);
}

HRESULT RaiseCOMErrorA(HRESULT hr, REFIID iid, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RaiseA(iid, source, format, args);
  va_end(args);
  return hr;
}

void RaiseCOMErrorA(REFIID iid, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RaiseA(iid, source, format, args);
  va_end(args);
}

void InterfaceDescriptionFromGUIDW(REFIID iid, OLECHAR* buffer, ULONG count) {
  if (!buffer || count == 0) return;
  buffer[0] = 0;
  buffer[count - 1] = 0;

  static constexpr char16_t kPrefix[] = u"SOFTWARE\\Classes\\Interface\\";
  OLECHAR path[450];
  constexpr size_t kPrefixChars = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
  std::copy_n(kPrefix, kPrefixChars + 1, path);
  // Written straight after the prefix, the identifier completes the key path and is also the text
  // appended at the end. The prefix takes 27 units, so the 400 offered stay within 450.
  OLECHAR* identifier = path + kPrefixChars;
  if (StringFromGUID2(iid, identifier, 400) == 0) return;

  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    if (ReadDefaultValue(key, buffer, count)) Append(buffer, count, u" - ");
    RegCloseKey(key);
  }
  Append(buffer, count, identifier);
}

void InterfaceDescriptionFromGUIDA(REFIID iid, char* buffer, ULONG count) {
  if (!buffer || count == 0) return;
  buffer[0] = 0;
  // A UTF-16 unit takes at least one byte in UTF-8, so count units of wide text are enough to fill
  // the narrow buffer.
  OLECHAR* wide = new (std::nothrow) OLECHAR[count];
  if (!wide) return;
  InterfaceDescriptionFromGUIDW(iid, wide, count);
  std::string narrow;
  try {
    narrow = zek::Utf16ToUtf8(zek::WideView(wide));
  } catch (...) {
    narrow.clear();
  }
  delete[] wide;
  // Cut at a character boundary so that the text stays valid UTF-8.
  size_t n = std::min<size_t>(narrow.size(), count - 1);
  while (n > 0 && n < narrow.size() && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
  std::copy_n(narrow.data(), n, buffer);
  buffer[n] = 0;
}
