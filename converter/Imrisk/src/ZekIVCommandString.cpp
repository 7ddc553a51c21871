/*
 * Turns semicolon-separated "key=value" text into converter options and builds result text in the
 * same form. The parser's Add must run first to fill m_Commands; the options interpreter then
 * walks that list by index and passes recognised keys to setters on the options object. Results go
 * the other way: the message class gathers everything in m_Text, which is finally copied out as a
 * C string or a BSTR variant. Most failures are reported through the shared g_ZekIPError as well
 * as a false return.
 */
#include <Imrisk/ZekIVCommandString.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <oleauto.h>
#include <Wrothe/Wrothe.h>

#include "Report.h"

// The enum value indexes the table directly, so the 15 strings must stay in enum order, with
// eZekIVBlobTypeDicomFilename matching the last one. Values outside the range get a fallback
// string instead of an out-of-bounds read.
const char* GetBlobTypeName(int type) {
  static const char* const kNames[] = {
      "UNKNOWN BLOB Type",          "Lossless JPEG Compressed BLOB", "Lossy JPEG Compressed BLOB",
      "Wavelet Compressed BLOB",    "Lossless J2K Compressed BLOB",  "Lossy J2K Compressed BLOB",
      "RLE Compressed BLOB",        "DICOM BLOB",                    "DICOM Lossless JPEG BLOB",
      "DICOM Lossy JPEG BLOB",      "DICOM Wavelet BLOB",            "DICOM Lossless J2K BLOB",
      "DICOM Lossy J2K BLOB",       "DICOM RLE BLOB",                "DICOM Filenname",
  };
  if (type < 0 || type > eZekIVBlobTypeDicomFilename) return "Unrecognized BLOB Type";
  return kNames[type];
}

// Parses leading whitespace, one optional sign and then digits, stopping at the first other
// character: " 12abc" gives 12 and "abc" gives 0. Out-of-range input saturates instead of
// overflowing.
int ZekIVAtoi(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one above INT_MAX so that negating it lands exactly on INT_MIN. With 32-bit int,
    // "-99999999999" stops at 2147483648 and returns -2147483648, while the positive form returns
    // 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Appends to the commands already held, so repeated calls accumulate. Null counts as an empty list
// and succeeds; text over the limit is rejected before anything is stored.
bool CZekIVCommandStringParser::Add(const char* commands) {
  if (commands == nullptr) return true;
  if (strnlen(commands, kZekIVMaxCommandLength + 1) > kZekIVMaxCommandLength) {
    g_ZekIPError.SetError(u"CZekIVCommandStringParser::Add", u"Command string is too long", eWrotheError);
    return false;
  }
  std::string_view rest(commands);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    // The npos test must come first: npos + 1 wraps to 0, which would restart at the same text and
    // never finish.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first '=' splits, so a value may itself contain '='. "rows=512;;x" yields
    // ("rows","512"), ("","") and ("x","").
    size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value;
    if (eq != std::string_view::npos) {
      std::string_view v = item.substr(eq + 1);
      // Drops everything from the first line break up to the next semicolon.
      value = std::string(v.substr(0, v.find_first_of("\r\n")));
    } else {
      key = std::string(item.substr(0, item.find_first_of("\r\n")));
    }
    m_Commands.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

bool CZekIVCommandStringParser::GetCommand(int index, std::string& key, std::string& value) const {
  if (index < 0 || index >= GetNumberOfCommands()) {
    g_ZekIPError.SetError(u"CZekIVCommandStringParser::GetCommand", u"Invalid input command index", eWrotheError);
    return false;
  }
  key = m_Commands[static_cast<size_t>(index)].first;
  value = m_Commands[static_cast<size_t>(index)].second;
  return true;
}

bool CZekIVOptionsInterpreter::Interpret(const CZekIVCommandStringParser& parser, CZekIVImageConverterOptions& options) {
  for (int i = 0; i < parser.GetNumberOfCommands(); ++i) {
    std::string key, value;
    if (!parser.GetCommand(i, key, value)) {
      g_ZekIPError.SetError(u"CZekIVOptionsInterpreter::Interpret", u"Failed to get command from parser", eWrotheError);
      return false;
    }
    Interpret(key, value, options);
  }
  return true;
}

// Key matching is case-sensitive, and an unknown key is ignored while still returning true.
// Non-numeric text for a numeric option reaches its setter as 0.
bool CZekIVOptionsInterpreter::Interpret(const std::string& key, const std::string& value, CZekIVImageConverterOptions& options) {
  if (key == "input") options.SetInputFormat(ZekIVAtoi(value));
  else if (key == "output") options.SetOutputFormat(ZekIVAtoi(value));
  else if (key == "rows") options.SetOutputRows(ZekIVAtoi(value));
  else if (key == "columns") options.SetOutputColumns(ZekIVAtoi(value));
  else if (key == "compression") options.SetCompressionRatio(ZekIVAtoi(value));
  else if (key == "version") options.SetVersionInfoRequest(ZekIVAtoi(value) != 0);
  else if (key == "frame") options.SetFrameNumber(ZekIVAtoi(value));
  else if (key == "inputfile") options.SetInputFilename(value);
  return true;
}

bool CZekIVReturnMessage::AddMessage(const std::string& key, const std::string& text) {
  if (!m_Text.empty()) m_Text += ';';
  m_Text += key;
  m_Text += '=';
  m_Text += text;
  return true;
}

bool CZekIVReturnMessage::AddMessage(const std::string& key, int value) { return AddMessage(key, std::to_string(value)); }

// Appends the text raw, without a separator, so the caller supplies any ';' needed before it.
bool CZekIVReturnMessage::AddMessageString(const std::string& text) {
  m_Text += text;
  return true;
}

bool CZekIVReturnMessage::AddVersionMessage() {
  CWrothe library;
  if (!library.InitializeVersionInfo()) {
    g_ZekIPError.SetError(u"CZekIVReturnMessage::AddVersionMessage", u"Failed to initialize IP Library version information",
                          eWrotheError);
    return false;
  }
  char buffer[64] = {};
  // The call requires these four numbers, but only the text in buffer goes into the message.
  int major = 0, minor = 0, build = 0, branch = 0;
  if (!library.GetVersionInfo(buffer, sizeof buffer, major, minor, build, branch)) {
    g_ZekIPError.SetError(u"CZekIVReturnMessage::AddVersionMessage", u"Failed to obtain version information", eWrotheError);
    return false;
  }
  return AddMessage("version", buffer);
}

bool CZekIVReturnMessage::AddWindowLevelMessage(double width, double level) {
  AddMessage("windowwidth", zek::imrisk::FormatDouble(width));
  return AddMessage("windowlevel", zek::imrisk::FormatDouble(level));
}

// On success the caller owns the malloc'd copy and must release it with free. An empty message
// also succeeds but leaves the pointer null, so callers must check for that.
bool CZekIVReturnMessage::ConvertToCharArray(char** out) const {
  if (out == nullptr) return false;
  *out = nullptr;
  if (m_Text.empty()) return true;
  char* copy = static_cast<char*>(std::malloc(m_Text.size() + 1));
  if (copy == nullptr) {
    g_ZekIPError.SetError(u"CZekIVReturnMessage::ConvertToCharArray", u"Failed to allocate memory for output results string",
                          eWrotheError);
    return false;
  }
  std::memcpy(copy, m_Text.c_str(), m_Text.size() + 1);
  *out = copy;
  return true;
}

bool CZekIVReturnMessage::ConvertToVariant(VARIANT* out) const {
  if (out == nullptr) return false;
  // Releases whatever the variant held before its fields are overwritten, so the caller must pass
  // an initialised VARIANT. Afterwards the variant owns the new BSTR.
  VariantClear(out);
  std::u16string wide = zek::imrisk::Widen(m_Text);
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return true;
}
