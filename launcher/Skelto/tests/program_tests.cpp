// The Skelto program's own command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
};

// The shell parses the command, so args may hold several words, and 2>&1 puts stderr into out as
// well. A program the shell can't find gives status 127, not -1.
Outcome RunSkelto(const std::string& args) {
  std::string command = std::string(ZEK_SKELTO_PROGRAM) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome o{-1, {}};
  if (!pipe) return o;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) o.out.append(buffer, n);
  // Reading to end of file comes first, since a child still writing to a closed pipe could die of
  // SIGPIPE.
  int status = pclose(pipe);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

}  // namespace

TEST(SkeltoProgram, HelpVersionAndTheHelpMessage) {
  struct Case {
    const char* args;
    const char* starts;
  } cases[] = {
      {"--help", "Usage: Skelto"},
      {"--version", "Skelto 1."},
      {"/HELP", "Available commands:\n/LAUNCH, or no parameter"},  // the message box on stderr
      {"/?", "Available commands:\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunSkelto(c.args);
    EXPECT_EQ(o.status, 0) << c.args;
    // Searching back from position 0 can match only at the start, so text after the prefix may
    // vary.
    EXPECT_EQ(o.out.rfind(c.starts, 0), 0u) << c.args << ": " << o.out;
  }
}

// A mistyped command starts nothing: the usage says what the words are.
TEST(SkeltoProgram, UnknownArgumentsAreRefusedWithTheUsage) {
  // The last word has no slash and must be refused too.
  for (const char* word : {"/DELET", "/whatever", "DELETE"}) {
    Outcome o = RunSkelto(word);
    EXPECT_EQ(o.status, 4) << word;
    EXPECT_EQ(o.out.rfind(std::string("Skelto: unknown argument ") + word + "\nUsage: Skelto", 0), 0u) << o.out;
  }
}
