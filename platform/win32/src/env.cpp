/*
 * Maps the Win32 calls for environment variables, user and computer names and debug output onto
 * the C library, with UTF-16 at the edge and UTF-8 inside. Reads and writes of the environment
 * share one lock. Wide results leave through CopyOut, which writes the whole text with its
 * terminator or nothing, and the callers then report the size needed. Debug text goes to a
 * replaceable sink under a lock of its own, or to stderr when none is set.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <win32/env.h>
#include <win32/text.h>

#include "sync_core.h"

namespace zek {

// The mutex is never destroyed, so threads still running at exit can use it. It covers only code
// that takes it; a direct setenv elsewhere is not held off.
std::mutex& EnvironmentLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::optional<std::string> GetEnvironmentString(const char* name) {
  std::lock_guard g(EnvironmentLock());
  const char* value = getenv(name);
  if (!value) return std::nullopt;
  // Copied while the lock is held, because a later setenv or unsetenv may invalidate the pointer
  // getenv returned.
  return std::string(value);
}

namespace {

// The value of a variable, or nothing when unset.
std::optional<std::u16string> Lookup(LPCWSTR name) {
  if (!name) return std::nullopt;
  std::optional<std::string> narrow = Utf16ToUtf8Exact(name);
  // A name that is empty or has no exact UTF-8 form is reported like a variable that is not set.
  if (!narrow || narrow->empty()) return std::nullopt;
  std::optional<std::string> value = GetEnvironmentString(narrow->c_str());
  if (!value) return std::nullopt;
  return Utf8ToUtf16(*value);
}

struct DebugSinkSlot {
  std::mutex lock;
  DebugOutputSink sink;
};
DebugSinkSlot& Sink() {
  static DebugSinkSlot* slot = new DebugSinkSlot;
  return *slot;
}

// Copies text and terminator when the buffer holds both.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // size counts UTF-16 units with the terminator: "abc" needs 4, and a size of 3 leaves the buffer
  // untouched.
  if (!buffer || size <= text.size()) return false;
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

// Hands back the former sink so the caller can restore it; an empty one sends the text to stderr
// again.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
  DebugSinkSlot& slot = Sink();
  std::lock_guard g(slot.lock);
  return std::exchange(slot.sink, std::move(sink));
}

}  // namespace zek

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::optional<std::u16string> value = zek::Lookup(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // An empty variable also returns 0 when the buffer can hold it, so the cleared error is what
  // tells it from one that is not set.
  SetLastError(ERROR_SUCCESS);
  // The terminator is counted only when the text did not fit: for "abc", a size of 3 returns 4 and
  // a size of 4 returns 3.
  if (!zek::CopyOut(*value, buffer, size)) return static_cast<DWORD>(value->size() + 1);
  return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::optional<std::string> narrowName = name ? zek::Utf16ToUtf8Exact(name) : std::nullopt;
  // In the environment '=' ends the name, so a name that holds one cannot be stored.
  if (!narrowName || narrowName->empty() || narrowName->find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string> narrowValue;
  // A null value deletes the variable, while an empty string sets it to empty.
  if (value) {
    narrowValue = zek::Utf16ToUtf8Exact(value);
    if (!narrowValue) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
  }
  std::lock_guard g(zek::EnvironmentLock());
  int rc = narrowValue ? setenv(narrowName->c_str(), narrowValue->c_str(), 1) : unsetenv(narrowName->c_str());
  if (rc != 0) {
    zek::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in(source), out;
  size_t i = 0;
  while (i < in.size()) {
    // A % with no partner further on is copied like any other character.
    size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    if (close == std::u16string::npos) {
      out += in[i++];
      continue;
    }
    std::u16string name = in.substr(i + 1, close - i - 1);
    // An empty name is not looked up. In "50%%HOME%" the first % is copied, the scan resumes at
    // the second, and %HOME% is still expanded.
    std::optional<std::u16string> value = name.empty() ? std::nullopt : zek::Lookup(name.c_str());
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Left as written; the closing % may open the next name.
      out += u'%';
      out += name;
      i = close;
    }
  }
  // A destination that is too small stays untouched. The result is the size needed with the
  // terminator either way, so the caller learns of the failure by comparing it with its own size.
  if (destination) zek::CopyOut(out, destination, size);
  return static_cast<DWORD>(out.size() + 1);
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string login;
  passwd pw, *found = nullptr;
  char scratch[4096];
  // A missing entry is not an error to getpwuid_r: it returns 0 and leaves found null, hence the
  // separate test. The name lies in scratch and is copied out.
  if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &found) == 0 && found && found->pw_name)
    login = found->pw_name;
  else
    login = std::to_string(geteuid());  // a user without a passwd entry (containers)
  std::u16string name = zek::Utf8ToUtf16(login);
  // Counts the terminator on success as well as on failure, unlike GetComputerNameW.
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!zek::CopyOut(name, buffer, *size)) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = needed;
  return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // The last byte is held back and stays zero, so a name that fills the space is still terminated.
  if (gethostname(host, sizeof host - 1) != 0) {
    zek::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // Keeps the host part only: "pc.lan" becomes "PC".
  std::string label(host, strcspn(host, "."));
  if (label.size() > MAX_COMPUTERNAME_LENGTH) label.resize(MAX_COMPUTERNAME_LENGTH);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : label)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::u16string name = zek::Utf8ToUtf16(label);
  // For "PC" a buffer that is too small reports 3, with the terminator, and success reports 2,
  // without it.
  if (!zek::CopyOut(name, buffer, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  zek::DebugSinkSlot& slot = zek::Sink();
  // Held while the sink runs, so messages do not overlap; the sink must not write debug output or
  // replace itself, as the mutex is not recursive.
  std::lock_guard g(slot.lock);
  if (slot.sink) {
    slot.sink(text);
    return;
  }
  std::string narrow = zek::Utf16ToUtf8(text);
  fwrite(narrow.data(), 1, narrow.size(), stderr);
}

void OutputDebugStringA(LPCSTR text) {
  // Goes through the wide call, so the same sink receives both kinds of text.
  if (text) OutputDebugStringW(zek::Utf8ToUtf16(text).c_str());
}
