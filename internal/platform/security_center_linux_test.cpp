/*
 * Tests the Linux Security Center model and the net join model, each test against a machine folder
 * of its own. They check query answers, loading where no Security Center is installed, and change
 * notifications delivered through a real watcher thread.
 */
#include "internal/platform/security_center.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/platform/net_join.h"

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

// A stand-in machine of its own for each test.
class MachineModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders apart. QN_PLATFORM_ROOT points at the folder
    // for the test and is cleared afterwards.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("machine-model-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QN_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(MachineModelTest, ProviderHealthAnswersAsTheSecurityCenterDoes) {
  // notify is false because nothing is registered yet.
  ASSERT_TRUE(SetSecurityCenterState({.health = {{kWscProviderAntivirus, 2}},
                                      .failures = {{kWscProviderFirewall, kEAccessDenied}}},
                                     false)
                  .ok());
  auto center = LoadSecurityCenter();
  ASSERT_TRUE(center.ok()) << center.error().Text();
  // Combined bits, 0, bits above kWscProviderService and a null out pointer are all invalid
  // arguments, while the firewall answers its stored failure.
  struct Case {
    std::uint32_t providers;
    bool withOut;
    HResult hr;
    WscSecurityProviderHealth health;
  } cases[] = {
      {kWscProviderAntivirus, true, kSOk, 2},
      {kWscProviderService, true, kSOk, 0},  // not set: good
      {kWscProviderFirewall, true, kEAccessDenied, -1},
      {kWscProviderAntivirus | kWscProviderFirewall, true, kEInvalidArg, -1},
      {0, true, kEInvalidArg, -1},
      {128, true, kEInvalidArg, -1},
      {kWscProviderAntivirus, false, kEInvalidArg, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.providers);
    // Starts at -1, so a case expecting -1 shows the call left the health untouched.
    WscSecurityProviderHealth health = -1;
    EXPECT_EQ((*center)->WscGetSecurityProviderHealth(c.providers, c.withOut ? &health : nullptr), c.hr);
    EXPECT_EQ(health, c.health);
  }
}

TEST_F(MachineModelTest, ComputerWithoutSecurityCenterCannotLoadIt) {
  ASSERT_TRUE(SetSecurityCenterState({.installed = false}, false).ok());
  auto center = LoadSecurityCenter();
  ASSERT_FALSE(center.ok());
  EXPECT_NE(center.error().Text().find("wscapi.dll"), std::string::npos);
}

TEST_F(MachineModelTest, RegistrationsAreToldOfEveryChangeUntilUnregistered) {
  auto center = LoadSecurityCenter();
  ASSERT_TRUE(center.ok());
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  WscRegistration reg = 0;
  // Counts under the lock and wakes waitCalls; it runs on the watcher's thread.
  ASSERT_EQ((*center)->WscRegisterForChanges(&reg, [&]() -> std::uint32_t {
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
    return 0;
  }), kSOk);
  ASSERT_NE(reg, 0u);
  auto waitCalls = [&](int n) {
    std::unique_lock lk(mu);
    // A generous bound, since each callback arrives only after an inotify event and a file read on
    // another thread.
    return cv.wait_for(lk, 60s, [&] { return calls >= n; });
  };
  for (int i = 1; i <= 2; ++i) {
    // Each notified state adds one to the counter, so each must bring exactly one more call.
    ASSERT_TRUE(SetSecurityCenterState({.health = {{kWscProviderFirewall, i}}}).ok());
    ASSERT_TRUE(waitCalls(i)) << "no notification of change " << i;
  }
  // A state set without a change notification is read, but nobody is told.
  ASSERT_TRUE(SetSecurityCenterState({.health = {{kWscProviderFirewall, 3}}}, false).ok());
  WscSecurityProviderHealth h = 0;
  EXPECT_EQ((*center)->WscGetSecurityProviderHealth(kWscProviderFirewall, &h), kSOk);
  EXPECT_EQ(h, 3);

  // A second unregister of the same id finds nothing and answers invalid argument.
  EXPECT_EQ((*center)->WscUnRegisterChanges(reg), kSOk);
  EXPECT_EQ((*center)->WscUnRegisterChanges(reg), kEInvalidArg);
  ASSERT_TRUE(SetSecurityCenterState({}).ok());
  std::lock_guard lk(mu);
  // The notified change after unregistering found no watcher, so the count is still 2.
  EXPECT_EQ(calls, 2);
}

TEST_F(MachineModelTest, JoinInformationIsAWorkgroupUntilTheMachineIsSetUpOtherwise) {
  std::string name;
  NetSetupJoinStatus status{};
  // With nothing set, the machine answers as a workgroup named WORKGROUP.
  ASSERT_EQ(NetGetJoinInformation(&name, &status), kNerrSuccess);
  EXPECT_EQ(name, "WORKGROUP");
  EXPECT_EQ(status, NetSetupJoinStatus::kWorkgroupName);

  ASSERT_TRUE(SetNetJoinState({.name = "CORP", .status = NetSetupJoinStatus::kDomainName}).ok());
  ASSERT_EQ(NetGetJoinInformation(&name, &status), kNerrSuccess);
  EXPECT_EQ(name, "CORP");
  EXPECT_EQ(status, NetSetupJoinStatus::kDomainName);

  ASSERT_TRUE(SetNetJoinState({.failure = kErrorAccessDenied}).ok());
  // Cleared first, so the empty check shows that a failed call leaves the name unfilled.
  name.clear();
  EXPECT_EQ(NetGetJoinInformation(&name, &status), kErrorAccessDenied);
  EXPECT_EQ(name, "");
}

}  // namespace
}  // namespace qn::platform
