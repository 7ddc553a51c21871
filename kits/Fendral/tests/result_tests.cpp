// The kit's result object.
#include <gtest/gtest.h>
#include <Fendral/ZEKResult.h>
#include <druvelle/testing.h>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKResult;
using zek::fendral::ZEKResultPtr;

// Lets descriptions, which are UTF-16, be compared with plain literals.
std::string U8(const std::u16string& s) { return String(s).utf8(); }

// Trace in place and the line capture, both off again afterwards.
class ResultTest : public ::testing::Test {
 protected:
  void SetUp() override { zek::druvelle::StartCapture(); }
  void TearDown() override {
    // The switch is static and would carry over into the next test. TearDown also runs after a
    // fatal check has left the test early.
    ZEKResult::enableTraceInPlace(false);
    zek::druvelle::StopCapture();
  }
};

// Location and code are padded so that short ones line up, with the code set to the right. When
// the location is too long for its column, as in the second row, it is not cut: the code moves
// right and one blank still separates them.
TEST_F(ResultTest, FullDescriptionLayout) {
  struct Case {
    const char* file;
    int line, code;
    const char* text;
    const char* want;
  } cases[] = {
      {"a.m", 7, -1, "short", "a.m:7                          -1 short"},
      {"abcdefghijklmnopqrstu.m", 12345, 1234567, "long",  // 23 characters: still one blank
       "abcdefghijklmnopqrstu.m:12345 1234567 long"},
      {"abcdefghijklmnopqrst.m", 1, 0, "22", "abcdefghijklmnopqrst.m:1         0 22"},
  };
  for (auto& c : cases) {
    auto r = ZEKResult::resultWithFilename(c.file, c.line, c.code, nullptr, c.text);
    EXPECT_EQ(U8(r->fullDescription()), c.want) << c.file;
  }
}

// Each result takes the earlier one as its cause, so the text starts with the newest and ends with
// the root. The indent is put before each line, and no newline follows the last one.
TEST_F(ResultTest, ChainGivesOneIndentedLinePerResult) {
  auto first = ZEKResult::resultWithFilename("x.m", 1, 1, nullptr, "first");
  auto second = ZEKResult::resultWithFilename("y.m", 2, 2, first, "second");
  auto third = ZEKResult::resultWithFilename("z.m", 3, 3, second, "third");
  EXPECT_EQ(U8(third->fullDescriptionIndented(2)),
            "  z.m:3                           3 third\n"
            "  y.m:2                           2 second\n"
            "  x.m:1                           1 first");
  // The array starts with the receiver itself, which is why three results give a count of 3.
  auto chain = third->causeArray();
  ASSERT_EQ(chain->count(), 3u);
  EXPECT_EQ(chain->at(0), third);
  EXPECT_EQ(chain->at(2), first);
  std::string pretty = U8(third->prettyDescription());
  // A find at position 0 is a test for the beginning. The creation time comes next and changes
  // from run to run, so the text is checked in two pieces around it.
  EXPECT_EQ(pretty.rfind("\n--------------- BEGIN ZEKResult STACK ---------------\nCreated on ", 0), 0u);
  EXPECT_NE(pretty.find(":\n" + U8(third->fullDescription()) +
                        "\n--------------- END ZEKResult STACK -----------------"),
            std::string::npos);
}

TEST_F(ResultTest, ExceptionRoundTripAndDefaults) {
  auto r = ZEKResult::resultWithFilename("f.m", 3, 9, nullptr, "Mod", Str("Title"), "what");
  try {
    r->raiseException();
    // Reached if raiseException returns normally; without it the test would pass with none of the
    // checks in the handler run.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "Title");
    EXPECT_EQ(e.reason(), "what");
    // The exception carries its result along, so converting it back answers that object and builds
    // no new one.
    EXPECT_EQ(ZEKResult::resultWithException(e), r) << "the very same object";
  }
  // An exception that no result raised gets a new result, with defaults for what it cannot supply:
  // code -1, inform 200 and level 104.
  auto bare = ZEKResult::resultWithException(Exception("", ""));
  EXPECT_EQ(bare->errorTitle()->utf8(), "Generic Error");
  EXPECT_EQ(U8(bare->description()), "No Description");
  EXPECT_EQ(bare->filename()->utf8(), "Unknown File");
  EXPECT_EQ(bare->line(), 0);
  EXPECT_EQ(bare->errorCode(), -1);
  EXPECT_EQ(bare->inform(), 200);
  EXPECT_EQ(bare->level(), 104);
  // The optional arguments are the error code and then the inform value. The form below takes the
  // inform value alone and leaves the code at -1.
  auto coded = ZEKResult::resultWithException(Exception("N", "R"), 5, 201);
  EXPECT_EQ(coded->errorCode(), 5);
  EXPECT_EQ(coded->inform(), 201);
  EXPECT_EQ(ZEKResult::resultWithExceptionInform(Exception("N", "R"), 202)->errorCode(), -1);
  // A result without title or description gives the defaults to its exception.
  auto untitled = ZEKResult::make("u.m", 1, nullptr, 0, nullptr, nullptr, 104, 200,
                                  ZEKResult::TraceSelector::None, nullptr, u"");
  EXPECT_EQ(untitled->exception().name(), "Generic Error");
}

// The description must reach the log unchanged. Used as a format string, "%s" and "%n" would make
// the logger read arguments that were never passed.
TEST_F(ResultTest, LoggingWritesTextAsData) {
  auto r = ZEKResult::resultWithFilename("p.m", 4, 1, nullptr, "Mod", 205, Str("T"), "100% %s %n done");
  // logError answers its receiver, so calls can be chained. Its line takes the inform value 205 as
  // level, while logWarning and logTrace use the level they are given.
  EXPECT_EQ(r->logError(), r);
  auto anon = ZEKResult::resultWithFilename("q.m", 5, 1, nullptr, "plain");
  anon->logError();
  r->logWarning(7);
  r->logTrace(8);
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, 'E');
  EXPECT_EQ(lines[0].level, 205);
  EXPECT_EQ(lines[0].tag, "T");
  EXPECT_EQ(lines[0].module, "Mod");
  EXPECT_EQ(lines[0].text, "100% %s %n done");
  // Without title and module the line still gets a tag and a module name, taken from fixed
  // defaults.
  EXPECT_EQ(lines[1].tag, "Generic Error");
  EXPECT_EQ(lines[1].module, "<UnspecifiedModule>");
  EXPECT_EQ(lines[2].kind, 'W');
  EXPECT_EQ(lines[2].level, 7);
  EXPECT_EQ(lines[3].kind, 'T');
  EXPECT_EQ(lines[3].level, 8);
  r->logFullError();
  // Taking the capture also empties it, so this second take holds just the one new line.
  lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 1u);
  // The full form is logged at 200, not at the result's own inform value of 205.
  EXPECT_EQ(lines[0].level, 200);
  EXPECT_EQ(lines[0].text, "100% %s %n done" + U8(r->prettyDescription()));
}

TEST_F(ResultTest, TraceInPlaceLogsAtCreation) {
  // The returned result is dropped on purpose; what counts is whether creating it writes a line.
  ZEKResult::resultWithFilenameWarningLevel("w.m", 1, 0, nullptr, 33, "off");
  EXPECT_TRUE(zek::druvelle::TakeCapture().empty()) << "off at start";
  // The call answers the previous setting: false here, and true when it is switched off at the
  // end.
  EXPECT_FALSE(ZEKResult::enableTraceInPlace(true));
  ZEKResult::resultWithFilenameWarningLevel("w.m", 1, 0, nullptr, 33, "warned");
  ZEKResult::resultWithFilenameTraceLevel("t.m", 1, 0, nullptr, 34, "traced");
  ZEKResult::resultWithFilename("e.m", 1, 0, nullptr, "M", 210, Str("T"), "erred");
  const int32_t when = 5;
  // The selector None keeps this creation silent although tracing is on, so four results give
  // three lines.
  ZEKResult::make("n.m", 1, &when, 0, nullptr, nullptr, 104, 200, ZEKResult::TraceSelector::None, nullptr, u"quiet");
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, 'W');
  EXPECT_EQ(lines[0].level, 33);
  EXPECT_EQ(lines[0].text, "warned");
  EXPECT_EQ(lines[1].kind, 'T');
  EXPECT_EQ(lines[1].level, 34);
  EXPECT_EQ(lines[2].kind, 'E');
  EXPECT_EQ(lines[2].level, 210);
  EXPECT_TRUE(ZEKResult::enableTraceInPlace(false));
}

// Compares one link without its cause, so callers check a chain link by link. It returns void
// because the fatal check needs that.
void ExpectSameFields(const ZEKResultPtr& a, const ZEKResultPtr& b) {
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename()->utf8(), b->filename()->utf8());
  EXPECT_EQ(a->line(), b->line());
  EXPECT_EQ(a->time(), b->time());
  EXPECT_EQ(a->errorCode(), b->errorCode());
  EXPECT_EQ(a->level(), b->level());
  EXPECT_EQ(a->inform(), b->inform());
  // Module and title may be null, as in the cause below, so they are compared without being
  // dereferenced.
  EXPECT_TRUE(IsEqual(a->moduleName(), b->moduleName()));
  EXPECT_TRUE(IsEqual(a->errorTitle(), b->errorTitle()));
  EXPECT_EQ(a->description(), b->description());
}

TEST_F(ResultTest, CRecordChainAndCoderCopy) {
  EXPECT_EQ(ZEKResult::resultWithCResult(nullptr), nullptr);
  // Fixed and different times show that each link keeps its own time on the way through a record
  // or an archive.
  const int32_t t1 = 1000, t2 = 2000;
  auto cause = ZEKResult::make("c.m", 1, &t1, 4, nullptr, nullptr, 11, 12, ZEKResult::TraceSelector::None, nullptr,
                               u"cause");
  // The umlaut checks that text outside ASCII survives the change of encoding in both directions.
  auto top = ZEKResult::make("t.m", 2, &t2, 5, cause, "Mod", 21, 22, ZEKResult::TraceSelector::None, Str("Title"),
                             u"top ü");
  // The caller owns the record and must release it with zek_result_free.
  zek_result* record = top->cResult();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(zek_result_module(record), "Mod");
  EXPECT_EQ(zek_result_module(zek_result_cause(record)), nullptr);
  ZEKResult::enableTraceInPlace(true);
  auto back = ZEKResult::resultWithCResult(record);
  // Freed before the comparison, so the new results must hold their own copies of the strings.
  zek_result_free(record);
  EXPECT_TRUE(zek::druvelle::TakeCapture().empty()) << "results from records never log";
  ExpectSameFields(back, top);
  ExpectSameFields(back->cause(), cause);
  EXPECT_EQ(back->cause()->cause(), nullptr);

  // The coder path must keep the cause as well, and unlike copy it builds a new object.
  auto copied = zek::pdo::As<ZEKResult>(Unarchive(Archive(top)));
  ExpectSameFields(copied, top);
  ExpectSameFields(copied->cause(), cause);
  EXPECT_NE(copied, top);
  EXPECT_EQ(top->copy(), top) << "copy answers the receiver itself";
}

TEST_F(ResultTest, LongChainsConvertAndRelease) {
  ZEKResultPtr r;
  const int32_t when = 1;
  for (int i = 0; i < 50000; ++i) {
    // Moving the old head into the new result leaves the chain with a single owner, so the resets
    // below release all 50000 links at once.
    r = ZEKResult::make("l.m", i, &when, i, std::move(r), nullptr, 104, 200, ZEKResult::TraceSelector::None,
                        nullptr, u"");
  }
  zek_result* record = r->cResult();
  auto back = ZEKResult::resultWithCResult(record);
  zek_result_free(record);
  EXPECT_EQ(back->cause()->cause()->line(), 49997);
  r.reset();
  back.reset();  // no deep destructor recursion
}

}  // namespace
