/*
 * Turns a system error code into its English message text, taken from a fixed table. An HRESULT
 * that wraps a Win32 code is first reduced to that code, so both forms find the same entry. The
 * text is copied out as UTF-16 with a line break at its end; failures return 0 and leave the
 * reason in the thread's last error.
 */
#include <win32/message.h>

#include <win32/lasterror.h>
#include <winerror.h>

#include <cstring>
#include <string_view>

namespace {

// ERROR_MR_MID_NOT_FOUND: Windows' answer for a code without a message.
constexpr DWORD kMessageNotFound = 317;

struct Message {
  DWORD code;
  const char* text;
};

// Win32 codes; an HRESULT of FACILITY_WIN32 reads as its code.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {258, "The wait operation timed out."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1326, "The user name or password is incorrect."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1783, "The stub received bad data."},
    {1909, "The referenced account is currently locked out and may not be logged on to."},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80040154, "Class not registered"},
    {0x80040111, "ClassFactory cannot supply requested class"},
    {0x800401F0, "CoInitialize has not been called."},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80020005, "Type mismatch."},
    {0x80020006, "Unknown name."},
};

}  // namespace

// Source, language and inserts are ignored. The caller must supply the buffer, and nothing is
// written to it on failure.
DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize, void*) {
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
    SetLastError(87);
    return 0;
  }
  DWORD code = dwMessageId;
  // 0x80070005 becomes 5 and finds "Access is denied."; other HRESULTs, such as 0x80004005, are
  // looked up whole.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  for (const auto& m : kMessages) {
    if (m.code != code) continue;
    std::string_view text(m.text);
    DWORD length = static_cast<DWORD>(text.size()) + 2;
    // nSize counts UTF-16 units and must also cover the terminator: "Access is denied." has 17
    // characters, so length is 19 and the buffer needs at least 20.
    if (length + 1 > nSize) {
      SetLastError(122);
      return 0;
    }
    // Widening char by char is correct only while the table's texts stay plain ASCII.
    for (size_t i = 0; i < text.size(); ++i) lpBuffer[i] = static_cast<char16_t>(text[i]);
    lpBuffer[text.size()] = u'\r';
    lpBuffer[text.size() + 1] = u'\n';
    lpBuffer[length] = 0;
    return length;
  }
  SetLastError(kMessageNotFound);
  return 0;
}
