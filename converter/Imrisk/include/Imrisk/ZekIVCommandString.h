#pragma once
// The converter's command string, its options and the explanation it answers
// with. A command string is "key=value" items joined by ";"; so is the
// explanation.
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <oaidl.h>

#if defined(IMRISK_BUILD)
#define IMRISK_API __attribute__((visibility("default")))
#else
#define IMRISK_API
#endif

enum tagEZekIVBlobType : int {
  eZekIVBlobTypeUnknown = 0,
  eZekIVBlobTypeLosslessJpeg = 1,
  eZekIVBlobTypeLossyJpeg = 2,
  eZekIVBlobTypeWavelet = 3,
  eZekIVBlobTypeLosslessJ2K = 4,
  eZekIVBlobTypeLossyJ2K = 5,
  eZekIVBlobTypeRle = 6,
  eZekIVBlobTypeDicom = 7,
  eZekIVBlobTypeDicomLosslessJpeg = 8,
  eZekIVBlobTypeDicomLossyJpeg = 9,
  eZekIVBlobTypeDicomWavelet = 10,
  eZekIVBlobTypeDicomLosslessJ2K = 11,
  eZekIVBlobTypeDicomLossyJ2K = 12,
  eZekIVBlobTypeDicomRle = 13,
  eZekIVBlobTypeDicomFilename = 14,
};
// Output format only: a thumbnail of a DICOM file.
inline constexpr int eZekIVOutputThumbnail = 15;

// The display text of a blob type, as used in messages.
IMRISK_API const char* GetBlobTypeName(int type);

// Windows' atoi: blanks skipped, optional sign, digits up to the first other
// character; out of range saturates.
IMRISK_API int ZekIVAtoi(const std::string& text);

// The longest command string the converter takes: each item costs far more
// than its characters, so a longer one is refused rather than split.
inline constexpr size_t kZekIVMaxCommandLength = 64 * 1024;

class IMRISK_API CZekIVCommandStringParser {
 public:
  CZekIVCommandStringParser() = default;
  CZekIVCommandStringParser(const CZekIVCommandStringParser&) = default;
  CZekIVCommandStringParser& operator=(const CZekIVCommandStringParser&) = default;
  virtual ~CZekIVCommandStringParser() = default;

  // Appends the items of `commands` (null adds nothing); true, or false (and
  // nothing added) for a text longer than kZekIVMaxCommandLength.
  bool Add(const char* commands);
  int GetNumberOfCommands() const { return static_cast<int>(m_Commands.size()); }
  bool GetCommand(int index, std::string& key, std::string& value) const;

 private:
  std::vector<std::pair<std::string, std::string>> m_Commands;
};

class IMRISK_API CZekIVImageConverterOptions {
 public:
  CZekIVImageConverterOptions() = default;
  virtual ~CZekIVImageConverterOptions() = default;

  void SetOutputRows(int v) { m_nOutputRows = v; }
  int GetOutputRows() const { return m_nOutputRows; }
  void SetOutputColumns(int v) { m_nOutputColumns = v; }
  int GetOutputColumns() const { return m_nOutputColumns; }
  void SetOutputFormat(int v) { m_nOutputFormat = v; }
  int GetOutputFormat() const { return m_nOutputFormat; }
  void SetInputFormat(int v) { m_nInputFormat = v; }
  // 14 (a DICOM file) whenever an input file is named.
  int GetInputFormat() const { return m_InputFilename.empty() ? m_nInputFormat : eZekIVBlobTypeDicomFilename; }
  void SetCompressionRatio(int v) { m_nCompressionRatio = v; }
  int GetCompressionRatio() const { return m_nCompressionRatio; }
  void SetVersionInfoRequest(bool v) { m_bVersionInfoRequest = v; }
  bool GetVersionInfoRequest() const { return m_bVersionInfoRequest; }
  void SetFrameNumber(int v) { m_nFrameNumber = v; }
  int GetFrameNumber() const { return m_nFrameNumber; }
  void SetInputFilename(const std::string& v) { m_InputFilename = v; }
  const std::string& GetInputFilename() const { return m_InputFilename; }
  void SetUseOptimized(bool v) { m_bUseOptimized = v; }
  bool GetUseOptimized() const { return m_bUseOptimized; }

  // Same stored input and output format and no size asked: only a ratio asks
  // for work.
  bool IsConversionRequired() const {
    if (m_nInputFormat == m_nOutputFormat && m_nOutputRows < 1 && m_nOutputColumns < 1) return m_nCompressionRatio > 0;
    return true;
  }

 private:
  int m_nOutputRows = -1;
  int m_nOutputColumns = -1;
  int m_nCompressionRatio = -1;
  int m_nFrameNumber = -1;
  std::string m_InputFilename;
  int m_nInputFormat = 0;
  int m_nOutputFormat = 0;
  bool m_bVersionInfoRequest = false;
  bool m_bUseOptimized = true;
};

class IMRISK_API CZekIVOptionsInterpreter {
 public:
  bool Interpret(const CZekIVCommandStringParser& parser, CZekIVImageConverterOptions& options);
  // Sets the option a key names; other keys are ignored. True.
  bool Interpret(const std::string& key, const std::string& value, CZekIVImageConverterOptions& options);
};

class IMRISK_API CZekIVReturnMessage {
 public:
  bool AddMessage(const std::string& key, const std::string& text);
  bool AddMessage(const std::string& key, int value);
  bool AddMessageString(const std::string& text);
  bool AddErrorMessage(const std::string& text) { return AddMessage("errmsg", text); }
  bool AddVersionMessage();
  bool AddWindowLevelMessage(double width, double level);
  // A malloc'ed, terminated copy (null for an empty text) the receiver frees.
  bool ConvertToCharArray(char** out) const;
  bool ConvertToVariant(VARIANT* out) const;
  const std::string& GetText() const { return m_Text; }

 private:
  std::string m_Text;
};
