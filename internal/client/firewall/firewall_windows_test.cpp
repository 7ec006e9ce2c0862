// The firewall on the machine's filter engine, that is through the engine's real calls, against
// the engine stand-in that the build places beside this program as fwpuclnt.dll: New opens its
// session and makes the program rule, the policy table decides as it does against the model,
// and the end of the session takes every filter with it.
#include "internal/client/firewall/firewall.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/client/firewall/firewall_cases.h"
#include "internal/platform/filtering_platform_standin.h"
#include "tests/support/recording_logger.h"

namespace qn::firewall {
namespace {

using platform::FwpDecision;
using qn::testing::RecordingLogger;

constexpr const char* kProgram = "C:\\Program Files\\Quenloft\\qnManagerService.exe";

class SystemFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = platform::ResetFwpStandin();
    ASSERT_TRUE(engine_) << "fwpuclnt.dll in this process is not the engine stand-in";
  }
  void TearDown() override { ::_putenv_s("QN_FWPUCLNT_STANDIN_REFUSE", ""); }

  // A firewall on the machine's engine (no engine given), with netsh's arguments recorded.
  std::shared_ptr<Firewall> make() {
    return New({.logger = &logger_,
                .deviceName = "qntunnel",
                .getLuid = [](std::string_view) -> Result<std::uint64_t> { return kLuid; },
                .programPath = kProgram,
                .netsh = [this](const std::vector<std::string>& args) -> Status {
                  std::string line;
                  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                  netsh_.push_back(line);
                  return Ok();
                }});
  }

  FwpDecision decide(std::uint8_t protocol, const std::string& from, std::uint16_t port, std::uint64_t luid = kLuid) {
    auto d = engine_->EvaluateInbound({protocol, *ip::Addr::Parse(from), port, luid});
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : FwpDecision::kPermit;
  }

  RecordingLogger logger_;
  std::vector<std::string> netsh_;
  std::shared_ptr<platform::FilterEngine> engine_;
};

TEST_F(SystemFirewallTest, PoliciesAreEnforcedByTheEngineAndBothRulesAreMade) {
  auto fw = make();
  ASSERT_TRUE(fw) << logger_.All();
  EXPECT_EQ(netsh_, (std::vector<std::string>{
                        "delete rule name=Quenloft-Service dir=in",
                        std::string("add rule name=Quenloft-Service dir=in action=allow edge=yes program=") + kProgram +
                            " protocol=udp profile=any enable=yes",
                    }));
  auto objects = engine_->Objects();
  ASSERT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(objects.providers[0].name, "Quenloft provider");
  EXPECT_FALSE(objects.providers[0].persistent);
  ASSERT_EQ(objects.subLayers.size(), 1u);
  EXPECT_EQ(objects.subLayers[0].name, "Quenloft filters");
  EXPECT_EQ(objects.subLayers[0].weight, 0);
  EXPECT_FALSE(objects.subLayers[0].persistent || objects.subLayers[0].providerKey);

  netsh_.clear();
  fw->AllowUDPPort(kBrokerPort);
  ASSERT_TRUE(fw->ApplyServices(policyTableConfig()).ok()) << logger_.All();
  EXPECT_EQ(netsh_, (std::vector<std::string>{
                        "add rule name=Quenloft-Incoming dir=in action=allow localip=100.64.0.2/32 profile=any "
                        "enable=yes"}));
  for (const auto& k : policyTableCases()) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(decide(k.protocol, k.from, k.port), k.want);
  }
  EXPECT_EQ(decide(platform::kIpProtocolTcp, peerAddress(4), 22, kLuid + 1), FwpDecision::kPermit) << "other adapters";

  // Two TCP/UDP permits, ICMP, all, the broker's port, the own address and the block.
  auto filters = engine_->Objects().filters;
  EXPECT_EQ(filters.size(), 7u);
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.weight, f.name == "Quenloft block All" ? kBlockWeight : kPermitWeight);
    EXPECT_EQ(f.action, f.name == "Quenloft block All" ? platform::FwpAction::kBlock : platform::FwpAction::kPermit);
    ASSERT_FALSE(f.conditions.empty());
    EXPECT_EQ(f.conditions[0], platform::FwpCondition::LocalInterface(kLuid));
    EXPECT_EQ(f.subLayerKey, objects.subLayers[0].key);
    EXPECT_EQ(f.providerKey, objects.providers[0].key);
    EXPECT_FALSE(f.persistent || f.bootTime);
  }

  // The dynamic session ends with the firewall and takes everything it added.
  fw.reset();
  auto left = engine_->Objects();
  EXPECT_TRUE(left.filters.empty() && left.subLayers.empty() && left.providers.empty());
  EXPECT_EQ(decide(platform::kIpProtocolTcp, peerAddress(4), 22), FwpDecision::kPermit);
}

TEST_F(SystemFirewallTest, ARefusedEngineIsLoggedWithItsCodeAndGivesNoFirewall) {
  // What Wine's own library answers.
  ASSERT_EQ(::_putenv_s("QN_FWPUCLNT_STANDIN_REFUSE", "1764"), 0);
  EXPECT_FALSE(make());
  EXPECT_TRUE(logger_.Has("error", "FwpmEngineOpen0")) << logger_.All();
  EXPECT_TRUE(logger_.Has("error", "(1764)")) << logger_.All();
  EXPECT_TRUE(netsh_.empty()) << "no rule without a firewall";
}

}  // namespace
}  // namespace qn::firewall
