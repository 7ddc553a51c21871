#pragma once
// The dialog that says the workstation is running, in the medium's language.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skelto {

inline constexpr const char* kRefusedCaption = "Failed to Launch Jorvane Quenmoor Disc";
inline constexpr const char* kRefusedMessage =
    "The system has detected that Jorvane Quenmoor and/or its associated process are currently "
    "running.\n\nPlease quit Quenmoor before launching Quenmoor Disc or launch Quenmoor Disc on "
    "another system.";
inline constexpr const char* kRefusedClose = "Close";
// The language file on the medium and the string table in a language folder.
inline constexpr const char* kLanguageFileName = "locale.txt";
inline constexpr const char* kLanguageTableName = "SkeltoLOC.txt";

// What of locale.txt is read at most; a line the cap cuts is not read.
inline constexpr size_t kMaxLanguageFileBytes = size_t{1} << 20;

// The language folder that locale.txt names for its current language (the
// LANG_CRT id), from the file's lines (the platform's medium text lines: line
// ends LF, CR or CRLF, the byte-order mark dropped, the last line also without
// an end); empty when there is none. "LANG_CRT" and "<folder>.LANG_ID" count as
// whole keys at the start of a line (after blanks). The first LANG_CRT line
// gives the id; the first entry after it with that id wins.
std::string ParseLanguageFolder(const std::vector<std::string_view>& lines);

// A language folder name taken from the medium is used only when it is a plain
// folder name: not empty, no separator, not "." or "..".
bool IsPlainFolderName(std::string_view name);

class CLaunchRefusedDlg {
 public:
  // The launcher's folder: locale.txt is read two levels above it and the
  // language folders lie in it.
  explicit CLaunchRefusedDlg(std::string launcherFolder);

  // Shows the dialog until the user closes it.
  int DoModal();

  // locale.txt of the medium: the folder of the current language, or empty.
  std::string ReadLanguageFolder() const;
  // The string table of the current language; false when the built-in English
  // texts stay (no language, ENU, no table).
  bool LoadLauncherResources(std::string& tablePath) const;
  // Replaces the texts with those of the language's table.
  void LocalizeTexts();

  std::string m_strCaption = kRefusedCaption;
  std::string m_strMessage = kRefusedMessage;
  std::string m_strClose = kRefusedClose;

 private:
  std::string launcherFolder_;
};

}  // namespace skelto
