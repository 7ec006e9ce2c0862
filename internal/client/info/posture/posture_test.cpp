/*
 * Tests the posture parsers and the duration text directly, then drives Posture through a fixture.
 * The fixture's registry is in memory, PowerShell commands are answered from a table, the clock is
 * manual, and the Security Center is wrapped by WatchedCenter so tests can observe and hold change
 * callbacks. Join status and provider health are set through the platform setters before collect()
 * runs UpdatePlatformInfo. Hashes live in MemoryHashes so tests can see what CommitHashes stored.
 */
#include "internal/client/info/posture/posture.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/powershell_table.h"
#include "tests/support/recording_logger.h"

namespace qn::posture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace conditions = models::conditions;

// Each state goes through both parsers, and the expected error text shows the whole state in
// decimal: 0x4000 is 16384 and 0x61120 is 397600. For 0x41010, bits 12-15 give 0x1000 ("on") and
// bits 4-7 give 0x10 ("out-of-date").
TEST(ProductStateTest, StatusAndSignatureComeFromTheirBits) {
  struct Case {
    std::uint32_t state;
    const char* status;
    const char* signature;
    const char* error;
  } cases[] = {
      {0x41010, "on", "out-of-date", nullptr},
      {0x61100, "on", "up-to-date", nullptr},
      {0x60100, "off", "up-to-date", nullptr},
      {0x62100, "snoozed", "up-to-date", nullptr},
      {0x63100, "expired", "up-to-date", nullptr},
      {0x4000, nullptr, "up-to-date", "unknown product state: 16384"},
      {0x61120, "on", nullptr, "unknown signature status: 397600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto status = parseProductState(c.state);
    auto signature = parseSignatureStatus(c.state);
    if (c.status) {
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(*status, c.status);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    if (c.signature) {
      ASSERT_TRUE(signature.ok());
      EXPECT_EQ(*signature, c.signature);
    } else {
      ASSERT_FALSE(signature.ok());
      EXPECT_EQ(signature.error().message(), c.error);
    }
  }
}

// The ProductState values decode as 266240 = 0x41000 ("on"), 397568 = 0x61100 ("on") and 393472 =
// 0x60100 ("off"), all with up-to-date signatures. The first antivirus has an empty Timestamp, so
// it keeps the zero time.
constexpr const char* kProducts =
    R"({"firewall":[{"displayName":"Fortress FW","instanceGuid":"{F1}","pathToSignedProductExe":"fw.exe",)"
    R"("pathToSignedReportingExe":"fwr.exe","productState":266240,"timestamp":"Tue, 14 Nov 2023 10:00:00 GMT"}],)"
    R"("antiVirus":[{"DisplayName":"Shield AV","InstanceGUID":"{A1}","ProductState":397568,"Timestamp":""},)"
    R"({"DisplayName":"Second AV","InstanceGUID":"{A2}","ProductState":393472}],"antiSpyware":[]})";

TEST(ProductListTest, FirewallsComeFirstAndOneBadProductFailsTheList) {
  auto list = ParseWindowsSecurityProducts(kProducts);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->Type, "firewall");
  EXPECT_EQ((*list)[0]->Name, "Fortress FW");
  EXPECT_EQ((*list)[0]->Guid, "{F1}");
  EXPECT_EQ((*list)[0]->SignedReportingExe, "fwr.exe");
  EXPECT_EQ((*list)[0]->ProductStatus, "on");
  EXPECT_EQ((*list)[0]->Timestamp, *Time::ParseRfc1123("Tue, 14 Nov 2023 10:00:00 GMT"));
  EXPECT_EQ((*list)[1]->Type, "antivirus");
  EXPECT_TRUE((*list)[1]->Timestamp.IsZero());
  EXPECT_EQ((*list)[2]->Name, "Second AV");
  EXPECT_EQ((*list)[2]->ProductStatus, "off");

  // Each input fails a different way: an unknown product state, a time stamp that is not RFC 1123,
  // and text that is not JSON.
  for (const char* bad : {R"({"firewall":[{"ProductState":16384}]})", R"({"antiVirus":[{"Timestamp":"yesterday"}]})",
                          "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWindowsSecurityProducts(bad).ok());
  }
}

TEST(DurationTextTest, ShortFormsOfTheLogLines) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{0ns, "0s"}, {850ms, "850ms"}, {1200ms, "1.2s"}, {1500us, "1.5ms"}, {123s + 500ms, "2m3.5s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

// An unknown name reads as empty Bytes, so the first collection differs from the store on every
// part.
class MemoryHashes : public client::HashStore {
 public:
  void AddHashValue(const std::string& n, const Bytes& h) override { hashes[n] = h; }
  void ClearHash() override { hashes.clear(); }
  Bytes GetHashValue(const std::string& n) override { return hashes.count(n) ? hashes[n] : Bytes{}; }
  std::map<std::string, Bytes> hashes;
};

// The model's Security Center, telling the test when a change callback has run and letting
// it hold the callback until an unregistering has begun.
class WatchedCenter : public platform::SecurityCenter {
 public:
  explicit WatchedCenter(std::shared_ptr<platform::SecurityCenter> real) : real_(std::move(real)) {}
  platform::HResult WscGetSecurityProviderHealth(std::uint32_t p, platform::WscSecurityProviderHealth* h) override {
    return real_->WscGetSecurityProviderHealth(p, h);
  }
  // Wraps the posture's callback. It counts each entry, then blocks while holdCallbacks is set
  // until an unregistering has begun, and counts completion after the posture's callback has
  // returned.
  platform::HResult WscRegisterForChanges(platform::WscRegistration* r, platform::WscChangeCallback cb) override {
    return real_->WscRegisterForChanges(r, [this, cb]() -> std::uint32_t {
      {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !holdCallbacks || unregistering_; });
      }
      auto result = cb();
      std::lock_guard lk(mu_);
      ++callbacks_;
      cv_.notify_all();
      return result;
    });
  }
  // Marks the unregistering before calling through, which releases a held callback so the real
  // unregister can wait for it.
  platform::HResult WscUnRegisterChanges(platform::WscRegistration r) override {
    {
      std::lock_guard lk(mu_);
      unregistering_ = true;
      cv_.notify_all();
    }
    return real_->WscUnRegisterChanges(r);
  }
  // Waits (a minute at most, which only a hang exceeds) for the n-th callback to have returned.
  bool WaitCallbacks(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return callbacks_ >= n; });
  }
  // Waits, up to a minute, for the n-th callback to have entered the wrapper.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return entered_ >= n; });
  }
  bool holdCallbacks = false;

 private:
  std::shared_ptr<platform::SecurityCenter> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, callbacks_ = 0;
  bool unregistering_ = false;
};

class PostureTest : public ::testing::Test {
 protected:
  // Each test starts from a healthy Security Center, the default join state, a local last user
  // ".\\alice" with a SID, and the product JSON as the script's answer.
  void SetUp() override {
    ::setenv("QN_PLATFORM_ROOT", (folder_ / "machine").c_str(), 1);
    healthy();
    ASSERT_TRUE(platform::SetNetJoinState({}).ok());
    auto key = hive_.CreateKey(kLogonUIKey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->SetStringValue("LastLoggedOnUser", ".\\alice").ok());
    ASSERT_TRUE(key->SetStringValue("LastLoggedOnUserSID", "S-1-5-21-1-2-3-1001").ok());
    table_.Answer(kProductsScript, std::string(kProducts) + "\r\n");
  }
  void TearDown() override {
    // The Posture is destroyed before the runner its powershell dependency calls, and before the
    // folder is removed.
    posture_.reset();
    runner_.reset();
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(folder_);
  }
  static fs::path fresh(fs::path p) {
    fs::remove_all(p);
    return p;
  }
  void healthy(bool notify = false) {
    ASSERT_TRUE(platform::SetSecurityCenterState({}, notify).ok());
  }
  // Builds the Posture once, so deps passed on a later call are ignored. Registry, PowerShell and
  // Security Center loading are always replaced, and the loader wraps every loaded center in the
  // same WatchedCenter, kept in center_.
  Posture& posture(Deps deps = {}) {
    if (!posture_) {
      runner_ = std::make_unique<clientos::PowerShellRunner>(
          clientos::PowerShellRunner::Config{.program = testing::PowerShellTable::Program()});
      deps.hive = hive_;
      deps.powershell = [this](const std::string& c) { return runner_->Run(c); };
      deps.loadSecurityCenter = [this]() -> Result<std::shared_ptr<platform::SecurityCenter>> {
        auto real = platform::LoadSecurityCenter();
        if (!real) return real.error();
        std::lock_guard lk(mu_);
        if (!center_) center_ = std::make_shared<WatchedCenter>(*real);
        return std::shared_ptr<platform::SecurityCenter>(center_);
      };
      // With the manual clock, the collection's limit expires only when a test advances the clock.
      if (!deps.clock) deps.clock = &clock_;
      posture_ = std::make_unique<Posture>(std::move(deps));
    }
    return *posture_;
  }
  bool collect() { return posture().UpdatePlatformInfo(logger_, info_, hashes_); }
  const conditions::WindowsClientInfo& reported() const { return info_.ConditionRelevantClientInfo.WindowsClientInfo; }

  // One folder per process id, emptied before use.
  fs::path folder_ = fresh(fs::temp_directory_path() / ("qn-posture-" + std::to_string(::getpid())));
  testing::PowerShellTable table_{folder_ / "powershell"};
  platform::Registry hive_ = platform::MemoryRegistry();
  ManualClock clock_;
  testing::RecordingLogger logger_;
  MemoryHashes hashes_;
  models::ClientInfo info_;
  std::mutex mu_;
  std::shared_ptr<WatchedCenter> center_;
  std::unique_ptr<clientos::PowerShellRunner> runner_;
  std::unique_ptr<Posture> posture_;
};

TEST_F(PostureTest, FirstCollectionReportsEveryPartAndItsHashesWaitForTheAcceptedReport) {
  // Firewall 7 is outside HealthName's range, so its field is empty and an error is logged.
  // Antivirus 2 maps to "poor" and UAC 1 to "no_monitored"; the other providers stay healthy.
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderFirewall, 7},
                                                           {platform::kWscProviderAntivirus, 2},
                                                           {platform::kWscProviderUserAccountControl, 1}}},
                                               false)
                  .ok());
  EXPECT_TRUE(collect());
  ASSERT_TRUE(reported().WindowsDomainInformation);
  // A workgroup computer whose last user was a local one.
  EXPECT_EQ(*reported().WindowsDomainInformation,
            (conditions::WindowsDomainInformation{.Type = "workgroup", .Name = "WORKGROUP", .Sid = ""}));
  EXPECT_EQ(reported().WindowsSecurityProducts.size(), 3u);
  ASSERT_TRUE(reported().WindowsSecurityProviderHealth);
  const auto& h = *reported().WindowsSecurityProviderHealth;
  EXPECT_EQ(h.Firewall, "");
  EXPECT_EQ(h.AntiVirus, "poor");
  EXPECT_EQ(h.Uac, "no_monitored");
  EXPECT_EQ(h.AntiSpyware, "good");
  EXPECT_EQ(h.SecurityCenterService, "good");
  EXPECT_TRUE(logger_.Has("error", "HealthStatus for firewall not in range: 7")) << logger_.All();
  EXPECT_TRUE(logger_.Has("info", "Retrieving Posture took: "));

  // Nothing is stored before the report was accepted: the change is reported again.
  EXPECT_TRUE(hashes_.hashes.empty());
  // Nothing was committed, so the same state is still a change and the product list is reported
  // again.
  EXPECT_TRUE(collect());
  EXPECT_EQ(reported().WindowsSecurityProducts.size(), 3u);

  posture().CommitHashes(hashes_);
  EXPECT_EQ(hashes_.hashes.size(), 3u);
  // After the commit all three hashes match, so nothing changed.
  EXPECT_FALSE(collect());
  // An unchanged product list is left out; domain and health are always there.
  EXPECT_TRUE(reported().WindowsSecurityProducts.empty());
  EXPECT_TRUE(reported().WindowsDomainInformation);
  EXPECT_TRUE(reported().WindowsSecurityProviderHealth);
}

// Each case commits its hashes, so the next case compares against the state the previous one left.
TEST_F(PostureTest, EachPartChangesOnItsOwn) {
  EXPECT_TRUE(collect());
  posture().CommitHashes(hashes_);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool changed;
    bool products;
  } cases[] = {
      {"nothing", [] {}, false, false},
      {"a product's time stamp", [&] { table_.Answer(kProductsScript, std::string(kProducts) + " \r\n"); }, true, true},
      {"only automatic updates",
       [] { ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAutoUpdateSettings, 2}}}, false).ok()); },
       false, false},
      {"the antivirus", [] { ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAntivirus, 2}}}, false).ok()); },
       true, false},
      {"joined to a domain",
       [&] {
         // "CORP\\alice" starts with the domain name, so the SID set up earlier is reported.
         ASSERT_TRUE(platform::SetNetJoinState({.name = "CORP", .status = platform::NetSetupJoinStatus::kDomainName}).ok());
         ASSERT_TRUE(hive_.CreateKey(kLogonUIKey)->SetStringValue("LastLoggedOnUser", "CORP\\alice").ok());
       },
       true, false},
  };
  // In the second case, the extra space changes the raw output's SHA-256 although the decoded list
  // is the same. An AutoUpdate change alone is expected not to count, while an antivirus change
  // counts without reporting products.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(collect(), c.changed);
    EXPECT_EQ(!reported().WindowsSecurityProducts.empty(), c.products);
    posture().CommitHashes(hashes_);
  }
  // These reflect the last case, the domain join.
  EXPECT_EQ(reported().WindowsDomainInformation->Type, "domain");
  EXPECT_EQ(reported().WindowsDomainInformation->Sid, "S-1-5-21-1-2-3-1001");
}

// Each part fails a different way: the products script gives no output, the join lookup is denied
// access, and no Security Center is installed. The missing Security Center fails both the
// subscription and the health task, whose exception the task wrapper logs.
TEST_F(PostureTest, FailedPartsAreLeftEmptyAndStoreNothing) {
  table_.Answer(kProductsScript, "", "Get-CimInstance : Invalid namespace");
  ASSERT_TRUE(platform::SetNetJoinState({.failure = platform::kErrorAccessDenied}).ok());
  ASSERT_TRUE(platform::SetSecurityCenterState({.installed = false}, false).ok());
  EXPECT_FALSE(collect());
  EXPECT_FALSE(reported().WindowsDomainInformation);
  EXPECT_TRUE(reported().WindowsSecurityProducts.empty());
  EXPECT_FALSE(reported().WindowsSecurityProviderHealth);
  posture().CommitHashes(hashes_);
  EXPECT_TRUE(hashes_.hashes.empty());
  for (const char* line : {"Getting SecurityProducts failed: ", "Error retrieving Domain Join information: ",
                           "Getting Domain Information failed: ", "Retrieving posture 'Windows Security Health' failed"}) {
    EXPECT_TRUE(logger_.Has("error", line)) << line << "\n" << logger_.All();
  }
  EXPECT_TRUE(logger_.Has("info", "Subscribing for Windows Security Center changes failed."));
}

TEST_F(PostureTest, ChangeNotificationCountsOnlyWhenTheComparedHealthMoved) {
  EXPECT_TRUE(collect());  // subscribes
  ASSERT_TRUE(center_);
  EXPECT_FALSE(posture().DidPostureChange(logger_));

  // An AutoUpdate change fires the callback, but sameHealth ignores that provider, so the result
  // is false. The flag stays cleared, so the second call returns false without reading.
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAutoUpdateSettings, 2}}}).ok());
  ASSERT_TRUE(center_->WaitCallbacks(1));
  EXPECT_FALSE(posture().DidPostureChange(logger_));
  EXPECT_FALSE(posture().DidPostureChange(logger_));

  // The firewall is one of the compared fields, so the result is true and the flag is set again.
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderFirewall, 2}}}).ok());
  ASSERT_TRUE(center_->WaitCallbacks(2));
  EXPECT_TRUE(posture().DidPostureChange(logger_));
  // It stays reported until a collection has taken the change.
  EXPECT_TRUE(posture().DidPostureChange(logger_));
  // The collection's subscription step clears the flag, so the next check is false.
  EXPECT_TRUE(collect());
  EXPECT_EQ(reported().WindowsSecurityProviderHealth->Firewall, "poor");
  EXPECT_FALSE(posture().DidPostureChange(logger_));
}

// The held callback has entered the wrapper but not yet taken the posture lock.
// UnsubscribeWscChanges must call WscUnRegisterChanges without holding that lock, or the callback
// it waits for could never finish.
TEST_F(PostureTest, UnsubscribingWaitsForARunningCallbackWithoutHoldingThePostureLock) {
  EXPECT_TRUE(collect());
  ASSERT_TRUE(center_);
  center_->holdCallbacks = true;
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderFirewall, 2}}}).ok());
  ASSERT_TRUE(center_->WaitEntered(1));
  // The callback goes on (and takes the posture lock) only once unregistering has begun.
  auto done = std::async(std::launch::async, [&] { posture().UnsubscribeWscChanges(); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "unsubscribing and the callback wait for each other";
  EXPECT_TRUE(center_->WaitCallbacks(1));
}

// The join lookup blocks until release is set, so the domain task outlives the collection's limit
// while the other two parts finish.
TEST_F(PostureTest, PartThatOverrunsTheLimitIsLeftOutAndStoresNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Deps deps;
  deps.netGetJoinInformation = [released](std::string* name, platform::NetSetupJoinStatus* status) {
    released.wait();
    *name = "CORP";
    *status = platform::NetSetupJoinStatus::kDomainName;
    return platform::kNerrSuccess;
  };
  posture(std::move(deps));
  auto result = std::async(std::launch::async, [&] { return collect(); });
  // The collection waits for its slow part on the clock's 30-second limit.
  ASSERT_TRUE(clock_.WaitForTimers(1, 60s));
  // 30s is the default limit in Deps, so this expires the collection's wait.
  clock_.Advance(30s);
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  (void)result.get();
  EXPECT_FALSE(reported().WindowsDomainInformation);
  posture().CommitHashes(hashes_);
  EXPECT_EQ(hashes_.hashes.count(kDomainHash), 0u);

  // Once it answers in time, the membership is new to the control plane.
  release.set_value();
  // release was just set, so the stuck task finishes into the closed collection and its result is
  // dropped. This call's lookup returns at once, and since the domain hash was never stored, the
  // domain counts as changed.
  EXPECT_TRUE(collect());
  ASSERT_TRUE(reported().WindowsDomainInformation);
  EXPECT_EQ(reported().WindowsDomainInformation->Name, "CORP");
}

}  // namespace
}  // namespace qn::posture
