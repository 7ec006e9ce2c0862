// The command line and the service's installation against the Linux stand-in of the service
// manager and the registry, below the test's own root.
#include "cmd/qnManagerService/service/service_test_fixture.h"
#include "internal/platform/event_log.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"

namespace qn::service {
namespace {

// The check runs against this test root's copy of the executable and the default service name.
TEST_F(MachineTest, CommandWordsDecideTheStatus) { checkCommandWords(exe_, kServiceName); }

TEST_F(MachineTest, InstallWritesTheServiceAndItsEventSource) {
  ASSERT_TRUE(InstallService(exe_).ok());
  auto scm = platform::ServiceManager::Connect();
  auto svc = (*scm)->OpenService(kServiceName);
  ASSERT_TRUE(svc.ok());
  auto cfg = (*svc)->Config();
  // The registered command quotes the executable path and adds /startTunnel.
  EXPECT_EQ(cfg->binaryPathName, "\"" + exe_ + "\" /startTunnel");
  EXPECT_EQ(cfg->displayName, "qnService");
  EXPECT_EQ(cfg->startType, 2u);
  auto key = platform::LocalMachine().OpenKey(platform::EventSourceKey("qnService"), platform::RegistryAccess::kRead);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetIntegerValue("TypesSupported").value_or(0), 7u);
  ASSERT_TRUE(RemoveService().ok());
  // Removal also deletes the event-source key that install wrote.
  EXPECT_FALSE(platform::LocalMachine().OpenKey(platform::EventSourceKey("qnService"), platform::RegistryAccess::kRead).ok());
}

TEST_F(MachineTest, EnsureServiceRestartAppendsOnlyWhenNoRestartIsThere) {
  auto scm = platform::ServiceManager::Connect();
  auto cases = restartCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    platform::ServiceConfig cfg;
    // Each case gets its own service, so the cases' restart actions never mix.
    cfg.name = "svc-" + std::to_string(i);
    auto svc = (*scm)->CreateService(cfg);
    ASSERT_TRUE(svc.ok());
    checkRestart(**svc, cases[i]);
  }
  // qnUpdateService is not installed below this root, so the call fails.
  EXPECT_FALSE(EnsureServiceRestart("qnUpdateService").ok());  // not installed: logged only
}

}  // namespace
}  // namespace qn::service
