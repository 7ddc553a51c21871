// Version texts, command words and the medium's language file.
#include <gtest/gtest.h>
#include <Skelto/DiscLauncherApp.h>
#include <Skelto/LaunchRefusedDlg.h>
#include <win32/mediafile.h>

#include <string>

using skelto::CDiscLauncherApp;

// The cache's version comes first, and it counts as current when it is not older than the
// medium's. Numbers are compared from the left: 11.2 against 11.1.5 is settled by 2 over 1, while
// 11.1 runs out of numbers before 11.1.5 and so is older. An empty medium version leaves the cache
// current, and stray letters are skipped, so v11.a2 equals 11.2.
TEST(Versions, ComparisonAsTheCacheStoreReadsIt) {
  struct Case {
    const char* cache;
    const char* media;
    bool current;
  } cases[] = {
      {"11.2", "11.1.5", true},   {"11.1", "11.1.5", false}, {"11.1.5", "11.1.5", true},
      {"12", "11.9.9", true},     {"10.9", "11", false},     {"11.0.1", "", true},
      {"", "", true},             {"11.0 build 5", "11.5", true},  // components 11 and 5
      {"11.0 build 5", "11.6", false}, {"v11.a2", "11.2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CDiscLauncherApp::IsVersionCurrent(c.cache, c.media), c.current)
        << '"' << c.cache << "\" against \"" << c.media << '"';
}

TEST(Versions, ComponentsAndTrimming) {
  std::string text = "11.0 build 5";
  size_t pos = 0;
  std::vector<long> parts;
  // NextVersionNumber has to move pos forward, since the loop passes the same variable until -1
  // reports that no number is left. The expected parts leave out the 0 after 11, which is why 11.0
  // build 5 compares like 11.5 above.
  for (long n; (n = CDiscLauncherApp::NextVersionNumber(text, pos)) != -1;) parts.push_back(n);
  EXPECT_EQ(parts, (std::vector<long>{11, 5}));

  // Dots, blanks, tabs and line ends go from both ends only: the dot in 11.2 and the blank in 11 2
  // stay. A text made of nothing else becomes empty.
  struct Case {
    const char* raw;
    const char* trimmed;
  } cases[] = {{"11.2.\r\n", "11.2"}, {" \t11.2 ", "11.2"}, {"..11..", "11"}, {" .\n", ""},
               {"11 2", "11 2"}};
  for (const Case& c : cases) EXPECT_EQ(CDiscLauncherApp::TrimVersionText(c.raw), c.trimmed);
}

// Words match whole and with their slash, so /DELET and DELETE are Unknown rather than Launch.
// Having no word at all does mean Launch, even with an empty list. -REGSERVER counts as the first
// element too, where it wins over the /REPAIR after it.
TEST(CommandLine, Words) {
  using skelto::LauncherCommand;
  struct Case {
    std::vector<std::string> args;
    LauncherCommand command;
  } cases[] = {
      {{"Skelto"}, LauncherCommand::Launch},
      {{"Skelto", "/LAUNCH"}, LauncherCommand::Launch},
      {{"Skelto", "/launch"}, LauncherCommand::Launch},
      {{"Skelto", "/whatever"}, LauncherCommand::Unknown},
      {{"Skelto", "/DELET"}, LauncherCommand::Unknown},
      {{"Skelto", "DELETE"}, LauncherCommand::Unknown},
      {{"Skelto", "/REPAIR"}, LauncherCommand::Repair},
      {{"Skelto", "/repair"}, LauncherCommand::Repair},
      {{"Skelto", "/Delete"}, LauncherCommand::Delete},
      {{"Skelto", "/help"}, LauncherCommand::Help},
      {{"Skelto", "/?"}, LauncherCommand::Help},
      {{"Skelto", "-regserver"}, LauncherCommand::Nothing},
      {{"-REGSERVER", "/REPAIR"}, LauncherCommand::Nothing},
      {{"Skelto", "/DELETE", "/REPAIR"}, LauncherCommand::Delete},  // later words are ignored
      {{"Skelto", "--help"}, LauncherCommand::Usage},
      {{"Skelto", "--version"}, LauncherCommand::Version},
      {{}, LauncherCommand::Launch},
  };
  // Some rows have no args[1], so the message checks the size before reading it.
  for (const Case& c : cases)
    EXPECT_EQ(skelto::ParseLauncherCommand(c.args), c.command) << (c.args.size() > 1 ? c.args[1] : "");
}

namespace {

// The folder a locale.txt of these bytes names, split as the launcher reads it.
std::string Parse(const std::string& text) {
  // Splitting is part of what the rows below check: LF, CR LF and a lone CR must all reach
  // ParseLanguageFolder as line ends.
  zek::MediumTextLines lines;
  zek::SplitMediumText(text, false, &lines);
  return skelto::ParseLanguageFolder(lines.lines);
}

}  // namespace

// The first LANG_CRT sets the wanted id, and the first later X.LANG_ID with that id names folder
// X. In the first row 1036 passes over DEU with 1031 and stops at FRA. Id 0 matches nothing, even
// an entry with id 0.
TEST(LanguageFile, EntriesAfterTheCurrentId) {
  struct Case {
    const char* name;
    std::string text;
    const char* folder;
  } cases[] = {
      {"match", "LANG_CRT 1036\nDEU.LANG_ID 1031\nFRA.LANG_ID 1036\n", "FRA"},
      {"medium's file", "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\n"
                        "FRC.LANG_LCID 3084\nFRC.LANG_ID 2\nFRC.LANG_DESCR Francais\n", "FRC"},
      {"crlf", "LANG_CRT 1036\r\n  DEU.LANG_ID 1031\r\n\tFRA.LANG_ID\t1036\r\n", "FRA"},
      {"current id after the entries", "FRA.LANG_ID 1036\nLANG_CRT 1036\n", ""},
      {"last entry without a line feed", "LANG_CRT 1036\nFRA.LANG_ID 1036", "FRA"},
      {"carriage returns alone", "LANG_CRT 1036\rDEU.LANG_ID 1031\rFRA.LANG_ID 1036\r", "FRA"},
      {"carriage return alone, last line open", "LANG_CRT 7\rONE.LANG_ID 7", "ONE"},
      {"key inside another key", "OLD_LANG_CRT 1\nLANG_CRT 2\nONE.LANG_ID 1\nTWO.LANG_ID 2\n", "TWO"},
      {"key with a tail", "LANG_CRT_OLD 3\nLANG_CRT 2\nONE.LANG_ID 3\nTWO.LANG_ID 2\n", "TWO"},
      {"key not at the line start", "# LANG_CRT 2\nONE.LANG_ID 2\n", ""},
      {"entry key with a tail", "LANG_CRT 2\nONE.LANG_ID_OLD 2\nTWO.LANG_ID 2\n", "TWO"},
      {"only the first LANG_CRT", "LANG_CRT 2\nLANG_CRT 3\nONE.LANG_ID 3\nTWO.LANG_ID 2\n", "TWO"},
      {"LANG_CRT=2 is id 0", "LANG_CRT=2\nONE.LANG_ID 2\n", ""},
      {"first of two wins", "LANG_CRT 7\nONE.LANG_ID 7\nTWO.LANG_ID 7\n", "ONE"},
      {"id 0", "LANG_CRT 0\nFRA.LANG_ID 0\n", ""},
      {"no current id", "FRA.LANG_ID 1036\n", ""},
      {"no entry", "LANG_CRT 1036\nDEU.LANG_ID 1031\n", ""},
      {"key case matters", "lang_crt 1036\nFRA.LANG_ID 1036\n", ""},
      {"byte-order mark before the first line", "\xEF\xBB\xBFLANG_CRT 2\nTWO.LANG_ID 2\n", "TWO"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.folder) << c.name;
}

// A plain name is a single path component, so separators of either kind are refused. Dots matter
// only when they are the whole name, which is why ..FRA passes.
TEST(LanguageFile, PlainFolderNamesOnly) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"FRA", true}, {"fr-FR", true}, {"", false}, {".", false}, {"..", false},
               {"../FRA", false}, {"/etc", false}, {"a\\b", false}, {"..FRA", true}};
  for (const Case& c : cases) EXPECT_EQ(skelto::IsPlainFolderName(c.name), c.plain) << c.name;
}
