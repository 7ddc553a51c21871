#include <Skelto/LaunchRefusedDlg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ui/notice.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/stringtable.h>
#include <win32/text.h>
#include <winuser.h>

namespace skelto {
namespace {

std::string AfterLastLineFeed(const std::string& text) {
  size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string ParseLanguageFolder(const std::function<std::optional<std::string>(size_t)>& readChunk,
                                size_t chunkSize) {
  std::string carry, result, text;
  int state = 1;
  bool reexamine = false;
  long currentId = 0;
  for (;;) {
    if (!reexamine) {
      std::optional<std::string> chunk = readChunk(chunkSize);
      if (!chunk || chunk->empty()) break;
      text = carry + *chunk;
    } else {
      text = carry + text;
    }
    reexamine = false;
    for (bool readOn = false; !readOn;) {
      switch (state) {
        case 1: {  // seek the current id
          size_t at = text.find("LANG_CRT");
          if (at == std::string::npos) {
            carry = AfterLastLineFeed(text);
            readOn = true;
            break;
          }
          text = text.substr(at + 8);
          state = 2;
          break;
        }
        case 2:  // read the current id once its line is complete
          if (text.find('\n') == std::string::npos) {
            carry = text;
            readOn = true;
            break;
          }
          currentId = LeadingNumber(text);
          if (currentId == 0) return {};
          state = 3;
          break;
        case 3: {  // seek an entry
          size_t at = text.find(".LANG_ID");
          if (at == std::string::npos) {
            carry = AfterLastLineFeed(text);
            readOn = true;
            break;
          }
          std::string folder = AfterLastLineFeed(text.substr(0, at));
          folder.erase(0, folder.find_first_not_of(" \t\r\n\v\f"));
          result = folder;
          carry = folder;
          text = text.substr(at + 8);
          state = 4;
          break;
        }
        default:  // compare the entry's id once its line is complete
          if (text.find('\n') == std::string::npos) {
            carry = text;
            readOn = true;
            break;
          }
          if (LeadingNumber(text) == currentId) return result;
          result.clear();
          state = 3;
          reexamine = true;
          readOn = true;
          break;
      }
    }
  }
  return {};
}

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
  int fd = zek::OpenMediumFile(path);
  if (fd < 0) return {};
  std::string folder = ParseLanguageFolder([fd](size_t size) -> std::optional<std::string> {
    std::string chunk(size, '\0');
    ssize_t n;
    do n = read(fd, chunk.data(), size);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    chunk.resize(static_cast<size_t>(n));
    return chunk;
  });
  close(fd);
  return folder;
}

bool CLaunchRefusedDlg::LoadLauncherResources(std::string& tablePath) const {
  std::string folder = ReadLanguageFolder();
  if (folder.size() == 3 && (folder[0] | 0x20) == 'e' && (folder[1] | 0x20) == 'n' &&
      (folder[2] | 0x20) == 'u')
    return false;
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
