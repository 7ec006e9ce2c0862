/*
 * Tests the adapter from FromStore against a real OptionsStore in a fresh temporary folder for
 * each test. SetUp installs a line writer that drops everything; TearDown restores the previous
 * one and removes the folder. The tests save through the adapter, then check the identity file,
 * the selected_config link and a newly opened store, and exercise hash clearing, reloading,
 * deletion and the logger handover. On Windows, tests that save an identity skip when no symbolic
 * link can be made.
 */
#include "internal/client/api/store_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "internal/models/config.h"
#include "internal/platform/symlink.h"
#include "internal/util/debug/log.h"
#include "internal/util/json/codec.h"

// Saving a new identity makes the "selected_config" link: where the system makes no symbolic
// link (Wine reports success and makes none), these tests cannot run.
#ifdef _WIN32
#define QN_SKIP_WITHOUT_LINKS()                                        \
  do {                                                                 \
    if (auto made = linksWork(); !made.ok()) {                         \
      GTEST_SKIP() << "no symbolic links here: " << made.error().Text(); \
    }                                                                  \
  } while (0)
#else
// On other systems the check compiles to nothing and the tests always run.
#define QN_SKIP_WITHOUT_LINKS() static_cast<void>(0)
#endif

namespace qn::client {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Whether a file link can be made here, tried in a folder of its own.
Status linksWork() {
  // A random folder name keeps runs apart. Errors creating or removing the folder are ignored, and
  // only the link attempt's status is returned.
  fs::path folder = fs::temp_directory_path() / ("qn-link-probe-" + std::to_string(std::random_device{}()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  { std::ofstream(folder / "target") << "x"; }
  Status made = platform::CreateFileSymlink(folder / "target", folder / "link");
  fs::remove_all(folder, ec);
  return made;
}
#endif

// Fixed identity, used both as the ClientID and inside the expected file name.
constexpr const char* kID = "2a7c1d7e-8f3b-4c5d-9e6f-0a1b2c3d4e5f";

// Records the text of every message. Both level checks answer true, so nothing is filtered before
// reaching it, and response messages are recorded by their body.
class recordingLogger : public interfaces::ClientLogger {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { add(m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { add(m); }
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView& r) override { add(r.body); }
  void ErrorMessage(std::source_location, std::string_view m) override { add(m); }
  void InfoMessage(std::source_location, std::string_view m) override { add(m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { add(m); }

 private:
  void add(std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class StoreOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-store-options-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    // Kept so TearDown can put back whatever writer was installed before.
    prevWriter_ = debug::SetLineWriter([](std::string_view) {});
  }
  void TearDown() override {
    debug::SetLineWriter(prevWriter_);
    fs::remove_all(dir_);
  }
  std::shared_ptr<options::OptionsStore> openStore() {
    // The folder is passed with a trailing slash, and only the first element of the pair NewStore
    // returns is used.
    return options::OptionsStore::NewStore(dir_.string() + "/", nullptr).first;
  }
  std::string read(const fs::path& p) {
    // Binary mode, so the file's bytes are read back exactly as written.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  debug::LineWriter prevWriter_;
};

// Everything the client sets reaches the identity's file, and a store opened afresh on that
// folder shows the client the same values.
TEST_F(StoreOptionsTest, SettersAndSaveReachTheFileAndReadBackThroughANewStore) {
  QN_SKIP_WITHOUT_LINKS();
  const models::ClientLoggingConfig logging{models::LogLevel::Info, true, "https://errors.test/upload"};
  {
    auto opts = FromStore(openStore());
    EXPECT_EQ(opts->GetApi(), options::kDefaultApi);  // fresh defaults before anything is set
    opts->SetClientID(kID);
    opts->SetApi("https://cp.test/v1.0");
    opts->SetAuthMode(models::AuthMode::User);
    opts->SetAuthSecret("s3cret");
    opts->SetEmail("a@b.test");
    opts->SetDomain("corp.test");
    opts->SetTenantID("7d2f0c4e-3b1a-4e8f-9c6d-5a4b3c2d1e0f");
    opts->SetRefreshToken("refresh-1");
    opts->SetLogging(logging);
    opts->AddHashValue("WindowsSecurityProducts", Bytes{1, 2, 3});
    // Saved inside the block, so the adapter is destroyed before the file and a new store are
    // read.
    auto saved = opts->Save();
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
  }
  // The identity file sits directly in the store folder, named qnna_ plus the client id plus
  // .qnconfig.
  const fs::path file = dir_ / ("qnna_" + std::string(kID) + ".qnconfig");
  options::OptionsStruct written;
  ASSERT_TRUE(json::Unmarshal(read(file), written).ok()) << read(file);
  EXPECT_EQ(written.ClientID, kID);
  EXPECT_EQ(written.AuthSecret, "s3cret");
  EXPECT_EQ(written.RefreshToken, "refresh-1");
  EXPECT_EQ(written.HashStore.at("WindowsSecurityProducts"), (Bytes{1, 2, 3}));
  // The link in the folder must point at exactly this file.
  EXPECT_EQ(fs::read_symlink(dir_ / "selected_config"), file);

  auto reopened = FromStore(openStore());
  // Each case reads one value through the reopened adapter, and SCOPED_TRACE names the case that
  // fails. The mode is compared as its integer, 2 for User. The console URI is never set, so it
  // must come back as the default kConsoleURI.
  struct Case {
    const char* name;
    std::function<std::string(SystemOptions&)> get;
    std::string want;
  } cases[] = {
      {"client id", [](SystemOptions& o) { return o.GetClientID(); }, kID},
      {"api", [](SystemOptions& o) { return o.GetApi(); }, "https://cp.test/v1.0"},
      {"mode", [](SystemOptions& o) { return std::to_string(static_cast<int>(o.GetAuthMode())); }, "2"},
      {"secret", [](SystemOptions& o) { return o.GetAuthSecret(); }, "s3cret"},
      {"email", [](SystemOptions& o) { return o.GetEmail(); }, "a@b.test"},
      {"domain", [](SystemOptions& o) { return o.GetDomain(); }, "corp.test"},
      {"tenant", [](SystemOptions& o) { return o.GetTenantID(); }, "7d2f0c4e-3b1a-4e8f-9c6d-5a4b3c2d1e0f"},
      {"refresh token", [](SystemOptions& o) { return o.GetRefreshToken(); }, "refresh-1"},
      {"console", [](SystemOptions& o) { return o.GetConsoleURI(); }, options::kConsoleURI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(*reopened), c.want);
  }
  auto l = reopened->GetLogging();
  EXPECT_EQ(l.LogLevel, logging.LogLevel);
  EXPECT_EQ(l.SendErrors, logging.SendErrors);
  EXPECT_EQ(l.SendErrorURI, logging.SendErrorURI);
  EXPECT_EQ(reopened->GetHashValue("WindowsSecurityProducts"), (Bytes{1, 2, 3}));
  // A name that was never added reads back empty rather than failing.
  EXPECT_TRUE(reopened->GetHashValue("WindowsDomainInformation").empty());

  // The log form of the options never shows the secrets.
  auto text = reopened->String();
  // The secrets must be absent while the client id stays visible, so the text is masked rather
  // than empty.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("refresh-1"), std::string::npos) << text;
  EXPECT_NE(text.find(kID), std::string::npos) << text;
}

// ClearHash forgets in memory only; Load reads the file again, so what was saved comes back.
TEST_F(StoreOptionsTest, ClearHashAndLoadActOnTheStoresCurrentOptions) {
  QN_SKIP_WITHOUT_LINKS();
  auto store = openStore();
  auto opts = FromStore(store);
  opts->SetClientID(kID);
  opts->AddHashValue("WindowsDomainInformation", Bytes{9});
  {
    auto saved = opts->Save();
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
  }
  // Clearing through the adapter empties the very store object, as the direct read of store shows.
  opts->ClearHash();
  EXPECT_TRUE(opts->GetHashValue("WindowsDomainInformation").empty());
  EXPECT_TRUE(store->GetHashValue("WindowsDomainInformation").empty());
  // Load replaces what is in memory with the saved file, which still holds the hash.
  ASSERT_TRUE(opts->Load().ok());
  EXPECT_EQ(opts->GetHashValue("WindowsDomainInformation"), (Bytes{9}));
}

TEST_F(StoreOptionsTest, DeleteByIDRemovesTheIdentitysFileAndRefusesOtherNames) {
  QN_SKIP_WITHOUT_LINKS();
  auto opts = FromStore(openStore());
  opts->SetClientID(kID);
  {
    auto saved = opts->Save();
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
  }
  const fs::path file = dir_ / ("qnna_" + std::string(kID) + ".qnconfig");
  // A name with a path part is refused, and the real file stays in place.
  EXPECT_FALSE(opts->DeleteByID("../qnna_x").ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(opts->DeleteByID(kID).ok());
  EXPECT_FALSE(fs::exists(file));
}

// The store outlives the client: it logs through the client only while the adapter lives,
// and never into a logger that is gone.
TEST_F(StoreOptionsTest, StoreLogsThroughTheClientOnlyWhileTheAdapterLives) {
  // No link check here: Save fails before any file or link is written.
  auto store = openStore();
  recordingLogger clientLog;
  auto opts = FromStore(store);
  opts->UpdateLogger(&clientLog);
  // The store's complaint must be the only line, which shows that the store logs through the
  // adapter.
  EXPECT_FALSE(opts->Save().ok());  // no client id yet
  auto lines = clientLog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "options without Client ID can not be saved");

  // Destroying the adapter detaches the forwarder. The store's second failed Save then logs to
  // debug::Log, which SetUp silenced, and the client's log stays at one line.
  opts.reset();
  EXPECT_FALSE(store->Save().ok());
  EXPECT_EQ(clientLog.Lines().size(), 1u);
}

}  // namespace
}  // namespace qn::client
