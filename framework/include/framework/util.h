#pragma once
// Exceptions that carry an HRESULT, and the mutex the framework's objects use.
// Internal code throws these; every COM method catches them at its boundary and
// reports them through the module's ErrorW/ErrorA.
#include <windows.h>

#include <stdexcept>
#include <string>

namespace util {

class com_exception {
 public:
  virtual HRESULT hresult() const = 0;
  virtual const char* what() const noexcept = 0;

 protected:
  ~com_exception() = default;
};

class runtime_errorh : public std::runtime_error, public com_exception {
 public:
  runtime_errorh(const std::string& message, HRESULT hr) : std::runtime_error(message), m_hr(hr) {}
  runtime_errorh(const char* message, HRESULT hr) : std::runtime_error(message ? message : ""), m_hr(hr) {}
  const char* what() const noexcept override { return std::runtime_error::what(); }
  HRESULT hresult() const override { return m_hr; }
  virtual void raise() const { throw *this; }

 private:
  HRESULT m_hr;
};

class invalid_argumenth : public std::invalid_argument, public com_exception {
 public:
  invalid_argumenth(const std::string& message, HRESULT hr) : std::invalid_argument(message), m_hr(hr) {}
  invalid_argumenth(const char* message, HRESULT hr) : std::invalid_argument(message ? message : ""), m_hr(hr) {}
  const char* what() const noexcept override { return std::invalid_argument::what(); }
  HRESULT hresult() const override { return m_hr; }
  virtual void raise() const { throw *this; }

 private:
  HRESULT m_hr;
};

// Throws invalid_argumenth for E_POINTER and E_INVALIDARG, runtime_errorh for
// any other failure; success codes (S_FALSE included) pass.
inline void ThrowIfFailed(HRESULT hr, const char* message) {
  if (hr >= 0) return;
  if (hr == E_POINTER || hr == E_INVALIDARG) throw invalid_argumenth(message, hr);
  throw runtime_errorh(message, hr);
}

// The one rule for "an empty BSTR": null, or a text whose first character is the
// terminator. The length prefix is not read, so a plain wide literal handed in by
// an in-process caller is judged the same way as an allocated BSTR.
inline bool IsEmptyBstr(const OLECHAR* text) { return text == nullptr || text[0] == 0; }

class CXMutex {
 public:
  virtual bool Lock(unsigned long timeout) = 0;
  virtual void Unlock() = 0;
  virtual ~CXMutex() = default;
};

// Recursive for its owner; never times out.
class CCritSection : public CXMutex {
 public:
  CCritSection() { InitializeCriticalSection(&m_section); }
  ~CCritSection() override { DeleteCriticalSection(&m_section); }
  CCritSection(const CCritSection&) = delete;
  CCritSection& operator=(const CCritSection&) = delete;

  bool Lock(unsigned long /*timeout*/) override {
    EnterCriticalSection(&m_section);
    return true;
  }
  void Unlock() override { LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};

// Holds a CXMutex for a scope.
class CXMutexLock {
 public:
  explicit CXMutexLock(CXMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(INFINITE); }
  ~CXMutexLock() { m_mutex.Unlock(); }
  CXMutexLock(const CXMutexLock&) = delete;
  CXMutexLock& operator=(const CXMutexLock&) = delete;

 private:
  CXMutex& m_mutex;
};

}  // namespace util
