/*
 * Tests the options store against a real temporary folder per process: which record a new store
 * loads, how files are migrated, written, selected, installed and deleted, and which files are
 * never written through. SetUp swaps the debug line writer so every log line is captured, and
 * TearDown restores it, so tests assert on messages with logged(). The kSaveLoop initializer lets
 * one test start this same program as a child that saves in a loop, kill it mid-save and check
 * that nothing is lost. Stores are opened through open(), which keeps only the store from
 * NewStore.
 */
#include "internal/client/options/options.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/util/debug/log.h"
#include "tests/support/wait.h"

namespace qn::options {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Both identifiers are canonical 36-character forms, and kIdA's file name sorts before kIdB's,
// which the selection tests rely on.
constexpr const char* kIdA = "0b6d7e8a-1111-4c2e-9a55-000000000001";
constexpr const char* kIdB = "0b6d7e8a-2222-4c2e-9a55-000000000002";

// Started again as its own child, this test program saves options in a loop until killed.
[[maybe_unused]] const bool kSaveLoop = [] {
  // The initializer runs before main; in a normal run the variable is unset and it returns false,
  // while in the child it never returns, so the child never reaches the tests.
  const char* dir = std::getenv("QN_OPTIONS_SAVE_LOOP");
  if (dir == nullptr) return false;
  // The folder comes from the parent's fixture through the environment; the status is ignored and
  // no lookup is given.
  auto [store, s] = OptionsStore::NewStore(dir, nullptr);
  for (std::uint64_t i = 0;; ++i) {
    // Each pass writes a 4096-character token of one letter, cycling a to z, so consecutive saves
    // differ; the first pass is all a's, which the parent waits for.
    store->SetRefreshToken(std::string(4096, static_cast<char>('a' + i % 26)));
    (void)store->Save();
  }
}();

// A file that can't be opened yields an empty string, since nothing is inserted from the stream.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OptionsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrently running test processes apart; the child of the
    // kill test is handed this same folder.
    dir_ = fs::temp_directory_path() / ("qn-options-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // NewStore expects the folder with its trailing separator, and several expected paths and log
    // lines are built from folder_.
    folder_ = dir_.string() + "/";
    // Each debug line is appended to lines_ under mu_, and logged() reads it under the same lock.
    prevWriter_ = debug::SetLineWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_ += std::string(line);
    });
  }
  void TearDown() override {
    // The previous writer goes back first, so later output no longer lands in this fixture's
    // members once it is destroyed.
    debug::SetLineWriter(prevWriter_);
    fs::remove_all(dir_);
  }
  void writeOptions(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The Status of NewStore is dropped; tests judge the store only by its getters, the files on
  // disk and the log.
  std::shared_ptr<OptionsStore> open(ApiLookup lookup = nullptr) {
    return OptionsStore::NewStore(folder_, std::move(lookup)).first;
  }
  // A minimal asset record: mode 1 with a secret and an Api address.
  std::string assetConfig(const std::string& id, const std::string& secret) {
    return R"({"ClientID":")" + id + R"(","Mode":1,"AuthSecret":")" + secret + R"(","Api":"https://cp.example/v1.0"})";
  }

  fs::path dir_;
  std::string folder_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prevWriter_;
};

// An empty folder yields the default Api and debug logging, no bound file and no selection link,
// and the folder ends up with owner-only access.
TEST_F(OptionsStoreTest, EmptyFolderGivesFreshDefaultsWithoutFileAndOwnerOnlyAccess) {
  auto store = open();
  EXPECT_EQ(store->GetApi(), kDefaultApi);
  EXPECT_EQ(store->GetLogging().LogLevel, models::LogLevel::Debug);
  EXPECT_EQ(store->Current()->File(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "selected_config")));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(OptionsStoreTest, LoadMigratesOlderFilesAndWritesThemBack) {
  struct Case {
    std::string name, file;
    models::AuthMode mode;
    std::string api;
    bool rewritten;
  } cases[] = {
      {"user without mode", R"({"ClientID":")" + std::string(kIdA) + R"(","Email":"a@b.example","Api":"https://cp/v1.0/"})",
       models::AuthMode::User, "https://cp/v1.0", true},
      {"asset without mode", R"({"ClientID":")" + std::string(kIdA) + R"(","AuthSecret":"s","Api":"https://cp/v1.0"})",
       models::AuthMode::Asset, "https://cp/v1.0", true},
      {"nothing to decide", R"({"ClientID":")" + std::string(kIdA) + R"("})", models::AuthMode::Unset, "", false},
      {"lower-case keys", R"({"clientid":")" + std::string(kIdA) + R"(","mode":2,"api":"https://cp"})",
       models::AuthMode::User, "https://cp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt per case so a link or file from the previous case can't be picked up.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeOptions(OptionsFileName(kIdA), c.file);
    auto store = open();
    EXPECT_EQ(store->GetAuthMode(), c.mode);
    EXPECT_EQ(store->GetApi(), c.api);
    EXPECT_EQ(store->GetClientID(), kIdA);
    std::string onDisk = readAll(dir_ / OptionsFileName(kIdA));
    EXPECT_EQ(onDisk != c.file, c.rewritten);
    // The link still names the file: a save through it does not replace the link.
    EXPECT_TRUE(fs::is_symlink(dir_ / "selected_config"));
  }
}

// A save without ClientID fails, logs why and leaves the folder empty.
TEST_F(OptionsStoreTest, SaveWritesTheIdentityFileTabIndentedOwnerOnlyAndSelectsIt) {
  auto store = open();
  EXPECT_FALSE(store->Save().ok());
  EXPECT_THAT(logged(), HasSubstr("options without Client ID can not be saved"));
  EXPECT_TRUE(fs::is_empty(dir_));

  store->SetClientID(kIdA);
  store->SetAuthSecret("secret-1");
  store->SetAuthMode(models::AuthMode::Asset);
  store->AddHashValue("WindowsSecurityProducts", Bytes{1, 2, 3});
  // Once the record has an identity, the save creates that identity's file and points
  // selected_config at it.
  ASSERT_TRUE(store->Save().ok());
  auto file = dir_ / OptionsFileName(kIdA);
  EXPECT_EQ(fs::read_symlink(dir_ / "selected_config"), file);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The expected text pins the layout: tab indentation, keys in the order of
  // OptionsStruct::JsonFields, TenantID left out while empty, the hash bytes as base64 text and
  // the default Api kept.
  EXPECT_EQ(readAll(file), "{\n\t\"ClientID\": \"" + std::string(kIdA) +
                               "\",\n\t\"Mode\": 1,\n\t\"Email\": \"\",\n\t\"Domain\": \"\",\n"
                               "\t\"AuthSecret\": \"secret-1\",\n\t\"HashStore\": {\n\t\t\"WindowsSecurityProducts\": \"AQID\"\n\t},\n"
                               "\t\"RefreshToken\": \"\",\n\t\"AutoConnect\": false,\n"
                               "\t\"Logging\": {\n\t\t\"log_level\": \"debug\",\n\t\t\"send_errors\": false\n\t},\n"
                               "\t\"Api\": \"" + std::string(kDefaultApi) + "\"\n}");
  EXPECT_THAT(store->String(), ::testing::Not(HasSubstr("secret-1")));

  // A second store reaches the same file through the link and reads back the secret and the hash
  // bytes.
  auto again = open();
  EXPECT_EQ(again->GetAuthSecret(), "secret-1");
  EXPECT_EQ(again->GetHashValue("WindowsSecurityProducts"), (Bytes{1, 2, 3}));
}

// selected_config points at an identity that has no file; the store must relink an existing
// options file, else fall back to backup_config, else start from defaults.
TEST_F(OptionsStoreTest, DanglingSelectionIsRepairedInsteadOfLosingTheIdentity) {
  struct Case {
    std::string name;
    bool withFile, withBackup;
    std::string wantId;
  } cases[] = {
      {"relinks the first options file", true, false, kIdA},
      {"falls back to the backup", false, true, kIdB},
      {"nothing left: fresh defaults", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.withFile) writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "s"));
    if (c.withBackup) writeOptions("backup_config", assetConfig(kIdB, "s"));
    fs::create_symlink(dir_ / OptionsFileName("0b6d7e8a-9999-4c2e-9a55-000000000009"), dir_ / "selected_config");
    auto store = open();
    EXPECT_EQ(store->GetClientID(), c.wantId);
  }
}

// The target outside the folder holds a record that migration would change, so any write through a
// link would show in its text.
TEST_F(OptionsStoreTest, LinksLeadingOutOfTheFolderAreNeverWrittenThrough) {
  fs::path outside = fs::path(dir_.string() + "-outside");
  fs::remove_all(outside);
  fs::create_directories(outside);
  std::string migrating = R"({"ClientID":")" + std::string(kIdA) + R"(","Email":"u@x.example","Api":"https://cp/"})";
  struct Case {
    std::string name, link;
    bool install;
    std::string wantId;
  } cases[] = {
      {"selection migrated on load", "selected_config", false, kIdA},
      {"backup after an install", "backup_config", true, kIdB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(outside / "elsewhere") << migrating;
    fs::create_symlink(outside / "elsewhere", dir_ / c.link);
    auto store = open();
    // Only an install writes backup_config, which in the second case is the link leading outside.
    if (c.install) store->InstallConfig(assetConfig(kIdB, "s"));
    EXPECT_EQ(store->GetClientID(), c.wantId);
    // Whatever the store loaded, the outside file keeps its exact text, and the refusal is logged.
    EXPECT_EQ(readAll(outside / "elsewhere"), migrating);
    EXPECT_THAT(logged(), HasSubstr("leads outside the options folder"));
  }
  fs::remove_all(outside);
}

// kIdA's name is taken by a FIFO and a folder sorts ahead of both identity files, leaving kIdB's
// as the only readable record.
TEST_F(OptionsStoreTest, OptionsFileThatIsNoRegularFileIsSkipped) {
  writeOptions(OptionsFileName(kIdB), R"({"ClientID":")" + std::string(kIdB) + R"(","Mode":2,"Email":"u@x.example"})");
  ASSERT_EQ(::mkfifo((dir_ / OptionsFileName(kIdA)).c_str(), 0600), 0);
  fs::create_directory(dir_ / "qnna_0b6d7e8a-0000-4c2e-9a55-000000000000.qnconfig");
  auto store = open();  // links the first name, a folder, and cannot read it
  EXPECT_EQ(store->GetClientID(), "");
  // Selection by e-mail must get past the FIFO and the folder, report the FIFO as unreadable and
  // land on kIdB.
  ASSERT_TRUE(store->SelectByEmail("u@x.example", "").ok());
  EXPECT_EQ(store->GetClientID(), kIdB);
  EXPECT_THAT(logged(), HasSubstr("failed reading config file: " + folder_ + OptionsFileName(kIdA)));
}

// Each rejected install must leave the kIdA record with its old secret current; the not-json case
// expects an empty substring, so it checks only that nothing is replaced.
TEST_F(OptionsStoreTest, InstallConfigChecksBeforeReplacingTheOptions) {
  writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "old"));
  struct Case {
    std::string name, text, logLine;
  } cases[] = {
      {"path inside the folder", folder_ + "qnna_x.qnconfig", "config already installed nothing to be done"},
      {"not json", "{oops", ""},
      {"mode 0", R"({"ClientID":")" + std::string(kIdB) + R"(","Mode":0})", "invalid auth mode"},
      {"asset without secret", R"({"ClientID":")" + std::string(kIdB) + R"(","Mode":1})",
       "Asset configs have to provide an AuthSecret"},
      {"user without email", R"({"ClientID":")" + std::string(kIdB) + R"(","Mode":2})",
       "Client configs have to provide an Email"},
      {"identifier not canonical", R"({"ClientID":"../../etc/x","Mode":1,"AuthSecret":"s"})",
       "Config without ClientID can't be imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    store->InstallConfig(c.text);
    EXPECT_EQ(store->GetClientID(), kIdA);
    EXPECT_EQ(store->GetAuthSecret(), "old");
    EXPECT_THAT(logged(), HasSubstr(c.logLine));
  }
  // No rejected install writes a backup, so the folder still holds just kIdA's file and the
  // selected_config link made by open.
  EXPECT_FALSE(fs::exists(dir_ / "backup_config"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  auto store = open();
  // A valid install switches the selection to kIdB's file and keeps the installed text as
  // backup_config without logging its secret.
  store->InstallConfig(assetConfig(kIdB, "new-secret"));
  EXPECT_EQ(store->GetClientID(), kIdB);
  EXPECT_EQ(fs::read_symlink(dir_ / "selected_config"), dir_ / OptionsFileName(kIdB));
  EXPECT_THAT(readAll(dir_ / "backup_config"), HasSubstr("new-secret"));
  EXPECT_THAT(logged(), ::testing::Not(HasSubstr("new-secret")));
}

// Two files name the same e-mail and the file names sort kIdA first, so kIdA wins without a
// lookup; the broken file is logged and passed over.
TEST_F(OptionsStoreTest, SelectByEmailTakesTheFirstMatchOrLooksTheAddressUp) {
  writeOptions(OptionsFileName(kIdB), R"({"ClientID":")" + std::string(kIdB) + R"(","Mode":2,"Email":"u@x.example"})");
  writeOptions(OptionsFileName(kIdA), R"({"ClientID":")" + std::string(kIdA) + R"(","Mode":2,"Email":"u@x.example"})");
  writeOptions("qnna_00broken.qnconfig", "not json");
  std::vector<std::pair<std::string, std::string>> lookups;
  bool lookupFails = false;
  auto store = open([&](const std::string& email, const std::string& domain) -> Result<std::string> {
    lookups.emplace_back(email, domain);
    if (lookupFails) return Error("Unknown E-mail, please check your E-Mail address!");
    return std::string("https://tenant.example/v1.0");
  });
  ASSERT_TRUE(store->SelectByEmail("u@x.example", "").ok());
  EXPECT_EQ(store->GetClientID(), kIdA);  // lexical order
  EXPECT_THAT(logged(), HasSubstr("failed reading config file: " + folder_ + "qnna_00broken.qnconfig"));
  EXPECT_TRUE(lookups.empty());

  // Letter case makes another identity.
  ASSERT_TRUE(store->SelectByEmail("U@x.example", "").ok());
  // No file matches the upper-case address, so the lookup runs once and a fresh, unsaved User
  // record with the looked-up Api becomes current.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(store->GetClientID(), "");
  EXPECT_EQ(store->GetApi(), "https://tenant.example/v1.0");
  EXPECT_EQ(store->GetAuthMode(), models::AuthMode::User);
  EXPECT_EQ(store->Current()->File(), "");

  // When the lookup fails, the call fails and the current record stays as it was.
  lookupFails = true;
  EXPECT_FALSE(store->SelectByEmail("new@y.example", "corp").ok());
  EXPECT_EQ(lookups.back(), (std::pair<std::string, std::string>{"new@y.example", "corp"}));
  EXPECT_EQ(store->GetEmail(), "U@x.example");  // unchanged
}

// A path with .. and kIdA cut to 35 of its 36 characters are both refused, and the unrelated file
// survives.
TEST_F(OptionsStoreTest, DeleteByIDRemovesOnlyACanonicalIdentity) {
  writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "s"));
  writeOptions("keep", "x");
  auto store = open();
  EXPECT_FALSE(store->DeleteByID("../keep").ok());
  EXPECT_FALSE(store->DeleteByID(std::string(kIdA).substr(0, 35)).ok());
  EXPECT_TRUE(fs::exists(dir_ / "keep"));
  EXPECT_TRUE(store->DeleteByID(kIdA).ok());
  EXPECT_FALSE(fs::exists(dir_ / OptionsFileName(kIdA)));
}

// Without an install path the store keeps defaults in memory with panic-level logging; with one it
// uses the config/ folder below it.
TEST_F(OptionsStoreTest, DefaultStoreWithoutInstallFolderKeepsDefaultsInMemory) {
  auto store = OptionsStore::DefaultStore(Error("Failed reading registry key: SOFTWARE\\Quenloft"), nullptr);
  EXPECT_EQ(store->GetApi(), kDefaultApi);
  EXPECT_EQ(store->GetLogging().LogLevel, models::LogLevel::Panic);
  EXPECT_THAT(logged(), HasSubstr("Couldn't retrieve InstallPath, thus continuing without options directory"));
  auto below = OptionsStore::DefaultStore(folder_, nullptr);
  EXPECT_EQ(below->Dir(), folder_ + "config/");
}

// The working directory moves into dir_ so that a write by relative path would show up there.
TEST_F(OptionsStoreTest, StoreWithoutFolderNeverWritesWhereTheProcessHappensToBe) {
  auto store = OptionsStore::DefaultStore(Error("Failed reading registry key: SOFTWARE\\Quenloft"), nullptr);
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  store->InstallConfig(assetConfig(kIdA, "s"));
  EXPECT_EQ(store->GetClientID(), kIdA);  // current, but kept in memory only
  // The installed record is current, but with no folder the save fails and dir_ stays empty.
  EXPECT_FALSE(store->Save().ok());
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_THAT(logged(), HasSubstr("Saving config failed"));
}

TEST_F(OptionsStoreTest, KillDuringSaveLosesNothing) {
  writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "keep-me"));
  { open(); }  // links the file
  // The child is this same test program, found through the Linux link to the running executable.
  auto self = fs::read_symlink("/proc/self/exe").string();
  // The environment variable makes the child's static initializer run the save loop on this
  // folder.
  auto child = platform::Process::Start({.program = self, .extraEnv = {{"QN_OPTIONS_SAVE_LOOP", folder_}}});
  ASSERT_TRUE(child.ok());
  auto file = dir_ / OptionsFileName(kIdA);
  // Wait (in real time, the child is another process) until it has saved at least once.
  EXPECT_TRUE(qn::testing::Eventually([&] { return readAll(file).find("aaaa") != std::string::npos; }));
  ASSERT_TRUE((*child)->Kill().ok());
  (void)(*child)->Wait();
  // After the kill the file must still hold a whole record: the original identity and secret, and
  // a full 4096-character token from one of the loop's saves.
  auto store = open();
  EXPECT_EQ(store->GetClientID(), kIdA);
  EXPECT_EQ(store->GetAuthSecret(), "keep-me");
  EXPECT_EQ(store->GetRefreshToken().size(), 4096u);
  // The temporary file of the save the kill cut short holds the secret too.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// What saves cut short by the process's end left holds the secret: the store's start removes
// exactly those files and nothing that only looks like them.
TEST_F(OptionsStoreTest, TemporariesOfInterruptedSavesGoWhenTheStoreOpens) {
  writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "keep-me"));
  // Only a store file's name followed by .tmp and nothing but digits counts, up to 4294967295; a
  // bare .tmp, trailing letters, an unrelated name or a folder is kept, which makes four removals,
  // the count in the log line.
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  } cases[] = {
      {OptionsFileName(kIdA) + ".tmp1234567", false, true},
      {OptionsFileName(kIdB) + ".tmp7", false, true},  // of another identity
      {"backup_config.tmp4294967295", false, true},
      {"selected_config.tmp12", false, true},
      {"notes.tmp5", false, false},  // not a file of the store
      {OptionsFileName(kIdA) + ".tmp", false, false},
      {OptionsFileName(kIdA) + ".tmp12x", false, false},
      {"backup_config.tmp9", true, false},  // a folder is no temporary file
  };
  for (const auto& c : cases) {
    if (c.folder) {
      // The folder gets an entry inside so that it is not empty.
      fs::create_directories(dir_ / c.name / "inside");
    } else {
      writeOptions(c.name, assetConfig(kIdA, "the-secret"));
    }
  }
  auto store = open();
  // The real identity file is untouched by the cleanup.
  EXPECT_EQ(store->GetAuthSecret(), "keep-me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed);
  }
  EXPECT_THAT(logged(), HasSubstr("removed 4 temporary files of interrupted saves"));
}

TEST_F(OptionsStoreTest, FailedSaveLeavesNoTemporaryFile) {
  writeOptions(OptionsFileName(kIdA), assetConfig(kIdA, "keep-me"));
  auto store = open();
  // A non-empty folder at kIdB's file name makes the save's final rename fail; the save must then
  // remove its temporary file.
  fs::create_directories(dir_ / OptionsFileName(kIdB) / "in-the-way");  // the rename cannot replace it
  store->SetClientID(kIdB);
  EXPECT_FALSE(store->Save().ok());
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qn::options
