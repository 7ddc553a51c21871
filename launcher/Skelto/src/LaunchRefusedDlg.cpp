/*
 * Shows a modal notice whose message, button and caption are replaced by those of a string table
 * in the medium's language when one is found. DoModal has LocalizeTexts do this first; it gets the
 * table's path from LoadLauncherResources, which uses the folder name that ReadLanguageFolder
 * parses out of a file on the medium. A step that finds nothing leaves the texts the members
 * already hold.
 */
#include <Skelto/LaunchRefusedDlg.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ui/notice.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/stringtable.h>
#include <win32/text.h>
#include <winuser.h>

namespace skelto {
namespace {

// Letters, digits and the underscore continue a key ("LANG_CRT_OLD" is another key).
bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives 0 when no number leads the text, so a LANG_CRT line without one ends the search like an id
// of 0.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Works in two steps: the LANG_CRT line gives the current id, then the first later LANG_ID line
// with that id gives its prefix. For "LANG_CRT 7" followed by "DEU.LANG_ID 7", currentId becomes 7
// and the result is "DEU". A language line above LANG_CRT is passed over.
std::string ParseLanguageFolder(const std::vector<std::string_view>& lines) {
  long currentId = 0;  // 0 until the LANG_CRT line is seen
  for (std::string_view text : lines) {
    const size_t from = text.find_first_not_of(" \t\v\f");
    if (from == std::string_view::npos) continue;
    text.remove_prefix(from);
    const std::string_view key = text.substr(0, text.find_first_of(" \t\v\f"));
    const std::string number(text.substr(key.size()));
    if (currentId == 0) {
      if (key.substr(0, 8) != "LANG_CRT" || (key.size() > 8 && IsKeyCharacter(key[8]))) continue;
      currentId = LeadingNumber(std::string(key.substr(8)) + number);
      if (currentId == 0) return {};  // an id of 0 ends the search with no language
      continue;
    }
    const size_t at = key.find(".LANG_ID");
    if (at == std::string_view::npos || (at + 8 < key.size() && IsKeyCharacter(key[at + 8]))) continue;
    if (LeadingNumber(std::string(key.substr(at + 8)) + number) != currentId) continue;
    return std::string(key.substr(0, at));
  }
  return {};
}

// The name comes from the medium and is joined into a path, so it must be a single component. The
// explicit length 3 makes the NUL part of the rejected set.
bool IsPlainFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

CLaunchRefusedDlg::CLaunchRefusedDlg(std::string launcherFolder)
    : launcherFolder_(std::move(launcherFolder)) {}

std::string CLaunchRefusedDlg::ReadLanguageFolder() const {
  // Two levels above the launcher's own folder (the medium's root), whatever
  // the current folder of the process is.
  std::string path = ParentOf(ParentOf(launcherFolder_)) + "/" + kLanguageFileName;
  path = zek::ResolveExistingNoCase(path).value_or(path);  // a disc may show LOCALE.TXT
  zek::MediumTextLines text;
  if (!zek::ReadMediumTextLines(path, kMaxLanguageFileBytes, &text)) return {};
  return ParseLanguageFolder(text.lines);
}

bool CLaunchRefusedDlg::LoadLauncherResources(std::string& tablePath) const {
  std::string folder = ReadLanguageFolder();
  if (zek::EqualsIgnoreCase(zek::Utf8ToUtf16(folder), u"ENU")) return false;
  if (!IsPlainFolderName(folder)) return false;
  tablePath = launcherFolder_ + "/" + folder + "/" + kLanguageTableName;
  tablePath = zek::ResolveExistingNoCase(tablePath).value_or(tablePath);
  struct stat st;
  return stat(tablePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CLaunchRefusedDlg::LocalizeTexts() {
  std::string path;
  if (!LoadLauncherResources(path)) return;
  std::error_code ec;
  auto table = zek::StringTable::Load(path, ec);
  if (!table) return;
  // Each text is replaced on its own, so an entry missing from the table keeps the member's
  // present text.
  if (auto text = table->Get(3)) m_strMessage = zek::Utf16ToUtf8(*text);
  if (auto text = table->Get(2)) m_strClose = zek::Utf16ToUtf8(*text);
  if (auto text = table->Get(1)) m_strCaption = zek::Utf16ToUtf8(*text);
}

int CLaunchRefusedDlg::DoModal() {
  LocalizeTexts();
  zek::ui::ShowNotice({m_strCaption, m_strMessage, {m_strClose}});
  return IDOK;
}

}  // namespace skelto
