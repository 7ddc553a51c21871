/*
 * Runs the server lookups against small "servers" settings written by each test, and compares the
 * result codes, the output buffers and the logged lines. The fixture resets the module, names the
 * local host "b" and writes a common set of variables; some tests replace these with their own.
 * Log lines pile up in a capture that is emptied whenever it is read, so a bare Lines() call
 * discards what came before the step under test. Most cases sit in tables whose rows name the
 * input and the expected outcome.
 */
#include <Pennock/Pennock.h>

#include <druvelle/testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zek::druvelle::CapturedLine;

// The module keeps its state in globals, so it is reset both before and after each test; otherwise
// one test's host table would be seen by the next.
class Pennock : public ::testing::Test {
 protected:
  void SetUp() override {
    pcf_reset_for_testing();
    // Has to follow the reset, which forgets the host name. A set name keeps the results
    // independent of the machine the tests run on.
    pcf_set_this_host_for_testing("b");
    // A repeated variable gains one value per line, so TWO has two, while "EMPTY=" has none. TAG
    // holds a bare tag, NOCOLON and MIXED pair a full name with a value that has no ':', and BAD
    // has a host without a tag.
    folder_.Write("servers", 1,
                  "DOMAIN_LIST=D1\nDOMAIN_LIST=D2\nD1.HOST_LIST=a\nD2.HOST_LIST=b\n"
                  "NONE_ROLE=none\nTWO=a:X\nTWO=b:Y\nTAG=T\nONE=a:S\nBAD=a:\nNOCOLON=a:X\nNOCOLON=Y\n"
                  "EMPTY=\nMIXED=a:X\nMIXED=NONE\nTOOL.APP=/opt/tool\n");
    zek::druvelle::StartCapture();
  }
  void TearDown() override { pcf_reset_for_testing(); }
  std::vector<CapturedLine> Lines() { return zek::druvelle::TakeCapture(); }
  // The error and warning lines only.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    // Traces are left out, errors carry their tag in brackets and other lines start with "W".
    // Reading empties the capture, so two calls in a row do not return the same lines.
    for (auto& l : Lines())
      if (l.kind != 'T') out.push_back((l.kind == 'E' ? "[" + l.tag + "] " : "W ") + l.text);
    return out;
  }
  zek::druvelle::ScopedConfigFolder folder_;
};

// Each row covers one exit of the lookup. The settings are rewritten in the loop without a reset,
// because these getters read the variable anew on each call.
TEST_F(Pennock, GlobalLookups) {
  // The global getters differ only in their variable; STUDY_SERVER stands for all.
  struct Case {
    const char* lines;
    int result;
    const char* out;
    std::vector<std::string> errors;
  } cases[] = {
      {"STUDY_SERVER=a:S\n", 0, "a:S", {}},
      {"STUDY_SERVER=none\n", PCF_NONE_CONFIGURED, "", {}},
      {"STUDY_SERVER=\n", PCF_NONE_CONFIGURED, "", {}},
      {"STUDY_SERVER=a:X\nSTUDY_SERVER=b:Y\n",
       -1,
       "",
       {"[MULTIPLE SERVERS] Configuration variable \"STUDY_SERVER\" in servers.site specifies 2 values, but we are "
        "expecting only one for this type of server."}},
      {"STUDY_SERVER=a:\n", -1, "", {"[BAD PROC NAME] ProcName: \"a:\" does not conform to standard. Missing process tag."}},
      {"", -1, "", {"[NO FOUND] Cannot find config. var \"STUDY_SERVER\" in servers."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    folder_.Write("servers", 1, c.lines);
    // The junk shows that the buffer is cleared on failure too, and not merely left alone.
    char buf[32] = "junk";
    Lines();
    EXPECT_EQ(pcf_get_study_server(buf, sizeof buf), c.result);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(Errors(), c.errors);
  }
  // Four bytes hold three characters and the terminator, so "host:TAG" arrives as "hos" and the
  // call still returns 0.
  char buf[4];
  folder_.Write("servers", 1, "STUDY_SERVER=host:TAG\n");
  EXPECT_EQ(pcf_get_study_server(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "hos") << "cut to fit";
  Lines();
  EXPECT_EQ(pcf_get_study_server(nullptr, 4), -1);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[NULL pointer] Return buffer is NULL."});
}

// Covers plain names, the bare tag and the refusals. NONE alone means an empty list, but next to a
// real name it is only a value without ':'.
TEST_F(Pennock, ListLookups) {
  struct Case {
    const char* variable;
    int result;
    std::vector<std::string> names;
    std::vector<std::string> errors;
  } cases[] = {
      {"NONE_ROLE", 0, {}, {}},
      {"EMPTY", 0, {}, {}},
      {"TWO", 0, {"a:X", "b:Y"}, {}},
      {"TAG", 0, {"a:T", "b:T"}, {}},  // a bare tag runs on every host, in table order
      {"NOCOLON", -1, {}, {"[MISSING SEPARATOR] Missing \":\" in server's name."}},
      {"MIXED", -1, {}, {"[MISSING SEPARATOR] Missing \":\" in server's name."}},
      {"ABSENT", -1, {}, {"[NO FOUND] Cannot find config. var \"ABSENT\" in servers."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    pcf_server_list list;
    // A count no lookup here would produce, so an untouched record can be told from an emptied
    // one.
    list.count = 77;
    Lines();
    EXPECT_EQ(pcf_get_list_of_servers_for_variable(c.variable, &list), c.result);
    // The names of this record were never set, so it must not be passed to pcf_free_server_list;
    // the other rows have at least been zeroed.
    if (std::string(c.variable) == "ABSENT") {
      EXPECT_EQ(list.count, 77) << "a missing variable leaves the record";
    } else {
      std::vector<std::string> got;
      for (int i = 0; i < pcf_get_number_of_servers_from_list(&list); ++i) got.push_back(list.names[i]);
      EXPECT_EQ(got, c.names);
      pcf_free_server_list(&list);
    }
    EXPECT_EQ(Errors(), c.errors);
  }
}

// Three ways of having no local server are told apart: "c" is not among the hosts of TWO and gets
// the nowhere name, a role set to none or left empty gives an empty text, and a missing variable
// is an error.
TEST_F(Pennock, LocalLookups) {
  struct Case {
    const char* host;
    const char* variable;
    int result;
    const char* out;
  } cases[] = {
      {"B", "TWO", 0, "b:Y"},  // host names compare ignoring case
      {"c", "TWO", PCF_NOT_ON_THIS_HOST, "nowhere:NOBODY"},
      {"b", "TAG", 0, "b:T"},
      {"b", "NONE_ROLE", PCF_NOT_ON_THIS_HOST, ""},
      {"b", "EMPTY", PCF_NOT_ON_THIS_HOST, ""},
      {"b", "ABSENT", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " on " + c.host);
    pcf_set_this_host_for_testing(c.host);
    char buf[32] = "junk";
    EXPECT_EQ(pcf_get_local_server_for_variable(c.variable, buf, sizeof buf), c.result);
    EXPECT_STREQ(buf, c.out);
  }
  Lines();
  char buf[32];
  EXPECT_EQ(pcf_get_local_server_for_variable("ABSENT", buf, sizeof buf), -1);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[PARAM NOT FOUND] Cannot find server \"ABSENT\" in servers."});
}

// Both getters rest on the same check, so one expected result serves for host and tag. Empty
// pieces are skipped: "a::b" still has two, while ":b" has one and fails.
TEST_F(Pennock, ServerNames) {
  struct Case {
    const char* name;
    int result;
    const char* host;
    const char* tag;
  } cases[] = {
      {"a:b:c", 0, "a", "b"}, {"a::b", 0, "a", "b"}, {"a:", -1, "", ""}, {":b", -1, "", ""}, {"", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char host[16] = "x", tag[16] = "x";
    EXPECT_EQ(pcf_get_host_name_from_server_name(c.name, host, sizeof host), c.result);
    EXPECT_EQ(pcf_get_process_tag_from_server_name(c.name, tag, sizeof tag), c.result);
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(tag, c.tag);
  }
  Lines();
  char buf[16];
  // The result is not tested again here; the point is that an empty name logs its own error and
  // not the one for a malformed name.
  pcf_get_host_name_from_server_name("", buf, sizeof buf);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[ZERO LENGTH] Process name length = 0."});
  EXPECT_EQ(pcf_build_server_name_from_tags("h", "T", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "h:T");
  EXPECT_EQ(pcf_build_server_name_from_tags("", "T", buf, sizeof buf), -1);
  EXPECT_EQ(pcf_build_server_name_from_tags("h", nullptr, buf, sizeof buf), -1);
}

// TWO gives a list of two entries, so index 1 is the last valid one and 2 the first beyond it.
TEST_F(Pennock, ListAccess) {
  pcf_server_list list;
  // Asserted and not merely expected, because after a failed lookup the record would be
  // uninitialised and the calls below would read it.
  ASSERT_EQ(pcf_get_list_of_servers_for_variable("TWO", &list), 0);
  char buf[32];
  EXPECT_EQ(pcf_get_server_name_from_list(&list, 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "b:Y");
  EXPECT_EQ(pcf_get_server_name_from_list(&list, 2, buf, sizeof buf), -1);
  EXPECT_EQ(pcf_get_server_name_from_list(&list, -1, buf, sizeof buf), -1);
  EXPECT_EQ(pcf_get_server_name_from_list_for_host(&list, "A", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a:X");
  Lines();
  EXPECT_EQ(pcf_get_server_name_from_list_for_host(&list, "z", buf, sizeof buf), PCF_NOT_ON_THIS_HOST);
  EXPECT_EQ(Errors(), std::vector<std::string>{"W The host 'z' does not appear in this list"});
  pcf_free_server_list(&list);
  EXPECT_EQ(list.count, 0);
  pcf_free_server_list(&list);  // twice is harmless
}

// Follows the host table from before pcf_init to a failed one, and checks the limit on the number
// of hosts on the way.
TEST_F(Pennock, HostTableAndInit) {
  Lines();
  EXPECT_EQ(pcf_is_host_configured("a"), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[NOT INIT] pcf not initialized yet."});
  ASSERT_EQ(pcf_init(), 0);
  EXPECT_EQ(pcf_is_init(), 1);
  EXPECT_EQ(pcf_is_host_configured("A"), 1);
  EXPECT_EQ(pcf_is_host_configured("c"), 0);
  pcf_host_table table;
  ASSERT_EQ(pcf_get_list_of_hosts(&table), 0);
  testing::internal::CaptureStderr();
  pcf_print_host_list(&table);
  // The domain is printed as its position in DOMAIN_LIST: host "a" comes from D1 and shows 0, host
  // "b" from D2 and shows 1.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "List of Grevo Hosts (2):\nHost[0].name=`a`  Domain=0\nHost[1].name=`b`  Domain=1\n");
  // Needed for the part below: while the module is initialised, the stored table would be returned
  // and the new settings ignored.
  pcf_term();
  EXPECT_EQ(pcf_is_init(), 0);

  std::string text = "DOMAIN_LIST=D\n";
  // Hosts h0 to h300 are one more than the table holds. The call still succeeds with 300 entries,
  // and just h300 is reported.
  for (int i = 0; i < 301; ++i) text += "D.HOST_LIST=h" + std::to_string(i) + "\n";
  folder_.Write("servers", 1, text);
  Lines();
  ASSERT_EQ(pcf_get_list_of_hosts(&table), 0);
  EXPECT_EQ(table.count, 300);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[EXCEED HOST LIMIT] Failed to save Host [300] h300 (in Domain [0] D)."});
  folder_.Write("servers", 1, "DOMAIN_LIST=D\n");
  // The domain has no host list. The inner error is logged first and the one from pcf_init after
  // it.
  EXPECT_EQ(pcf_init(), -1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"[NO MATCH FOUND] Cannot find \"D.HOST_LIST\" in servers.",
                                                "[INIT FAILED] pcf init failed."}));
}

// Walks through the calls in the order they need: refused at first, then pcf_init, and the
// configuration last, since pcf_init would drop a table loaded before it.
TEST_F(Pennock, ShouldServerRun) {
  EXPECT_EQ(pcf_should_server_run("a", "X"), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[Module not initialized] Call to pcf_should_server_run() but pcf "
                                               "module hasn't been initialized, or configuration not loaded into "
                                               "memory."});
  ASSERT_EQ(pcf_init(), 0);
  ASSERT_EQ(pcf_load_configuration(), 0);
  EXPECT_EQ(pcf_load_configuration(), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"W pcf configuration already loaded!  Will not load again."});
  // "a:X" is a value of TWO and is found under its full name. For "z" and "T" below, "z:T" is not
  // found, and the bare value of TAG decides.
  EXPECT_EQ(pcf_should_server_run("a", "X"), 1);
  EXPECT_EQ(pcf_should_server_run("z", "T"), 1) << "the bare tag is configured";
  // A server that is not configured only leaves a trace, so the error list below holds just the
  // line for the empty host.
  EXPECT_EQ(pcf_should_server_run("a", "Q"), 0);
  EXPECT_EQ(pcf_should_server_run("", "Q"), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[NULL Parameter] Call to pcf_should_server_run() with NULL or EOS "
                                               "parameter"});
}

TEST_F(Pennock, ExecPath) {
  char buf[16];
  EXPECT_EQ(pcf_get_exec_path_from_app_name("TOOL", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/opt/tool");
  // "/opt/tool" needs 10 bytes with its terminator, so 5 are too few. The call fails with an empty
  // buffer instead of giving part of the path.
  char small[5];
  EXPECT_EQ(pcf_get_exec_path_from_app_name("TOOL", small, sizeof small), -1) << "a cut path names another file";
  EXPECT_STREQ(small, "");
  Lines();
  EXPECT_EQ(pcf_get_exec_path_from_app_name("NOPE", buf, sizeof buf), -1);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[PARAM NOT FOUND] Cannot find parameter \"NOPE.APP\" in servers."});
}

// Writes settings on two levels: level 0 supplies the SYS. names and level 1 the SITE. names. The
// host appears as a full server name, as a bare value and in a host list, and only the first two
// count as roles.
TEST_F(Pennock, RolesOfAHost) {
  folder_.Write("servers", 0, "ARCHIVE_SERVER=alpha:ARC\n");
  folder_.Write("servers", 1,
                "DOMAIN_LIST=D1\nD1.HOST_LIST=alpha\nSTUDY_SERVER=alpha:STS\nX.APP=alpha\n");
  struct Case {
    bool complete;
    std::vector<std::string> roles;
  } cases[] = {{false, {"STUDY_SERVER", "X"}}, {true, {"STUDY_SERVER", "X.APP"}}};
  // The host is asked for as "ALPHA" although the settings say "alpha", so the search has to
  // ignore case.
  for (const auto& c : cases) {
    char** array = nullptr;
    int count = -1;
    int r = c.complete ? pcf_get_complete_serverlist_for_host("ALPHA", &array, &count)
                       : pcf_get_serverlist_for_host("ALPHA", &array, &count);
    ASSERT_EQ(r, 0);
    std::vector<std::string> got(array, array + count);
    EXPECT_EQ(got, c.roles) << "site settings hide SYS.ARCHIVE_SERVER; host lists are no roles";
    // The caller owns each text as well as the array, and frees the texts first.
    for (int i = 0; i < count; ++i) std::free(array[i]);
    std::free(array);
  }
  // An invalid pointer that must never be followed. It shows that the call sets the array to null
  // itself when no role is found.
  char** array = reinterpret_cast<char**>(1);
  int count = -1;
  EXPECT_EQ(pcf_get_serverlist_for_host("nobody", &array, &count), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, 0);
  // Shutting down the configuration module makes the next call stop at its first state check,
  // before anything is read.
  cf_term();
  Lines();
  EXPECT_EQ(pcf_get_serverlist_for_host("alpha", &array, &count), -1);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[Not initialized] pcf_get_serverlist_for_host() failed because cf "
                                               "module isn't initialized."});
}

// Uses 301 names against a limit of 300. The list is refused as a whole, not cut to fit, and the
// count is 0 because the record is zeroed before the limit is checked.
TEST_F(Pennock, TooManyListValuesAreRefused) {
  std::string text;
  for (int i = 0; i < 301; ++i) text += "MANY=h" + std::to_string(i) + ":T\n";
  folder_.Write("servers", 1, text);
  pcf_server_list list;
  EXPECT_EQ(pcf_get_list_of_servers_for_variable("MANY", &list), -1);
  EXPECT_EQ(list.count, 0);
}

}  // namespace

