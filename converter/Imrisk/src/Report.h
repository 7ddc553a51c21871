#pragma once
// Failure reporting shared by the converter's classes: the imaging error sink
// and the caller's explanation.
#include <charconv>
#include <sstream>
#include <string>

#include <Imrisk/ZekIVCommandString.h>
#include <Wrothe/Wrothe.h>

namespace zek::imrisk {

// Our messages are ASCII; other bytes are widened one by one.
inline std::u16string Widen(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// Default stream formatting: six significant digits.
inline std::string FormatDouble(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The shortest decimal text that reads back as `v` exactly: a value a caller
// computes with (a slope, an offset) loses nothing to six digits.
inline std::string FormatExactDouble(double v) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  return r.ec == std::errc() ? std::string(text, r.ptr) : FormatDouble(v);
}

inline void SinkError(const char* method, const std::string& message, int level = eWrotheError) {
  std::u16string location = u"CZekIVImageConverterEngine::" + Widen(method);
  g_ZekIPError.SetError(location.c_str(), Widen(message).c_str(), level);
}

// A step that succeeded with something left out says so on the sink alone.
inline void SinkWarning(const char* method, const std::string& message) { SinkError(method, message, eWrotheWarning); }

// Sink and errmsg; always false so failures read `return Fail(...)`.
inline bool Fail(CZekIVReturnMessage& msg, const char* method, const std::string& message) {
  SinkError(method, message);
  msg.AddErrorMessage(message);
  return false;
}

inline bool FailSink(const char* method, const std::string& message) {
  SinkError(method, message);
  return false;
}

inline bool FailMsg(CZekIVReturnMessage& msg, const std::string& message) {
  msg.AddErrorMessage(message);
  return false;
}

}  // namespace zek::imrisk
