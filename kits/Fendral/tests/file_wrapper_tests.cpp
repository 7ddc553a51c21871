// The file wrapper, with file system calls that fail on demand.
#include <gtest/gtest.h>

#include <Fendral/ZEKFileWrapper.h>
#include <druvelle/testing.h>
#include <pdo/plist.h>
#include <pdo/process.h>
#include <win32/clock.h>
#include <win32/mediafile.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "recorder.h"

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKFileOps;
namespace fs = std::filesystem;

// Fails the chosen call (by name and occurrence) and passes the rest on.
class FailingOps : public ZEKFileOps {
 public:
  std::string failOn;
  int occurrence = 1;
  bool ensureDirectory(const std::string& p) override { return !hit("ensure") && ZEKFileOps::ensureDirectory(p); }
  bool isDeletable(const std::string& p) override { return !hit("deletable") && ZEKFileOps::isDeletable(p); }
  std::error_code copyTree(const std::string& s, const std::string& d) override {
    return hit("copy") ? std::make_error_code(std::errc::io_error) : ZEKFileOps::copyTree(s, d);
  }
  std::error_code deleteTree(const std::string& p) override {
    return hit("delete") ? std::make_error_code(std::errc::io_error) : ZEKFileOps::deleteTree(p);
  }
  std::error_code rename(const std::string& f, const std::string& t) override {
    return hit("rename") ? std::make_error_code(std::errc::io_error) : ZEKFileOps::rename(f, t);
  }
  // Without swaps the save takes the way of two renames, as on a file system
  // that cannot swap two names.
  bool swaps = true;
  std::error_code exchange(const std::string& a, const std::string& b) override {
    if (hit("exchange")) return std::make_error_code(std::errc::io_error);
    return swaps ? ZEKFileOps::exchange(a, b) : std::make_error_code(std::errc::invalid_argument);
  }
  bool writeObject(const Object& o, const std::string& p) override { return !hit("write") && ZEKFileOps::writeObject(o, p); }
  // The process ends at the chosen call instead, as a writer killed there.
  bool dies = false;

 private:
  bool hit(const std::string& call) {
    bool chosen = call == failOn && ++seen_[call] == occurrence;
    if (chosen && dies) ::_exit(0);
    return chosen;
  }
  std::map<std::string, int> seen_;
};

// Ops whose move of a version aside takes `pause` microseconds more: the
// window another process's open or save falls into.
struct SlowAside : FailingOps {
  explicit SlowAside(useconds_t p) : pause(p) {}
  std::error_code rename(const std::string& f, const std::string& t) override {
    std::error_code e = FailingOps::rename(f, t);
    if (!e && t.find("~old-") != std::string::npos) ::usleep(pause);
    return e;
  }
  const useconds_t pause;
};

// A process that saves `doc` through `ops` again and again until it is
// killed; it ends with 1 when a save fails (saying why).
pid_t StartEndlessSaver(const std::string& doc, FailingOps& ops) {
  pid_t saver = ::fork();
  if (saver != 0) return saver;
  zek::fendral::SetFileOpsForTesting(&ops);
  try {
    auto mine = ZEKFileWrapper::wrapperWithExistingFile(doc);
    for (int round = 1;; ++round) {
      const std::string text = std::to_string(round);
      mine->setObject(Data::make(std::vector<uint8_t>(text.begin(), text.end())), "c0", "bin");
      mine->save();
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "the saver failed: %s: %s\n", e.name().c_str(), e.reason().c_str());
  }
  ::_exit(1);
}

class FileWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zek-wrapper-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zek::druvelle::StartCapture();
  }
  void TearDown() override {
    zek::fendral::SetFileOpsForTesting(nullptr);
    zek::druvelle::StopCapture();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Names in a folder.
  static std::set<std::string> Entries(const std::string& path) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(path, ec)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static DictionaryPtr Dict(const char* k, const char* v) {
    auto d = Dictionary::make();
    d->setObject(Str(v), k);
    return d;
  }
  static std::shared_ptr<Data> Bytes(const std::string& s) { return Data::make(std::vector<uint8_t>(s.begin(), s.end())); }
  fs::path dir_;
};

TEST_F(FileWrapper, SaveRemoveRevertAndCopies) {
  std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  EXPECT_FALSE(w->isEdited());
  w->setDictionary(Dict("k", "v"), "prefs");
  EXPECT_TRUE(w->isEdited());
  w->save();
  EXPECT_FALSE(w->isEdited());
  EXPECT_EQ(Entries(doc), (std::set<std::string>{"prefs.dict.plist"}));
  EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));  // nothing left beside it

  auto again = ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_EQ(again->savedNames(), (std::set<std::string>{"prefs.dict.plist"}));
  ASSERT_TRUE(again->dictionaryWithName("prefs"));
  EXPECT_EQ(again->dictionaryWithName("prefs")->objectForKey("k")->descriptionUtf8(), "v");
  EXPECT_EQ(again->arrayWithName("prefs"), nullptr);

  // An unsaved object answers until revert; then the file does.
  again->setDictionary(Dict("k", "changed"), "prefs");
  EXPECT_EQ(again->dictionaryWithName("prefs")->objectForKey("k")->descriptionUtf8(), "changed");
  again->revert();
  EXPECT_FALSE(again->isEdited());
  EXPECT_EQ(again->dictionaryWithName("prefs")->objectForKey("k")->descriptionUtf8(), "v");

  // An unedited save writes nothing.
  auto before = fs::last_write_time(doc + "/prefs.dict.plist");
  again->save();
  EXPECT_EQ(fs::last_write_time(doc + "/prefs.dict.plist"), before);

  // Removal alone does not edit; the next save carries it out.
  again->removeObjectWithName("prefs", ZEKFileWrapper::dictionaryExtension());
  EXPECT_FALSE(again->isEdited());
  again->setArray(Array::make({Str("x")}), "list");
  again->setObject(Bytes("raw"), "blob", "bin");
  again->setObject(Bytes("keep"), "notes", nullptr);
  again->save();
  EXPECT_EQ(Entries(doc), (std::set<std::string>{"list.array.plist", "blob.bin", "notes"}));
  EXPECT_EQ(Slurp(doc + "/blob.bin"), "raw");
  EXPECT_EQ(again->dataWithName("notes", nullptr)->bytes().size(), 4u);

  // A copy to another path: the wrapper stays as it was.
  again->setObject(Bytes("new"), "extra", "bin");
  EXPECT_TRUE(again->writeToFile(Path("copy"), true));
  EXPECT_TRUE(again->isEdited());
  EXPECT_EQ(again->filename(), doc);
  EXPECT_EQ(Entries(Path("copy")), (std::set<std::string>{"list.array.plist", "blob.bin", "notes", "extra.bin"}));
  EXPECT_EQ(Entries(doc).count("extra.bin"), 0u);
}

TEST_F(FileWrapper, NestedWrappersAndRename) {
  std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  auto inner = ZEKFileWrapper::wrapperWithUnsavedFile(Path("scratch-inner"));
  inner->setObject(Bytes("deep"), "part", "bin");
  w->setObject(inner, "inner", "wrap");
  w->setDictionary(Dict("a", "b"), "prefs");
  w->save();
  EXPECT_EQ(Entries(doc + "/inner.wrap"), (std::set<std::string>{"part.bin"}));
  fs::create_symlink("prefs.dict.plist", doc + "/link");  // links stay links when copied

  auto opened = ZEKFileWrapper::wrapperWithExistingFile(doc);
  auto nested = opened->fileWrapperWithName("inner", "wrap");
  ASSERT_TRUE(nested);
  EXPECT_EQ(Slurp(nested->filename() + "/part.bin"), "deep");
  opened->setObject(Bytes("1"), "touch", nullptr);
  opened->save();  // unchanged nested folder and link copied
  EXPECT_TRUE(fs::is_symlink(doc + "/link"));
  EXPECT_EQ(Slurp(doc + "/inner.wrap/part.bin"), "deep");

  // Rename, then save: everything, nested wrappers too, goes to the new path.
  // (A rename reads every component, and a link is not read: see below.)
  fs::remove(doc + "/link");
  opened = ZEKFileWrapper::wrapperWithExistingFile(doc);
  std::string moved = Path("moved");
  opened->setFilename(moved);
  EXPECT_TRUE(opened->isEdited());
  opened->save();
  EXPECT_EQ(Entries(moved), (std::set<std::string>{"prefs.dict.plist", "inner.wrap", "touch"}));
  EXPECT_EQ(Slurp(moved + "/inner.wrap/part.bin"), "deep");
  EXPECT_TRUE(fs::exists(doc));  // the old document stays

  // A component that cannot be read stops a rename.
  std::ofstream(doc + "/broken.dict.plist") << "{ unterminated";
  auto bad = ZEKFileWrapper::wrapperWithExistingFile(doc);
  try {
    bad->setFilename(Path("elsewhere"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "Bad File");
    EXPECT_EQ(e.reason(), "Unable to read file " + doc + "/broken.dict.plist as a dictionary.");
  }
  EXPECT_EQ(bad->filename(), doc);
}

TEST_F(FileWrapper, InvalidArguments) {
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile("");
  auto expectRaise = [](const std::function<void()>& f, const std::string& reason) {
    try {
      f();
      ADD_FAILURE() << "no exception for " << reason;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), reason);
    }
  };
  expectRaise([&] { w->save(); }, "File wrappers must have a name assigned in order to be saved.");
  expectRaise([&] { w->writeToFile("", true); }, "Nil or empty filename specified for writeToFile:atomically:");
  expectRaise([&] { w->dictionaryWithName("x"); }, "Wrappper has nil or empty file name.");
  auto named = ZEKFileWrapper::wrapperWithUnsavedFile(Path("d"));
  expectRaise([&] { named->dictionaryWithName(""); }, "Nil or empty component file name.");
}

// A component name is one entry of the wrapper's folder: names that would lead
// out of it are refused when set and when read, and nothing is written outside.
TEST_F(FileWrapper, ComponentNamesThatLeaveTheFolderAreRefused) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "secret") << "kept out";
  const std::string doc = Path("doc/inner");
  fs::create_directories(doc);
  const std::string absolute = (dir_ / "outside" / "planted").string();
  const std::string names[] = {absolute, "../../outside/planted", "sub/x", "..", ".", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    for (const char* extension : {static_cast<const char*>(nullptr), "bin"}) {
      // A name that is fine alone may still lead out with its extension.
      if (extension && (name == "." || name == "..")) continue;
      try {
        w->setObject(Bytes("x"), name, extension);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      }
    }
    EXPECT_FALSE(w->isEdited());
    try {
      w->dataWithName(name == absolute ? (dir_ / "outside" / "secret").string() : name, nullptr);
      ADD_FAILURE() << "read";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    }
  }
  auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
  try {
    w->setDictionary(Dict("k", "v"), absolute);
  } catch (const Exception&) {
  }
  w->setObject(Bytes("in"), "good", "bin");
  w->save();
  EXPECT_EQ(Entries(doc), std::set<std::string>{"good.bin"});
  EXPECT_EQ(Entries((dir_ / "outside").string()), std::set<std::string>{"secret"});
}

// Every step of a save failing: the old document stays whole and nothing is left beside it.
TEST_F(FileWrapper, FailureAtEachStepKeepsTheOldDocument) {
  struct Case {
    const char* call;
    int occurrence;
    const char* name;
    std::string reason;  // with DOC for the document's path
  };
  const Case cases[] = {
      {"deletable", 1, "File Save Failure", "Unable to replace existing wrapper: DOC. Original wrapper left unchanged."},
      {"ensure", 1, "File Save Failure", "Unable to create temporary directory: TEMP."},
      {"write", 1, "File Save Failure", "Unable to save NSData object as file: TEMP/new.bin"},
      {"copy", 1, "Copy Failure", "Unable to copy unmodified component old.bin from DOC to TEMP."},
      {"exchange", 1, "Rename Failure", "Unable to rename new wrapper from temporary path TEMP to new path DOC."},
      {"rename", 1, "Delete Failure", "Unable to remove file DOC for replacement by new version."},
      {"rename", 2, "Rename Failure", "Unable to rename new wrapper from temporary path TEMP to new path DOC."},
  };
  std::string doc = Path("doc");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.occurrence));
    fs::remove_all(doc);
    auto first = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
    first->setObject(Bytes("old"), "old", "bin");
    first->save();
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    w->setObject(Bytes("new"), "new", "bin");
    FailingOps ops;
    ops.failOn = c.call;
    ops.occurrence = c.occurrence;
    ops.swaps = ops.failOn != "rename";
    zek::fendral::SetFileOpsForTesting(&ops);
    try {
      w->save();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), c.name);
      // The temporary path holds a unique string: compare around it.
      std::string expect = c.reason;
      for (size_t at; (at = expect.find("DOC")) != std::string::npos;) expect.replace(at, 3, doc);
      size_t t = expect.find("TEMP");
      if (t == std::string::npos) {
        EXPECT_EQ(e.reason(), expect);
      } else {
        EXPECT_EQ(e.reason().substr(0, t), expect.substr(0, t));
        EXPECT_EQ(e.reason().substr(t, doc.size() + 1), doc + "+");
        std::string tail = expect.substr(t + 4);
        EXPECT_EQ(e.reason().substr(e.reason().size() - tail.size()), tail);
      }
    }
    zek::fendral::SetFileOpsForTesting(nullptr);
    EXPECT_TRUE(w->isEdited());
    EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
    EXPECT_EQ(Entries(doc), (std::set<std::string>{"old.bin"}));
    EXPECT_EQ(Slurp(doc + "/old.bin"), "old");
  }
  auto lines = zek::druvelle::TakeCapture();
  bool removing = false;
  for (auto& l : lines) removing |= l.text.find("\n\tRemoving incomplete temporary directory: " + doc + "+") != std::string::npos;
  EXPECT_TRUE(removing);
}

TEST_F(FileWrapper, FailedMoveAndFailedRestoreKeepBothAndNameThem) {
  std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("old"), "old", "bin");
  w->save();
  w->setObject(Bytes("new"), "new", "bin");
  // The move in fails, and so does putting the old one back.
  struct TwoFailures : FailingOps {
    TwoFailures() { swaps = false; }
    int n = 0;
    std::error_code rename(const std::string& f, const std::string& t) override {
      return ++n >= 2 ? std::make_error_code(std::errc::io_error) : ZEKFileOps::rename(f, t);
    }
  } both;
  zek::fendral::SetFileOpsForTesting(&both);
  zek::druvelle::TakeCapture();
  EXPECT_THROW(w->save(), Exception);
  zek::fendral::SetFileOpsForTesting(nullptr);
  auto entries = Entries(dir_.string());
  ASSERT_EQ(entries.size(), 2u);  // the old version aside and the complete new one
  std::string aside, temp;
  for (auto& e : entries) (e.find("~old-") != std::string::npos ? aside : temp) = Path(e);
  EXPECT_EQ(Entries(aside), (std::set<std::string>{"old.bin"}));
  EXPECT_EQ(Entries(temp), (std::set<std::string>{"old.bin", "new.bin"}));
  bool named = false;
  for (auto& l : zek::druvelle::TakeCapture())
    named |= l.kind == 'E' && l.text.find(aside) != std::string::npos && l.text.find(temp) != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(FileWrapper, ComponentAnsweringNoAndFailedOldDeletion) {
  std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("a"), "a", nullptr);
  w->save();
  auto refuser = Recorder::make({"writeToFile:atomically:"}, "Refuser");
  refuser->reply = Number::makeBool(false);
  w->setObject(refuser, "r", nullptr);
  try {
    w->save();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "File Save Failure");
    EXPECT_EQ(e.reason().rfind("Unable to save Refuser object as file: " + doc + "+", 0), 0u);
  }
  EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
  w->removeObjectWithName("r", nullptr);
  // Deleting the old version after the move may fail: the save still stands.
  FailingOps ops;
  ops.failOn = "delete";
  zek::fendral::SetFileOpsForTesting(&ops);
  w->setObject(Bytes("b"), "b", nullptr);
  w->save();
  zek::fendral::SetFileOpsForTesting(nullptr);
  EXPECT_FALSE(w->isEdited());
  EXPECT_EQ(Entries(doc), (std::set<std::string>{"a", "b"}));
}

TEST_F(FileWrapper, AWriterKilledAtAnyStepLeavesACompleteDocumentAndNothingElse) {
  struct Case {
    bool swaps;
    const char* call;
    int occurrence;
    bool newVersion;  // which version the document then holds
  };
  const Case cases[] = {
      {true, "write", 2, false},     // the new version half-written
      {true, "copy", 1, false},      // written, not yet complete
      {true, "exchange", 1, false},  // complete, not yet swapped in
      {true, "delete", 1, true},     // swapped in, the old one not yet deleted
      {false, "rename", 1, false},   // without swaps: before the old one goes aside
      {false, "rename", 2, false},   // the old one aside, the new one not yet in
      {false, "delete", 1, true},    // the new one in, the old one not yet deleted
  };
  std::string doc = Path("doc");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.occurrence) + (c.swaps ? "" : " without swaps"));
    fs::remove_all(doc);
    auto first = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
    first->setObject(Bytes("old a"), "a", "bin");
    first->setObject(Bytes("b"), "b", "bin");
    first->save();
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    w->setObject(Bytes("new a"), "a", "bin");
    w->setObject(Bytes("c"), "c", "bin");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static FailingOps dying;
      dying.failOn = c.call;
      dying.occurrence = c.occurrence;
      dying.swaps = c.swaps;
      dying.dies = true;
      zek::fendral::SetFileOpsForTesting(&dying);
      try {
        w->save();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);  // the chosen call never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The next open finds a complete version at the document's path, and
    // nothing of the dead save beside it.
    auto back = ZEKFileWrapper::wrapperWithExistingFile(doc);
    EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
    if (c.newVersion) {
      EXPECT_EQ(back->savedNames(), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
      EXPECT_EQ(Slurp(doc + "/a.bin"), "new a");
    } else {
      EXPECT_EQ(back->savedNames(), (std::set<std::string>{"a.bin", "b.bin"}));
      EXPECT_EQ(Slurp(doc + "/a.bin"), "old a");
    }
  }
  // A name that merely looks like a save's folder is someone else's, and a
  // link is never a save's folder.
  fs::create_directories(Path("doc+notes"));
  fs::create_directories(Path("doc~old-host_1_ab_cd"));
  fs::create_directories(Path("kept/inside"));
  fs::create_directory_symlink(Path("kept"), Path("doc+host_1_ab_cd_2"));
  ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_EQ(Entries(dir_.string()),
            (std::set<std::string>{"doc", "doc+notes", "doc~old-host_1_ab_cd", "doc+host_1_ab_cd_2", "kept"}));
  EXPECT_EQ(Entries(Path("kept")), (std::set<std::string>{"inside"}));
}

// Runs `read` and answers whether it came back within a generous bound; a read
// still held by the FIFO is then freed by a writer that opens and closes it.
bool ReturnsInTime(const std::function<void()>& read, const std::string& fifo) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return true;
  }
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}

TEST_F(FileWrapper, ComponentsThatAreFifosOrLinksAreNotRead) {
  std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("here"), "plain", "bin");
  w->save();
  // Outside the wrapper: a data file, a property list and a folder that looks
  // like a wrapper.
  std::ofstream(Path("secret.bin")) << "outside";
  ASSERT_EQ(WritePropertyListFile(Path("secret.dict.plist"), *Dict("k", "outside")), 0);
  fs::create_directories(Path("elsewhere"));
  std::ofstream(Path("elsewhere/x.bin")) << "outside";
  std::string fifo = doc + "/held.dict.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(Path("secret.bin"), doc + "/link.bin");
  fs::create_symlink(Path("secret.dict.plist"), doc + "/link.dict.plist");
  fs::create_symlink(Path("elsewhere"), doc + "/nested");

  auto r = ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_TRUE(ReturnsInTime([&] { EXPECT_EQ(r->dictionaryWithName("held"), nullptr); }, fifo));
  EXPECT_EQ(r->dataWithName("link", "bin"), nullptr);
  EXPECT_EQ(r->dictionaryWithName("link"), nullptr);
  EXPECT_EQ(r->fileWrapperWithName("nested", nullptr), nullptr);
  EXPECT_EQ(Slurp(doc + "/plain.bin"), "here");
  EXPECT_EQ(r->dataWithName("plain", "bin")->bytes(), Bytes("here")->bytes());
  // Moving the wrapper reads every saved component: the FIFO is refused as
  // unreadable, not waited for.
  EXPECT_TRUE(ReturnsInTime(
      [&] {
        try {
          r->setFilename(Path("moved"));
          ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
          EXPECT_EQ(e.name(), "Bad File");
        }
      },
      fifo));
  // A data component that is a link is refused the same way.
  ::unlink(fifo.c_str());
  fs::remove(doc + "/link.dict.plist");
  auto m = ZEKFileWrapper::wrapperWithExistingFile(doc);
  try {
    m->setFilename(Path("moved"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "Bad File");
    EXPECT_EQ(e.reason(), "Unable to read data file: " + doc + "/link.bin");
  }
}

// Data components that are not files, or are past the data cap (256 MiB), are
// refused at once as unreadable, never waited on, read without end or handed
// out whole; a move that meets one stops and leaves the document as it was.
TEST_F(FileWrapper, DataComponentsThatAreNotFilesOrPastTheirCapAreRefusedAtOnce) {
  const std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("here"), "plain", "bin");
  w->save();
  struct Row {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const Row rows[] = {
      {"pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"big",
       [](const std::string& p) {
         std::ofstream(p) << "head";
         return ::truncate(p.c_str(), (off_t{256} << 20) + 1);  // sparse
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string component = doc + "/" + row.name + ".bin";
    ASSERT_EQ(row.make(component), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(component.c_str(), &before), 0);
    // In a child with an alarm: a reader held by the component ends there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      int failures = 0;
      auto r = ZEKFileWrapper::wrapperWithExistingFile(doc);
      if (r->dataWithName(row.name, "bin") != nullptr) failures |= 1;
      try {
        r->setFilename(Path("moved"));
        failures |= 2;
      } catch (const Exception& e) {
        if (e.name() != "Bad File" || e.reason() != "Unable to read data file: " + component) failures |= 2;
      }
      if (r->filename() != doc) failures |= 4;
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read; 2: moved or another failure; 4: the path changed";
    // Nothing lost: the component stands as it was, and the document reads.
    struct stat after {};
    ASSERT_EQ(::lstat(component.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(Path("moved")));
    EXPECT_EQ(ZEKFileWrapper::wrapperWithExistingFile(doc)->dataWithName("plain", "bin")->bytes(), Bytes("here")->bytes());
    ::unlink(component.c_str());
  }
}

// Runs `edit` and saves `doc` in a child process, without swaps, with `ops`
// (which end the child at the chosen moment).
void SaveInChild(const std::string& doc, FailingOps& ops, const std::function<void(ZEKFileWrapper&)>& edit) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    edit(*w);
    ops.swaps = false;
    ops.dies = true;
    zek::fendral::SetFileOpsForTesting(&ops);
    try {
      w->save();
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Saves `components` as the document at `doc`, then starts another save of it
// that is killed between moving the old version aside and the new one in, as
// on a file system that cannot swap two names: the document's path is empty,
// and its only complete version lies beside it.
void SaveAndKillBetweenRenames(const std::string& doc, const std::vector<std::string>& components) {
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  for (const std::string& c : components)
    w->setObject(Data::make(std::vector<uint8_t>(c.begin(), c.end())), c, "bin");
  w->save();
  FailingOps dying;
  dying.failOn = "rename";
  dying.occurrence = 2;
  SaveInChild(doc, dying, [](ZEKFileWrapper& edited) {
    edited.setObject(Data::make(std::vector<uint8_t>{'n'}), "new", "bin");
  });
  ASSERT_FALSE(fs::exists(doc));
}

// An open of the document at `doc` and a save of a new wrapper over it, each
// with the failure it raises when it cannot go on.
struct OpenOrSave {
  const char* failure;
  std::function<void()> run;
};
std::vector<OpenOrSave> OpenAndSave(const std::string& doc) {
  return {{"Bad File", [doc] { ZEKFileWrapper::wrapperWithExistingFile(doc); }},
          {"File Save Failure", [doc] {
             auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
             w->setObject(Data::make(std::vector<uint8_t>{'x'}), "x", "bin");
             w->save();
           }}};
}

// Only the exact names a save makes beside a document are its leftovers:
// documents whose names share the prefix, a user's dated copies, a nested
// wrapper's saved component folder and another document's only complete copy
// all stay, beside the real leftovers, which go.
TEST_F(FileWrapper, OnlyASavesOwnFoldersAreTakenForItsLeftovers) {
  auto make = [&](const std::string& name, const std::string& component) {
    auto w = ZEKFileWrapper::wrapperWithUnsavedFile(Path(name));
    w->setObject(Bytes(name), component, "bin");
    w->save();
  };
  make("Study", "a");
  const std::string lookalikes[] = {"Study+CT_2024_03_15_1", "Study~old-MR_2023_11_02_7",
                                    "Study+my+host_1_2_0000000000000003_4",
                                    "Study~old-b~old-host_1_2_0000000000000003_4"};
  for (const std::string& name : lookalikes) make(name, "mine");
  // Another document's save killed between its renames: "scan+b" is missing
  // and "scan+b~old-..." is its only complete copy.
  SaveAndKillBetweenRenames(Path("scan+b"), {"x", "y"});
  std::string onlyCopy;
  for (const std::string& name : Entries(dir_.string()))
    if (name.rfind("scan+b~old-", 0) == 0) onlyCopy = name;
  ASSERT_FALSE(onlyCopy.empty());
  // Real leftovers of "Study": a half-written new version and an old one not
  // yet deleted, named by the platform's own unique strings.
  const std::string temp = "Study+" + GloballyUniqueString(), aside = "Study~old-" + GloballyUniqueString();
  fs::create_directories(Path(temp));
  fs::create_directories(Path(aside));
  ZEKFileWrapper::wrapperWithExistingFile(Path("Study"));
  ZEKFileWrapper::wrapperWithExistingFile(Path("scan"));
  for (const std::string& name : lookalikes)
    EXPECT_EQ(Slurp(Path(name) + "/mine.bin"), name) << name;
  EXPECT_TRUE(fs::exists(Path(onlyCopy + "/x.bin")));
  EXPECT_FALSE(fs::exists(Path(temp)));
  EXPECT_FALSE(fs::exists(Path(aside)));
  // "scan+b" itself is put back whole when it is opened.
  auto scan = ZEKFileWrapper::wrapperWithExistingFile(Path("scan+b"));
  EXPECT_EQ(scan->savedNames(), (std::set<std::string>{"x.bin", "y.bin"}));
  EXPECT_FALSE(fs::exists(Path(onlyCopy)));

  // Reading a nested wrapper leaves its document's other components alone.
  auto outer = ZEKFileWrapper::wrapperWithUnsavedFile(Path("outer"));
  auto inner = ZEKFileWrapper::wrapperWithUnsavedFile(Path("unused"));
  inner->setObject(Bytes("in"), "i", "bin");
  outer->setObject(inner, "sub", nullptr);
  auto component = ZEKFileWrapper::wrapperWithUnsavedFile(Path("unused2"));
  component->setObject(Bytes("kept"), "k", "bin");
  outer->setObject(component, "sub+x_1_2_3_4", nullptr);
  outer->save();
  auto reread = ZEKFileWrapper::wrapperWithExistingFile(Path("outer"));
  ASSERT_NE(reread->fileWrapperWithName("sub", nullptr), nullptr);
  EXPECT_EQ(Entries(Path("outer")), (std::set<std::string>{"sub", "sub+x_1_2_3_4"}));
  EXPECT_EQ(Slurp(Path("outer/sub+x_1_2_3_4/k.bin")), "kept");
}

// Runs `open` on its own thread and answers whether it has come back by `ms`.
bool BackWithin(std::future<void>& open, int ms) {
  return open.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// Without the swap, a document whose save was killed is put back before it is
// read, even when another save in its folder holds the folder: the open waits
// for it a bounded time, then refuses rather than read an empty document; and
// a save never replaces a version that it never read.
TEST_F(FileWrapper, ADeadSavesVersionIsPutBackBeforeTheDocumentIsReadOrReplaced) {
  const std::string doc = Path("doc");
  SaveAndKillBetweenRenames(doc, {"a", "b"});
  // Another save in the same folder holds the folder's lock shared.
  int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  std::shared_ptr<ZEKFileWrapper> opened;
  auto open = std::async(std::launch::async, [&] { opened = ZEKFileWrapper::wrapperWithExistingFile(doc); });
  EXPECT_FALSE(BackWithin(open, 300));  // it waits for the other save
  ::close(other);
  ASSERT_TRUE(BackWithin(open, 10000));
  open.get();
  EXPECT_EQ(opened->savedNames(), (std::set<std::string>{"a.bin", "b.bin"}));
  opened->setObject(Bytes("c"), "c", "bin");
  opened->save();
  EXPECT_EQ(Entries(doc), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));

  // A save that never ends: the open gives up after its bound and says why.
  fs::remove_all(doc);
  SaveAndKillBetweenRenames(doc, {"a", "b"});
  other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  zek::ManualClock clock;
  zek::SetClock(&clock);
  auto refused = std::async(std::launch::async, [&] {
    try {
      ZEKFileWrapper::wrapperWithExistingFile(doc);
      ADD_FAILURE() << "opened without its previous version";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "Bad File");
      EXPECT_NE(e.reason().find("cannot be put back while other saves in its folder run"), std::string::npos)
          << e.reason();
    }
  });
  for (int i = 0; i < 1000 && !BackWithin(refused, 10); ++i) clock.Advance(100);
  ASSERT_TRUE(BackWithin(refused, 10000));
  refused.get();
  zek::SetClock(nullptr);
  ::close(other);

  // A wrapper that read the document missing does not replace the version a
  // dead save's tidying puts back at its save.
  for (const std::string& name : Entries(dir_.string())) fs::remove_all(Path(name));
  auto early = ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_TRUE(early->savedNames().empty());
  SaveAndKillBetweenRenames(doc, {"a", "b"});
  early->setObject(Bytes("c"), "c", "bin");
  try {
    early->save();
    ADD_FAILURE() << "saved over a version it never read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "File Save Failure");
  }
  EXPECT_EQ(Entries(doc), (std::set<std::string>{"a.bin", "b.bin"}));
}

// A process stopped (ctrl-Z, a debugger) while it tidies a folder holds it
// alone: a save of another document there waits a bounded time, then fails and
// writes nothing; once that process is gone, the save goes through.
TEST_F(FileWrapper, ASaveBehindAStoppedTidyingFailsAfterItsWait) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t tidier = ::fork();
  ASSERT_GE(tidier, 0);
  if (tidier == 0) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  char c = 0;
  int status = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::waitpid(tidier, &status, WUNTRACED), tidier);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::close(ready[0]);
  ::close(ready[1]);
  const std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("a"), "a", "bin");
  zek::ManualClock clock;
  zek::SetClock(&clock);
  auto save = std::async(std::launch::async, [&] {
    try {
      w->save();
      ADD_FAILURE() << "saved while the folder was held alone";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "File Save Failure");
      EXPECT_NE(e.reason().find("tidying its folder"), std::string::npos) << e.reason();
    }
  });
  for (int i = 0; i < 1000 && !BackWithin(save, 10); ++i) clock.Advance(100);
  const bool back = BackWithin(save, 10000);
  EXPECT_TRUE(back) << "the save still waits for the stopped tidying";
  ::kill(tidier, SIGKILL);
  ::waitpid(tidier, &status, 0);
  save.get();  // let go by the tidier's end, when it had not come back
  zek::SetClock(nullptr);
  if (back) {
    EXPECT_EQ(Entries(dir_.string()), std::set<std::string>{});  // nothing written
  }
  w->save();
  EXPECT_EQ(Entries(doc), std::set<std::string>{"a.bin"});
}

// An open while another process saves the document lists one whole version,
// never a folder that is being swapped out and deleted, with the swap and
// without it.
TEST_F(FileWrapper, AnOpenDuringAnotherSaveListsOneWholeVersion) {
  const std::string doc = Path("doc");
  constexpr int kComponents = 300;
  for (bool swaps : {true, false}) {
    SCOPED_TRACE(swaps ? "with swaps" : "without swaps");
    fs::remove_all(doc);
    auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
    for (int i = 0; i < kComponents; ++i) w->setObject(Bytes("0"), "c" + std::to_string(i), "bin");
    w->save();
    // Opens beside it never make its save fail.
    FailingOps ops;
    ops.swaps = swaps;
    pid_t saver = StartEndlessSaver(doc, ops);
    ASSERT_GE(saver, 0);
    int partial = 0, opens = 0;
    std::string failure;
    for (; opens < 2000 && failure.empty(); ++opens) {
      try {
        auto r = ZEKFileWrapper::wrapperWithExistingFile(doc);
        if (r->savedNames().size() != static_cast<size_t>(kComponents)) ++partial;
      } catch (const Exception& e) {
        failure = e.name() + ": " + e.reason();  // the saver is still stopped below
      }
    }
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    EXPECT_EQ(partial, 0) << "of " << opens << " opens";
    EXPECT_EQ(failure, "") << "open " << opens;
    EXPECT_TRUE(WIFSIGNALED(status)) << "the saver stopped before it was killed";
    // What the killed saver left is tidied at the next open.
    auto last = ZEKFileWrapper::wrapperWithExistingFile(doc);
    EXPECT_EQ(last->savedNames().size(), static_cast<size_t>(kComponents));
    EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
  }
}

// Where the file system cannot swap, an open that finds the document missing
// looks beside it for the version a save keeps aside; in a folder of many
// files that look is long, and the save often ends during it. The document is
// then back and is listed: the open neither fails nor takes it for empty.
TEST_F(FileWrapper, AnOpenThatFindsTheDocumentBackAfterItsLookBesideListsIt) {
  const std::string doc = Path("doc");
  for (int i = 0; i < 4000; ++i) std::ofstream(Path("other" + std::to_string(i)));
  constexpr size_t kComponents = 5;
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  for (size_t i = 0; i < kComponents; ++i) w->setObject(Bytes("0"), "c" + std::to_string(i), "bin");
  w->save();
  SlowAside ops(1000);
  ops.swaps = false;
  pid_t saver = StartEndlessSaver(doc, ops);
  ASSERT_GE(saver, 0);
  int partial = 0, opens = 0;
  std::string failure;
  for (; opens < 1000 && failure.empty(); ++opens) {
    try {
      if (ZEKFileWrapper::wrapperWithExistingFile(doc)->savedNames().size() != kComponents) ++partial;
    } catch (const Exception& e) {
      failure = e.name() + ": " + e.reason();
    }
  }
  ::kill(saver, SIGKILL);
  int status = 0;
  ::waitpid(saver, &status, 0);
  EXPECT_EQ(failure, "") << "open " << opens;
  EXPECT_EQ(partial, 0) << "of " << opens << " opens";
  EXPECT_TRUE(WIFSIGNALED(status)) << "the saver stopped before it was killed";
}

// Where the file system cannot swap, a save has the document aside for a
// moment between its two renames (held a little longer here). A save beside
// it then finds its listed components missing: that is no version without
// them, so it saves them all or fails, and never drops them with success.
TEST_F(FileWrapper, TwoSavesAtOnceWithoutSwapsLoseNoComponent) {
  const std::string doc = Path("doc");
  constexpr size_t kComponents = 23;
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  for (size_t i = 0; i < kComponents; ++i) w->setObject(Bytes("0"), "c" + std::to_string(i), "bin");
  w->save();
  // Both listed before either saves; or one opens while the other saves.
  for (const bool listFirst : {true, false}) {
  SCOPED_TRACE(listFirst ? "listed first" : "opened during the other save");
  int lossy = 0, failed = 0;
  for (int round = 0; round < (listFirst ? 100 : 50); ++round) {
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t savers[2];
    for (int k = 0; k < 2; ++k) {
      savers[k] = ::fork();
      ASSERT_GE(savers[k], 0);
      if (savers[k] == 0) {
        ::close(go[1]);
        ::close(ready[0]);
        static SlowAside ops(3000);
        ops.swaps = false;
        zek::fendral::SetFileOpsForTesting(&ops);
        int code = 3;
        try {
          std::shared_ptr<ZEKFileWrapper> mine;
          if (listFirst) mine = ZEKFileWrapper::wrapperWithExistingFile(doc);
          char byte = 'r';
          if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
          if (!listFirst) mine = ZEKFileWrapper::wrapperWithExistingFile(doc);
          mine->setObject(Bytes(std::to_string(k)), "c" + std::to_string(k), "bin");
          mine->save();
          // Answered success: everything it listed is in what it saved.
          code = mine->savedNames().size() == kComponents ? 0 : 1;
        } catch (const Exception&) {
          code = 2;  // a save that fails loses nothing
        }
        ::_exit(code);
      }
    }
    ::close(go[0]);
    ::close(ready[1]);
    char both[2];
    ASSERT_EQ(::read(ready[0], both, 1), 1);
    ASSERT_EQ(::read(ready[0], both + 1, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    for (pid_t saver : savers) {
      int status = 0;
      ASSERT_EQ(::waitpid(saver, &status, 0), saver);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 3);
      ASSERT_NE(WEXITSTATUS(status), 4);
      lossy += WEXITSTATUS(status) == 1;
      failed += WEXITSTATUS(status) == 2;
    }
    auto now = ZEKFileWrapper::wrapperWithExistingFile(doc);
    ASSERT_EQ(now->savedNames().size(), kComponents) << "round " << round;
  }
  EXPECT_EQ(lossy, 0) << "saves that answered success without their components (" << failed << " failed)";
  }
}

}  // namespace

namespace {

// Ends the process in the middle of deleting a folder, one entry gone.
struct DiesWhileDeleting : FailingOps {
  std::error_code deleteTree(const std::string& p) override {
    fs::remove(fs::path(p) / "a.bin");
    ::_exit(0);
  }
};


}  // namespace

// A previous version that a killed save was deleting is never put back in
// place of a complete one: it is taken for a leftover and removed. Versions
// kept aside by older saves are put back by the save time in their names, not
// by their folders' modification times (deleting in a folder changes its own).
TEST_F(FileWrapper, APartlyDeletedVersionIsNeverPutBack) {
  const std::string doc = Path("doc");
  auto first = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  first->setObject(Bytes("1a"), "a", "bin");
  first->setObject(Bytes("1b"), "b", "bin");
  first->save();
  // One save dies while it deletes the version before it...
  DiesWhileDeleting deleting;
  SaveInChild(doc, deleting, [this](ZEKFileWrapper& w) { w.setObject(Bytes("2c"), "c", "bin"); });
  // ...and, beside another save that keeps the folder from being tidied,
  // another dies between moving the document aside and the new one in.
  int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  FailingOps between;
  between.failOn = "rename";
  between.occurrence = 2;
  SaveInChild(doc, between, [this](ZEKFileWrapper& w) { w.setObject(Bytes("3d"), "d", "bin"); });
  ::close(other);
  ASSERT_FALSE(fs::exists(doc));
  auto back = ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_EQ(back->savedNames(), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
  EXPECT_EQ(Slurp(doc + "/a.bin"), "1a");
  EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));

  // Two versions kept aside under the old names, the older one partly deleted
  // after the newer one was kept.
  fs::remove_all(doc);
  const std::string older = doc + "~old-" + GloballyUniqueString(), newer = doc + "~old-" + GloballyUniqueString();
  for (const std::string& version : {older, newer}) {
    fs::create_directories(version);
    for (const char* name : {"a.bin", "b.bin"}) std::ofstream(version + "/" + name) << version;
  }
  fs::remove(older + "/a.bin");
  fs::last_write_time(older, fs::last_write_time(newer) + std::chrono::seconds(10));
  back = ZEKFileWrapper::wrapperWithExistingFile(doc);
  EXPECT_EQ(back->savedNames(), (std::set<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(Slurp(doc + "/a.bin"), newer);
  EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
}

// When the previous version cannot be put back, nothing beside the document
// is removed and neither the open nor a save goes on without it.
TEST_F(FileWrapper, AVersionThatCannotBePutBackIsKeptAndTheOpenFails) {
  const std::string doc = Path("doc");
  SaveAndKillBetweenRenames(doc, {"a", "b"});
  const std::set<std::string> left = Entries(dir_.string());
  for (const OpenOrSave& step : OpenAndSave(doc)) {
    SCOPED_TRACE(step.failure);
    FailingOps failing;
    failing.failOn = "rename";
    zek::fendral::SetFileOpsForTesting(&failing);
    try {
      step.run();
      ADD_FAILURE() << "went on without the previous version";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), step.failure);
      EXPECT_NE(e.reason().find("Unable to put back the previous version of " + doc), std::string::npos) << e.reason();
    }
    zek::fendral::SetFileOpsForTesting(nullptr);
    EXPECT_EQ(Entries(dir_.string()), left);
  }
  EXPECT_EQ(ZEKFileWrapper::wrapperWithExistingFile(doc)->savedNames(), (std::set<std::string>{"a.bin", "b.bin"}));
}

// Something that is not a folder at the name of a document whose save was
// killed between its renames (a file or a link a user put there) is no
// version of it: the version kept aside may be its only complete copy, so
// nothing beside the name is deleted, the open and the save fail and say why,
// and once the name is free the version is put back whole.
TEST_F(FileWrapper, AVersionKeptAsideBesideSomethingThatIsNotAFolderIsKept) {
  const std::string doc = Path("doc");
  struct AtName {
    const char* what;
    std::function<void(const std::string& aside)> make;
  };
  const AtName cases[] = {
      {"a file", [&](const std::string&) { std::ofstream(doc) << "mine"; }},
      {"a link to the version aside", [&](const std::string& aside) { fs::create_directory_symlink(aside, doc); }},
      {"a link to a folder elsewhere",
       [&](const std::string&) {
         fs::create_directories(Path("elsewhere"));
         fs::create_directory_symlink(Path("elsewhere"), doc);
       }},
  };
  for (const AtName& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : Entries(dir_.string())) fs::remove_all(Path(name));
    SaveAndKillBetweenRenames(doc, {"a", "b"});
    std::string aside;
    for (const std::string& name : Entries(dir_.string()))
      if (name.rfind("doc~old-", 0) == 0) aside = Path(name);
    ASSERT_FALSE(aside.empty());
    c.make(aside);
    const std::set<std::string> left = Entries(dir_.string());
    for (const auto& [failure, run] : OpenAndSave(doc)) {
      try {
        run();
        ADD_FAILURE() << failure << ": went on without the previous version";
      } catch (const Exception& e) {
        EXPECT_EQ(e.name(), failure);
        EXPECT_NE(e.reason().find("kept in " + aside), std::string::npos) << e.reason();
        EXPECT_NE(e.reason().find("is not a folder"), std::string::npos) << e.reason();
      }
      EXPECT_EQ(Entries(dir_.string()), left);
      EXPECT_EQ(Entries(aside), (std::set<std::string>{"a.bin", "b.bin"}));
    }
    fs::remove(doc);
    EXPECT_EQ(ZEKFileWrapper::wrapperWithExistingFile(doc)->savedNames(), (std::set<std::string>{"a.bin", "b.bin"}));
  }
}

// A component the wrapper listed that another program's save left out is left
// out of this wrapper's save and save-as too, with a warning, rather than
// failing them all; a component removed before a save-as stays removed.
TEST_F(FileWrapper, AListedComponentThatIsGoneIsLeftOutOfTheSave) {
  const std::string doc = Path("doc");
  struct Case {
    const char* name;
    std::function<void(ZEKFileWrapper&)> edit;
    const char* saveAs;  // else saved in place
    std::set<std::string> saved;
  };
  const Case cases[] = {
      {"gone, save", [](ZEKFileWrapper&) {}, nullptr, {"a.bin", "c.bin"}},
      {"gone, save-as", [](ZEKFileWrapper&) {}, "copy", {"a.bin", "c.bin"}},
      {"removed, save-as", [](ZEKFileWrapper& w) { w.removeObjectWithName("a", "bin"); }, "copy", {"c.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Entries(dir_.string())) fs::remove_all(Path(name));
    auto first = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
    first->setObject(Bytes("a"), "a", "bin");
    first->setObject(Bytes("b"), "b", "bin");
    first->save();
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    ASSERT_TRUE(fs::remove(doc + "/b.bin"));  // another program's save without it
    zek::druvelle::TakeCapture();
    c.edit(*w);
    w->setObject(Bytes("c"), "c", "bin");
    if (c.saveAs) w->setFilename(Path(c.saveAs));
    w->save();
    EXPECT_EQ(Entries(w->filename()), c.saved);
    EXPECT_EQ(w->savedNames(), c.saved);
    bool warned = false;
    for (auto& l : zek::druvelle::TakeCapture())
      warned |= l.kind == 'W' && l.text == "Component b.bin of " + doc + " is gone: it is left out of the save.";
    EXPECT_TRUE(warned);
  }
}

// A data component longer than its reader takes is refused at the save, which
// writes nothing and leaves the document as it was (the cap lowered for this
// thread, so that the test need not write 256 MiB).
TEST_F(FileWrapper, ADataComponentPastItsReadersCapIsNotSaved) {
  const std::string doc = Path("doc");
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  w->setObject(Bytes("old"), "a", "bin");
  w->save();
  zek::SetFileCapsForTesting(16);
  for (size_t size : {size_t{16}, size_t{17}}) {
    SCOPED_TRACE(size);
    w->setObject(Bytes(std::string(size, 'n')), "a", "bin");
    if (size <= 16) {
      w->save();
      EXPECT_EQ(ZEKFileWrapper::wrapperWithExistingFile(doc)->dataWithName("a", "bin")->bytes().size(), size);
      continue;
    }
    const std::string before = Slurp(doc + "/a.bin");
    try {
      w->save();
      ADD_FAILURE() << "saved a component its reader refuses";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "File Save Failure");
    }
    EXPECT_EQ(Slurp(doc + "/a.bin"), before);
    EXPECT_EQ(Entries(dir_.string()), (std::set<std::string>{"doc"}));
  }
  zek::SetFileCapsForTesting(0);
}

namespace {

// With swaps, the version a save swaps out is deleted at once. A save beside
// it that opened that folder just before the swap must not read the deletion
// of its components as "gone from the document": the document at the name
// still has them. Both savers share one processor, so one is often stopped
// between its steps while the other swaps and deletes.
TEST_F(FileWrapper, ASaveBesideAnotherSavesSwappedOutVersionLosesNoComponent) {
  const std::string doc = Path("doc");
  constexpr size_t kComponents = 60;
  auto w = ZEKFileWrapper::wrapperWithUnsavedFile(doc);
  for (size_t i = 0; i < kComponents; ++i) w->setObject(Bytes("0"), "c" + std::to_string(i), "bin");
  w->save();
  cpu_set_t one;
  CPU_ZERO(&one);
  ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &one)) ++cpu;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Each saver: 1 when a save answered success without every component.
  auto saver = [&](int k, int rounds) -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::sched_setaffinity(0, sizeof one, &one);
    int code = 0;
    for (int round = 0; round < rounds && code == 0; ++round) {
      try {
        auto mine = ZEKFileWrapper::wrapperWithExistingFile(doc);
        mine->setObject(Bytes(std::to_string(round)), "c" + std::to_string(k), "bin");
        mine->save();
        if (mine->savedNames().size() != kComponents) code = 1;
      } catch (const Exception&) {
        // a save that fails loses nothing
      }
    }
    ::_exit(code);
  };
  pid_t savers[] = {saver(0, 400), saver(1, 400)};
  int lossy = 0;
  for (pid_t pid : savers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    lossy += WEXITSTATUS(status) != 0;
  }
  EXPECT_EQ(lossy, 0) << "savers whose save answered success without every component";
  EXPECT_EQ(ZEKFileWrapper::wrapperWithExistingFile(doc)->savedNames().size(), kComponents);
}

}  // namespace
