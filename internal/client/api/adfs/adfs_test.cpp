/*
 * Tests DirectoryGroups through the real PowerShellRunner, pointed at a table-driven program that
 * replies to each exact command text with the output and error set by Answer. The cases cover the
 * output forms parseADGroups accepts, how the membership script carries its lists, early empty
 * results, and IsWellFormedSid. A fixture owns a per-process temporary folder for the table, a
 * recording logger, and a lazily created runner that is torn down before the folder is removed.
 */
#include "internal/client/api/adfs/adfs.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"
#include "tests/support/powershell_table.h"
#include "tests/support/recording_logger.h"

namespace qn::adfs {
namespace {

namespace fs = std::filesystem;
using models::adfs::ADGroup;

// The directory answered by the PowerShell stand-in through the real runner.
class DirectoryGroupsTest : public ::testing::Test {
 protected:
  // The runner goes first, because its program reads the table kept in folder_; only then is the
  // folder deleted.
  void TearDown() override {
    runner_.reset();
    fs::remove_all(folder_);
  }
  clientos::PowerShellRunner& runner() {
    // Created on first use, so tests that never reach PowerShell start no process. Later calls
    // reuse the same runner.
    if (!runner_) runner_ = std::make_unique<clientos::PowerShellRunner>(
                      clientos::PowerShellRunner::Config{.program = testing::PowerShellTable::Program()});
    return *runner_;
  }
  DirectoryGroups directory() {
    // Each call returns a new DirectoryGroups whose runner forwards to the fixture's shared
    // PowerShellRunner.
    return DirectoryGroups([this](const std::string& c) { return runner().Run(c); });
  }
  // The commands that reached PowerShell, the runner's own first line left out.
  std::vector<std::string> commands() {
    auto all = table_.Received();
    // The runner sends kInitialLine itself; removing it leaves only the commands DirectoryGroups
    // issued.
    std::erase(all, std::string(clientos::kInitialLine));
    return all;
  }

  // Clears a folder that an earlier run with the same process id may have left behind.
  static fs::path fresh(fs::path p) {
    fs::remove_all(p);
    return p;
  }
  // folder_ is declared before table_, so it is created and emptied before the table is built
  // inside it.
  fs::path folder_ = fresh(fs::temp_directory_path() / ("qn-adfs-" + std::to_string(::getpid())));
  testing::PowerShellTable table_{folder_};
  testing::RecordingLogger logger_;
  std::unique_ptr<clientos::PowerShellRunner> runner_;
};

// Each case sets the answer for kGroupsCommand and checks either the parsed group names or one
// logged error.
TEST_F(DirectoryGroupsTest, GroupListIsReadFromEveryFormPowerShellWritesIt) {
  const std::string one = R"({"Name":"Admins","SID":"S-1-5-21-1-2-3-512","Description":"Domain admins"})";
  const std::string two = R"([{"Name":"A","SID":"S-1-5-21-1-2-3-1100","Description":""},)"
                          R"({"Name":"B","SID":"S-1-5-21-1-2-3-1101","Description":"b"}])";
  struct Case {
    const char* name;
    std::string out, err;
    bool ok;
    std::vector<std::string> names;
  } cases[] = {
      {"one group is an object", one + "\r\n", "", true, {"Admins"}},
      {"several are a list", two + "\r\n", "", true, {"A", "B"}},
      {"none is null", "null\r\n", "", true, {}},
      {"none at all", "", "", true, {}},
      {"unreadable output", "Get-ADGroup : not recognized\r\n", "", false, {}},
      {"error record", "", "Unable to contact the server.", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines are cleared per case, so the count of one error belongs to the current case only.
    logger_.Clear();
    table_.Answer(kGroupsCommand, c.out, c.err);
    auto got = directory().GetADGroups(logger_);
    // On a failed result, the error text is printed to help explain an unexpected outcome.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    if (!c.ok) {
      EXPECT_EQ(logger_.Lines("error").size(), 1u) << logger_.All();
      continue;
    }
    std::vector<std::string> names;
    for (const auto& g : *got) names.push_back(g.Name);
    EXPECT_EQ(names, c.names);
  }
  // The error-record case ends with the runner failing; the check shows the runner's message
  // reaches the log through GetADGroups.
  EXPECT_TRUE(logger_.Has("error", "Unable to contact the server."));
}

TEST_F(DirectoryGroupsTest, MembershipScriptCarriesNamesAndIdentifiersWithoutTheirText) {
  // users[1] fails the SID check because it contains a quote and spaces, and "not-a-sid" fails the
  // prefix check, so two of the four remain.
  const std::vector<std::string> users = {"S-1-5-21-10-20-30-1104", "S-1-5-21-10-20-30-1105'; Remove-Item C:\\ #",
                                          "not-a-sid", "S-1-5-21-10-20-30-1106"};
  const std::vector<std::string> groups = {"VPN Users", "O'Brien's \"team\" $(Stop-Computer)", "line\nbreak"};
  const std::vector<std::string> wellFormed = {users[0], users[3]};
  // The answer is keyed by exact script text. It matches only if SyncADGroups builds the same
  // script from the two well-formed SIDs.
  const std::string script = SyncScript(wellFormed, groups);
  table_.Answer(script, R"({"Name":"VPN Users","SID":"S-1-5-21-10-20-30-2001","Description":"",)"
                        R"("Members":["S-1-5-21-10-20-30-1104"]})"
                        "\r\n");

  auto got = directory().SyncADGroups(logger_, users, groups);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (ADGroup{"VPN Users", "S-1-5-21-10-20-30-2001", "", {"S-1-5-21-10-20-30-1104"}}));
  EXPECT_TRUE(logger_.Has("error", "2 of 4 user identifiers are not security identifiers")) << logger_.All();

  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  // None of the raw texts, including the quoted group name and the rejected identifier, may appear
  // literally in the command sent.
  for (const auto& raw : {groups[1], users[1], std::string("O'Brien"), std::string("$(Stop-Computer)")}) {
    EXPECT_EQ(sent[0].find(raw), std::string::npos) << raw;
  }
  // What the script decodes is exactly the lists, the malformed identifiers left out.
  auto b64Start = sent[0].find("FromBase64String('") + 18;
  // The base64 text ends at the next single quote, which base64 itself never contains.
  auto decoded = Base64Decode(sent[0].substr(b64Start, sent[0].find('\'', b64Start) - b64Start));
  ASSERT_TRUE(decoded);
  // Mirrors SyncRequest's field names so that the decoded JSON can be read back in the test.
  struct Lists {
    std::vector<std::string> users, groups;
    static constexpr auto JsonFields() {
      return std::tuple{json::F("users", &Lists::users), json::F("groups", &Lists::groups)};
    }
  } lists;
  ASSERT_TRUE(json::Unmarshal(std::string(decoded->begin(), decoded->end()), lists).ok());
  EXPECT_EQ(lists.users, wellFormed);
  EXPECT_EQ(lists.groups, groups);
}

TEST_F(DirectoryGroupsTest, MembershipsAreAnEmptyListWhenNobodyQualifies) {
  struct Case {
    const char* name;
    std::vector<std::string> users, groups;
    std::string out;  // the directory's answer, when it is asked
  } cases[] = {
      {"no member in the groups", {"S-1-5-21-1-2-3-1104"}, {"VPN Users"}, "[]\r\n"},
      {"no user is a security identifier", {"alice", "S-1-x"}, {"VPN Users"}, ""},
      {"no group asked for", {"S-1-5-21-1-2-3-1104"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases that need the directory get an answer registered; the others must finish before
    // any command is sent.
    if (!c.out.empty()) table_.Answer(SyncScript(c.users, c.groups), c.out);
    auto got = directory().SyncADGroups(logger_, c.users, c.groups);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->empty());
  }
  // Only the first case needed the directory.
  EXPECT_EQ(commands().size(), 1u);
}

// The cases cover the accepted text form and rejections for: too few parts, a wrong revision,
// lower case, empty pieces, trailing characters and over-long digit runs.
TEST(SidTest, OnlyTheTextFormOfASecurityIdentifierIsWellFormed) {
  struct Case {
    const char* sid;
    bool ok;
  } cases[] = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5-32-544", true},
      {"S-1-1-0", true},
      {"S-1-5", false},
      {"S-2-5-32", false},
      {"s-1-5-32-544", false},
      {"S-1-5-32-", false},
      {"S-1-5--32", false},
      {"S-1-5-32-544 ", false},
      {"S-1-5-32-544'", false},
      {"S-1-5-99999999999", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(IsWellFormedSid(c.sid), c.ok);
  }
}

}  // namespace
}  // namespace qn::adfs
