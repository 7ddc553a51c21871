// Token streams and string tallies.
#include <gtest/gtest.h>

#include <Fendral/ZEKStringTally.h>
#include <Fendral/ZEKTokenStream.h>
#include <druvelle/testing.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace zek::pdo;
namespace fs = std::filesystem;

std::vector<std::u16string> ReadAll(ZEKTokenStream& s) {
  std::vector<std::u16string> out;
  while (auto t = s.nextToken()) out.push_back(t->text());
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zek-fendral-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& text) {
    std::ofstream((dir_ / name).string(), std::ios::binary) << text;
    return (dir_ / name).string();
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST(ZEKTokenStream, ReadTable) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> tokens;
    int32_t lines;
  };
  const Case cases[] = {
      {u"a.b[1]_x: y", {u"a.b[1]_x", u":", u"y"}, 1},
      {u"\"abc def\"", {u"abc def"}, 1},
      {u"\"\" x", {u"", u"x"}, 1},
      {u"x#comment\ny", {u"x", u"y"}, 2},
      {u"ab\"cd\"", {u"ab", u"cd"}, 1},
      {u"{a-b}", {u"{", u"a", u"-", u"b", u"}"}, 1},
      {u"a,b", {u"a", u",", u"b"}, 1},
      {u"\"#not a comment\" z", {u"#not a comment", u"z"}, 1},
      {u"  \n\n # only a comment\n", {}, 4},
      {u"", {}, 0},
  };
  for (const auto& c : cases) {
    auto s = ZEKTokenStream::withString(c.text);
    EXPECT_EQ(ReadAll(*s), c.tokens);
    EXPECT_EQ(s->currentLine(), c.lines);
    EXPECT_TRUE(s->atEnd());
    EXPECT_EQ(s->token(), nullptr);
  }
  auto run = ZEKTokenStream::withString(std::u16string(5000, u'q'));
  auto all = ReadAll(*run);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 4096u);
  EXPECT_EQ(all[1].size(), 904u);
}

TEST(ZEKTokenStream, LinesAndPositions) {
  auto s = ZEKTokenStream::withString(u"one two\nthree four\nfive");
  EXPECT_TRUE(s->nextTokenIs(u"one"));
  EXPECT_EQ(s->positionInLine(), 4);
  EXPECT_TRUE(s->nextLine());
  EXPECT_TRUE(s->tokenIs(u"three"));
  EXPECT_EQ(s->currentLine(), 2);
  EXPECT_TRUE(s->nextLine());
  EXPECT_TRUE(s->tokenIs(u"five"));
  EXPECT_EQ(s->currentLine(), 3);
  EXPECT_FALSE(s->writeToken(u"x"));  // a reading stream
  auto empty = std::make_shared<ZEKTokenStream>();
  EXPECT_FALSE(empty->nextLine());  // no text
  EXPECT_TRUE(empty->atEnd());
}

TEST_F(TempDir, WriteThenRead) {
  auto w = ZEKTokenStream::tokenStreamForWriting();
  EXPECT_EQ(w->nextToken(), nullptr);
  EXPECT_EQ(w->currentLine(), 0);
  EXPECT_TRUE(w->writeToken(u"a"));
  EXPECT_TRUE(w->writeToken(u"b c"));
  EXPECT_TRUE(w->writeToken(StringPtr()));
  EXPECT_EQ(*w->string(), u"a \"b c\" \"\"");
  EXPECT_EQ(w->positionInLine(), 10);
  EXPECT_TRUE(w->nextLine());
  EXPECT_TRUE(w->writeToken(u"d"));
  EXPECT_TRUE(w->writeToken(u"x,y"));
  EXPECT_TRUE(w->writeToken(u"two\nlines"));
  EXPECT_EQ(w->currentLine(), 2);  // 0 for the empty start, one line break written, one in the token
  EXPECT_EQ(w->positionInLine(), 6);
  EXPECT_TRUE(w->writeToken(u"half#comment"));
  EXPECT_FALSE(w->writeToken(u"say \"hi\""));  // a quote cannot be carried: nothing appended
  EXPECT_EQ(*w->string(), u"a \"b c\" \"\"\nd x,y \"two\nlines\" \"half#comment\"");
  std::string path = (dir_ / "tokens.txt").string();
  ASSERT_TRUE(w->saveToFile(path));
  auto r = ZEKTokenStream::tokenStreamWithContentsOfFile(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAll(*r), (std::vector<std::u16string>{u"a", u"b c", u"", u"d", u"x", u",", u"y", u"two\nlines",
                                                       u"half#comment"}));
  EXPECT_EQ(ZEKTokenStream::tokenStreamWithContentsOfFile((dir_ / "missing").string()), nullptr);
  EXPECT_FALSE(std::make_shared<ZEKTokenStream>()->saveToFile(path));
}

// ---- Tally ----

std::vector<std::string> Strings(const ArrayPtr& a) {
  std::vector<std::string> out;
  if (a)
    for (auto& s : a->items()) out.push_back(s->descriptionUtf8());
  return out;
}

TEST(ZEKStringTally, CountsAndOrders) {
  ZEKStringTally t;
  EXPECT_EQ(t.orderedStrings(), nullptr);
  for (auto s : {u"a", u"b", u"a", u"c"}) t.incrementCountForString(s);
  EXPECT_EQ(Strings(t.orderedStrings()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Strings(t.reverseOrderedStrings()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(t.orderedStrings(), t.orderedStrings());  // kept until the next change
  EXPECT_EQ(t.countForString(u"a"), 2u);
  EXPECT_EQ(t.countForString(u"zz"), 0u);

  ZEKStringTally ties;
  ties.setCount(1, u"B");
  ties.setCount(1, u"a");
  EXPECT_EQ(Strings(ties.orderedStrings()), (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(Strings(ties.reverseOrderedStrings()), (std::vector<std::string>{"a", "B"}));
  ties.setIsEdited(false);
  ties.setCount(1, u"a");  // unchanged count
  EXPECT_FALSE(ties.isEdited());
  ties.removeString(u"nothing");
  EXPECT_FALSE(ties.isEdited());

  ZEKStringTally one;
  one.incrementCountForString(u"only");
  one.removeString(u"only");
  EXPECT_TRUE(one.isEdited());
  EXPECT_FALSE(one.containsString(u"only"));
  EXPECT_EQ(one.orderedStrings(), nullptr);

  _ZEKStringTallyEntry e(3, u"x");
  EXPECT_EQ(e.description(), u"x (3)");
}

TEST_F(TempDir, TallyFiles) {
  ZEKStringTally t;
  t.setCount(5, u"five");
  t.setCount(2, u"two words");
  t.setCount(1, u"é");
  std::string path = (dir_ / "tally.txt").string();
  ASSERT_TRUE(t.saveToFileNamed(path));
  EXPECT_FALSE(t.isEdited());
  std::string text = Slurp(path);
  EXPECT_EQ(text.rfind("BeginStringTally\t1\n", 0), 0u);
  EXPECT_NE(text.find("5\tfive\n"), std::string::npos);
  EXPECT_NE(text.find("2\ttwo words\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 15), "EndStringTally\n");
  auto back = ZEKStringTally::initFromFileNamed(path);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->isEdited());
  EXPECT_EQ(Strings(back->orderedStrings()), (std::vector<std::string>{"five", "two words", "é"}));
  EXPECT_EQ(back->countForString(u"é"), 1u);

  // A string the reader could not take back as it was, as one field (a tab or
  // line break ends it early; an empty or blank one is skipped, and the next
  // count would take its place; leading white space is skipped, so " x" would
  // come back as "x", merged with it) is refused, and the file is left as it
  // was.
  zek::druvelle::StartCapture();
  for (const char16_t* bad : {u"bad\tstring", u"line\nbreak", u"cr\r", u"", u" ", u"  \v\f ", u" x", u"\vx", u"\fx",
                              u"\tx"}) {
    SCOPED_TRACE(zek::Utf16ToUtf8(bad));
    t.setCount(1, bad);
    EXPECT_FALSE(t.saveToFileNamed(path));
    EXPECT_EQ(Slurp(path), text);
    auto lines = zek::druvelle::TakeCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, 'E');
    EXPECT_EQ(lines[0].level, 201);
    EXPECT_EQ(lines[0].module, "Fendral");
    EXPECT_NE(lines[0].text.find("is empty, starts with white space or holds a tab, line feed or carriage return"),
              std::string::npos);
    t.removeString(bad);
  }
  // A lone surrogate cannot be written as UTF-8 (U+FFFD would merge "x"+D800
  // and "x"+DC00 into one string): refused the same way, with its own line.
  t.setCount(3, u"x\xD800");
  t.setCount(4, u"x\xDC00");
  EXPECT_FALSE(t.saveToFileNamed(path));
  EXPECT_EQ(Slurp(path), text);
  auto refused = zek::druvelle::TakeCapture();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, 201);
  EXPECT_NE(refused[0].text.find("holds a lone surrogate, which the file cannot carry."), std::string::npos);
  t.removeString(u"x\xD800");
  t.removeString(u"x\xDC00");
  auto tokens = ZEKTokenStream::tokenStreamForWriting();
  EXPECT_TRUE(tokens->writeToken(u"y\xDBFF"));
  EXPECT_FALSE(tokens->saveToFile((dir_ / "tokens.txt").string()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tokens.txt"));
  // Trailing white space, and white space inside, read back as written.
  t.setCount(2, u"x \v\f");
  t.setCount(3, u"x");
  t.setCount(4, u"a\v b");
  ASSERT_TRUE(t.saveToFileNamed(path));
  back = ZEKStringTally::initFromFileNamed(path);
  ASSERT_TRUE(back);
  for (auto s : {u"x \v\f", u"x", u"a\v b"}) EXPECT_EQ(back->countForString(s), t.countForString(s));
  for (auto s : {u"x \v\f", u"x", u"a\v b"}) t.removeString(s);
  // A file written elsewhere may still hold leading white space: it is lost
  // on reading, but neither the entries after it nor a count: strings that
  // differ only by it read back as one, their counts added (held at the largest
  // count). A string already in the tally takes the file's count.
  std::ofstream(path, std::ios::trunc) << "BeginStringTally\t1\n4\t  padded\n7\tfive\n5\t  five\n"
                                       << "-2\tbig\n3\t \vbig\n2\ttwo words\n1\t\xC3\xA9\n"
                                       << "EndStringTally\n";
  back = ZEKStringTally::initFromFileNamed(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(Strings(back->orderedStrings()), (std::vector<std::string>{"big", "five", "padded", "two words", "é"}));
  EXPECT_EQ(back->countForString(u"five"), 12u);
  EXPECT_EQ(back->countForString(u"big"), UINT32_MAX);
  ZEKStringTally into;
  into.setCount(100, u"five");
  into.setCount(1, u"other");
  ASSERT_TRUE(into.readFileNamed(path));
  EXPECT_EQ(into.countForString(u"five"), 12u);
  EXPECT_EQ(into.countForString(u"other"), 1u);
  std::string nowhere = (dir_ / "missing" / "tally.txt").string();
  EXPECT_FALSE(t.saveToFileNamed(nowhere));
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Unable to save tally file: " + nowhere);
  EXPECT_TRUE(t.isEdited());
  zek::druvelle::StopCapture();
}

TEST_F(TempDir, TallyReadErrors) {
  struct Case {
    const char* text;  // null: no file
    const char* line;  // with %s for the path
    size_t kept;       // entries read before the failure
  };
  const Case cases[] = {
      {nullptr, "Unable to open file \"%s\" for reading", 0},
      {"Nonsense\t1\n", "Unable to interpret file \"%s\" as a tally file - should start with BeginStringTally\n", 0},
      {"BeginStringTally\n", "Unable to interpret tally file \"%s\" -- found \"\" when expecting version number (> 1).", 0},
      {"BeginStringTally\tv\n", "Unable to interpret tally file \"%s\" -- found \"v\" when expecting version number (> 1).", 0},
      {"BeginStringTally\t2\n", "Unable to interpret tally file \"%s\".  File format 2 is newer than software (1).\n", 0},
      {"BeginStringTally\t1\n3\ta\nx\tb\nEndStringTally\n",
       "Unable to interpret tally file \"%s\" -- found \"x\" when expecting count.", 1},
      {"BeginStringTally\t1\n3\ta\n4\tb\n", "Unable to interpret tally file \"%s\" -- unexpected end of input.", 2},
      {"BeginStringTally\t1\n3\n", "Unable to interpret tally file \"%s\" -- unexpected end of input.", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = c.text ? File("t" + std::to_string(i++), c.text) : (dir_ / "none").string();
    zek::druvelle::StartCapture();
    ZEKStringTally t;
    EXPECT_FALSE(t.readFileNamed(path));
    EXPECT_EQ(t.count(), c.kept);
    auto lines = zek::druvelle::TakeCapture();
    zek::druvelle::StopCapture();
    ASSERT_EQ(lines.size(), 1u) << (c.text ? c.text : "none");
    char expect[512];
    std::snprintf(expect, sizeof expect, c.line, path.c_str());
    EXPECT_EQ(lines[0].text, expect);
    EXPECT_EQ(lines[0].kind, c.text ? 'E' : 'T');
    EXPECT_EQ(lines[0].level, c.text ? 201 : 101);
    EXPECT_EQ(ZEKStringTally::initFromFileNamed(path), nullptr);
  }
  // Negative format numbers are taken; a file count replaces a present one.
  ZEKStringTally t;
  t.setCount(9, u"a");
  EXPECT_TRUE(t.readFileNamed(File("neg", "BeginStringTally\t-3\n3\ta\n4\t  lead\nEndStringTally\n")));
  EXPECT_EQ(t.countForString(u"a"), 3u);
  EXPECT_EQ(t.countForString(u"lead"), 4u);  // leading white space does not survive
}

// What may stand at a token or tally file's name instead of a file: each is
// refused at once, in a child that an alarm ends should a read wait or run on.
TEST_F(TempDir, TokenAndTallyReadersTakeOnlyFilesWithinTheirCap) {
  const std::string good = File("good", "BeginStringTally\t1\n3\ta\nEndStringTally\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "device").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), (dir_ / "link").c_str()), 0);
  const std::string big = File("big", "BeginStringTally\t1\n3\ta\nEndStringTally\n");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{256} << 20) + 1), 0);  // sparse
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    int failures = 0;
    const char* names[] = {"fifo", "device", "link", "big"};
    for (int bit = 0; bit < 4; ++bit) {
      const std::string path = (dir_ / names[bit]).string();
      ZEKStringTally t;
      if (t.readFileNamed(path)) failures |= 1 << bit;
      if (ZEKTokenStream::tokenStreamWithContentsOfFile(path)) failures |= 1 << (bit + 4);
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits 0-3: the tally of fifo, device, link, big; 4-7: the token stream";
  ZEKStringTally t;
  EXPECT_TRUE(t.readFileNamed(good));
  EXPECT_NE(ZEKTokenStream::tokenStreamWithContentsOfFile(good), nullptr);
}

}  // namespace

// Each writer refuses a file its reader would refuse for its size, writes
// nothing and leaves the old file (the caps lowered for this thread, so that
// the test need not write 256 MiB): at the cap it writes, one byte past, not.
TEST_F(TempDir, TokenAndTallyWritersRefuseWhatTheirReadersRefuse) {
  const std::string tallyPath = (dir_ / "tally.txt").string(), tokenPath = (dir_ / "tokens.txt").string();
  ZEKStringTally tally;
  tally.setCount(3, u"a");
  ASSERT_TRUE(tally.saveToFileNamed(tallyPath));
  const std::string tallyText = Slurp(tallyPath);  // "BeginStringTally\t1\n3\ta\nEndStringTally\n"
  auto tokens = ZEKTokenStream::tokenStreamForWriting();
  ASSERT_TRUE(tokens->writeToken(u"abc"));
  ASSERT_TRUE(tokens->saveToFile(tokenPath));
  const std::string tokenText = Slurp(tokenPath);
  zek::druvelle::StartCapture();
  for (bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "at the cap" : "past it");
    zek::SetFileCapsForTesting(tallyText.size() - (fits ? 0 : 1));
    EXPECT_EQ(tally.saveToFileNamed(tallyPath), fits);
    EXPECT_EQ(Slurp(tallyPath), tallyText);
    zek::SetFileCapsForTesting(tokenText.size() - (fits ? 0 : 1));
    EXPECT_EQ(tokens->saveToFile(tokenPath), fits);
    EXPECT_EQ(Slurp(tokenPath), tokenText);
  }
  zek::SetFileCapsForTesting(0);
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, 'E');
  EXPECT_EQ(lines[0].text, "Unable to save tally file: " + tallyPath + " -- it would be longer than the " +
                               std::to_string(tallyText.size() - 1) + " bytes a tally file may hold.");
}
