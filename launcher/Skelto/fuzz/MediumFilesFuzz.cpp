// The medium's text files the launcher reads, from arbitrary bytes: the language
// file (locale.txt), the language's string table (SkeltoLOC.txt) and the
// version file. The input is cut at its first two NUL bytes into the three
// files' contents. A language folder taken from the medium is used only when
// it is a plain name, the texts must stay valid UTF-8, and a version compares
// with itself.
#include <Skelto/DiscLauncherApp.h>
#include <Skelto/LaunchRefusedDlg.h>

#include <win32/file.h>
#include <win32/treeops.h>
#include <win32/text.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// <root>/zek/bin is the launcher's folder; locale.txt lies at <root>.
const std::string& Root() {
  static const std::string root = [] {
    // A memory file system where there is one: every input is written and synced.
    std::string made;
    for (std::string tmpl : {"/dev/shm/skelto-fuzz-XXXXXX", "/tmp/skelto-fuzz-XXXXXX"})
      if (::mkdtemp(tmpl.data()) != nullptr) {
        made = tmpl;
        break;
      }
    if (made.empty()) std::abort();
    const std::string r = made;
    if (::mkdir((r + "/zek").c_str(), 0700) != 0 || ::mkdir((r + "/zek/bin").c_str(), 0700) != 0) std::abort();
    return r;
  }();
  return root;
}

bool ValidUtf8(const std::string& text) {
  return zek::Utf8ToUtf16(text).size() == 0 ? text.empty() : zek::Utf16ToUtf8(zek::Utf8ToUtf16(text)) == text;
}

class NoHost final : public skelto::LauncherHost {
 public:
  std::string ProgramPath() override { return Root() + "/zek/bin/Skelto"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  const size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  const std::string_view locale = in.substr(0, a);
  const std::string_view table = a == std::string_view::npos ? std::string_view() : in.substr(a + 1, b - a - 1);
  const std::string_view version = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
  const std::string bin = Root() + "/zek/bin";
  if (zek::AtomicWriteFile(Root() + "/locale.txt", std::string(locale)) != 0) std::abort();
  if (zek::AtomicWriteFile(bin + "/Version.txt", std::string(version)) != 0) std::abort();

  skelto::CLaunchRefusedDlg dialog(bin);
  const std::string folder = dialog.ReadLanguageFolder();
  std::string tablePath;
  if (!folder.empty() && !skelto::IsPlainFolderName(folder)) {
    // Read as the file has it ("A\\B", ".."), and never used as a folder.
    if (dialog.LoadLauncherResources(tablePath)) std::abort();
  } else if (!folder.empty()) {
    const std::string place = bin + "/" + folder;
    ::mkdir(place.c_str(), 0700);
    struct stat st {};
    if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        zek::AtomicWriteFile(place + "/" + skelto::kLanguageTableName, std::string(table)) == 0) {
      dialog.LocalizeTexts();
      for (const std::string* text : {&dialog.m_strCaption, &dialog.m_strMessage, &dialog.m_strClose})
        if (!ValidUtf8(*text)) std::abort();
      zek::DeleteTree(place);
    }
  }

  NoHost host;
  skelto::CDiscLauncherApp app(host);
  const std::string read = app.ReadVersionFile(bin);
  if (read != skelto::CDiscLauncherApp::TrimVersionText(read)) std::abort();  // trimming is done once
  if (!skelto::CDiscLauncherApp::IsVersionCurrent(read, read)) std::abort();
  skelto::CDiscLauncherApp::IsVersionCurrent(read, "11.2.0");
  skelto::CDiscLauncherApp::IsVersionCurrent("11.2.0", read);
  return 0;
}
