// What every filter engine must do, as cases that each engine passes: the model, and the
// system's engine through its real calls (against the engine stand-in under Wine). A test
// program includes this once and instantiates FilterEngineTest with its engines.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/filtering_platform.h"

namespace qn::platform {
namespace {

// One engine to run every case against: its name labels the tests and their output, and make must
// hand back an engine that holds nothing yet.
struct EngineUnderTest {
  std::string name;
  // An engine that holds nothing yet.
  std::function<std::shared_ptr<FilterEngine>()> make;
};
// Found by gtest through argument lookup, so failure messages show the engine's name instead of
// the parameter's bytes.
void PrintTo(const EngineUnderTest& e, std::ostream* os) { *os << e.name; }

// The interface LUID that decide() uses unless told otherwise; kOther is a second one, which the
// weight test's filters leave unmatched.
constexpr std::uint64_t kTunnel = 0x0035000001000000;
constexpr std::uint64_t kOther = 0x0006000002000000;

// Dereferences the parse result unchecked, so it is only for literals known to parse.
ip::Addr addr(const char* text) { return *ip::Addr::Parse(text); }

// Gives distinct keys for i from 0 to 255: only the last byte varies, so i and i+256 give the same
// key.
Uuid key(int i) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xf1;
  b[15] = static_cast<std::uint8_t>(i);
  return Uuid(b);
}

// Each case starts from its own engine with one dynamic session open and provider key(100) and
// sublayer key(101) added; filters built by filter() use both, and further sublayers take keys
// from 102 up so nothing clashes.
class FilterEngineTest : public ::testing::TestWithParam<EngineUnderTest> {
 protected:
  void SetUp() override {
    engine = GetParam().make();
    // make may return null; the assert stops the case there instead of letting it use a null
    // engine.
    ASSERT_TRUE(engine) << "no engine " << GetParam().name << " in this process";
    // Dynamic, so that closing session removes what the case added through it, which the closing
    // case checks.
    auto s = engine->Open({.name = "test", .dynamic = true});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    session = std::move(*s);
    ASSERT_TRUE(session->AddProvider({.key = provider, .name = "provider"}).ok());
    // Added without a provider; the read-back case expects this sublayer to come back with none.
    ASSERT_TRUE(session->AddSubLayer({.key = subLayer, .name = "filters"}).ok());
  }

  // The name is never empty, since the engines refuse unnamed filters; persistent and bootTime
  // stay false, so only the cases that set them are refused for them.
  FwpFilter filter(int i, std::uint64_t weight, FwpAction action, std::vector<FwpCondition> conditions) {
    return {.key = key(i), .name = "f" + std::to_string(i), .subLayerKey = subLayer, .providerKey = provider,
            .weight = weight, .conditions = std::move(conditions), .action = action};
  }

  // A failed evaluation is recorded without stopping the case and counts as permit, so a table
  // loop still reaches its other rows.
  FwpDecision decide(std::uint8_t protocol, const char* remote, std::uint16_t port, std::uint64_t luid = kTunnel) {
    auto d = engine->EvaluateInbound({protocol, addr(remote), port, luid});
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : FwpDecision::kPermit;
  }

  std::shared_ptr<FilterEngine> engine;
  std::unique_ptr<FwpSession> session;
  Uuid provider = key(100), subLayer = key(101);
};

std::string engineName(const ::testing::TestParamInfo<EngineUnderTest>& info) { return info.param.name; }

TEST_P(FilterEngineTest, HighestWeightDecidesAndAlternativesOnOneFieldAreOred) {
  using C = FwpCondition;
  ASSERT_TRUE(session->AddFilter(filter(1, 10, FwpAction::kBlock, {C::LocalInterface(kTunnel)})).ok());
  ASSERT_TRUE(session
                  ->AddFilter(filter(2, 20, FwpAction::kPermit,
                                     {C::LocalInterface(kTunnel), C::Protocol(kIpProtocolTcp),
                                      C::LocalPortRange(1000, 2000), C::RemoteAddress(addr("100.64.0.5")),
                                      C::RemoteAddress(addr("100.64.0.6"))}))
                  .ok());
  struct Case {
    const char* what;
    std::uint8_t protocol;
    const char* remote;
    std::uint16_t port;
    std::uint64_t luid;
    FwpDecision want;
  } cases[] = {
      {"first listed peer, low end of the range", kIpProtocolTcp, "100.64.0.5", 1000, kTunnel, FwpDecision::kPermit},
      {"second listed peer, high end", kIpProtocolTcp, "100.64.0.6", 2000, kTunnel, FwpDecision::kPermit},
      {"port past the range", kIpProtocolTcp, "100.64.0.5", 2001, kTunnel, FwpDecision::kBlock},
      {"unlisted peer", kIpProtocolTcp, "100.64.0.7", 1500, kTunnel, FwpDecision::kBlock},
      {"other protocol", kIpProtocolUdp, "100.64.0.5", 1500, kTunnel, FwpDecision::kBlock},
      {"other interface: no filter matches", kIpProtocolUdp, "100.64.0.7", 1500, kOther, FwpDecision::kPermit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(c.protocol, c.remote, c.port, c.luid), c.want);
  }
}

// Sublayer weight 5 against the fixture sublayer's 0, and filter weights 100 and 1, show that
// filter weights compare only within a sublayer: the block at weight 1 still overrides the permit
// at weight 100.
TEST_P(FilterEngineTest, ABlockOfAnySubLayerWins) {
  Uuid second = key(102);
  ASSERT_TRUE(session->AddSubLayer({.key = second, .name = "second", .weight = 5}).ok());
  ASSERT_TRUE(session->AddFilter(filter(1, 100, FwpAction::kPermit, {})).ok());
  EXPECT_EQ(decide(kIpProtocolUdp, "10.0.0.1", 53), FwpDecision::kPermit);
  auto block = filter(2, 1, FwpAction::kBlock, {FwpCondition::LocalPort(53)});
  block.subLayerKey = second;
  ASSERT_TRUE(session->AddFilter(block).ok());
  EXPECT_EQ(decide(kIpProtocolUdp, "10.0.0.1", 53), FwpDecision::kBlock);
  // Port 54 misses the block's condition, leaving only the permit.
  EXPECT_EQ(decide(kIpProtocolUdp, "10.0.0.1", 54), FwpDecision::kPermit);
}

// Each refused add must leave nothing behind: after seven refusals only filter 1 is held, and
// deleting it empties the engine.
TEST_P(FilterEngineTest, RefusesWhatThePlatformRefuses) {
  ASSERT_TRUE(session->AddFilter(filter(1, 1, FwpAction::kBlock, {})).ok());
  auto noSubLayer = filter(2, 1, FwpAction::kBlock, {});
  noSubLayer.subLayerKey = key(55);
  auto noProvider = filter(3, 1, FwpAction::kBlock, {});
  noProvider.providerKey = key(56);
  auto persistent = filter(4, 1, FwpAction::kBlock, {});
  persistent.persistent = true;
  auto unnamed = filter(5, 1, FwpAction::kBlock, {});
  unnamed.name.clear();
  // Each row differs from a valid filter in one way and expects the platform's code for it; the
  // first reuses key 1 with another action, so only the key clashes.
  struct Case {
    const char* what;
    FwpFilter filter;
    std::uint32_t code;
  } cases[] = {
      {"key in use", filter(1, 1, FwpAction::kPermit, {}), kFwpErrAlreadyExists},
      {"unknown sublayer", noSubLayer, kFwpErrSubLayerNotFound},
      {"unknown provider", noProvider, kFwpErrProviderNotFound},
      {"persistent in a dynamic session", persistent, kFwpErrDynamicSessionInProgress},
      {"no name", unnamed, kFwpErrNullDisplayName},
      {"range upside down", filter(6, 1, FwpAction::kBlock, {FwpCondition::LocalPortRange(9, 8)}), kFwpErrInvalidRange},
      {"IPv6 at an IPv4 layer", filter(7, 1, FwpAction::kBlock, {FwpCondition::RemoteAddress(addr("fd00::1"))}),
       kFwpErrTypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = session->AddFilter(c.filter);
    ASSERT_FALSE(r.ok());
    // Codes above 0x7FFFFFFF are held as a negative int, so the cast back to 32 bits is needed to
    // compare them.
    EXPECT_EQ(static_cast<std::uint32_t>(r.error().sysError()), c.code) << r.error().Text();
  }
  EXPECT_EQ(engine->Objects().filters.size(), 1u);
  auto missing = session->DeleteFilterByKey(key(9));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(static_cast<std::uint32_t>(missing.error().sysError()), kFwpErrFilterNotFound);
  // Checked by error kind rather than by system error number.
  EXPECT_EQ(session->AddProvider({.key = provider, .name = "again"}).error().kind(), ErrorKind::kAlreadyExists);
  ASSERT_TRUE(session->DeleteFilterByKey(key(1)).ok());
  EXPECT_TRUE(engine->Objects().filters.empty());
}

// A second, non-dynamic session adds sublayer key(102); after the dynamic one closes, its
// provider, sublayer and filter are gone, only that sublayer remains, and the block it held no
// longer applies.
TEST_P(FilterEngineTest, ClosingADynamicSessionTakesItsObjectsAndOnlyThose) {
  auto other = engine->Open({.name = "other", .dynamic = false});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->AddSubLayer({.key = key(102), .name = "kept"}).ok());
  ASSERT_TRUE(session->AddFilter(filter(1, 1, FwpAction::kBlock, {})).ok());
  EXPECT_EQ(decide(kIpProtocolUdp, "10.0.0.1", 53), FwpDecision::kBlock);

  session->Close();
  auto left = engine->Objects();
  EXPECT_TRUE(left.filters.empty());
  EXPECT_TRUE(left.providers.empty());
  ASSERT_EQ(left.subLayers.size(), 1u);
  EXPECT_EQ(left.subLayers[0].name, "kept");
  EXPECT_EQ(decide(kIpProtocolUdp, "10.0.0.1", 53), FwpDecision::kPermit);
  auto late = session->AddFilter(filter(2, 1, FwpAction::kBlock, {}));
  ASSERT_FALSE(late.ok());
  // The closed session reports kErrInvalidHandle, code 6, compared here as the int that sysError
  // holds.
  EXPECT_EQ(late.error().sysError(), static_cast<int>(kErrInvalidHandle));
}

// What goes in comes back out as it went in: every kind of condition, weights past 2^63,
// both actions, a sublayer linked to its provider and one that is not.
TEST_P(FilterEngineTest, ObjectsReadBackAsTheyWereAdded) {
  using C = FwpCondition;
  Uuid linked = key(103);
  // Linked to the provider and weighted 7, unlike the fixture's sublayer, so both shapes of
  // sublayer are read back.
  ASSERT_TRUE(session->AddSubLayer({.key = linked, .name = "linked", .weight = 7, .providerKey = provider}).ok());
  std::vector<FwpFilter> added = {
      filter(1, 0xFFFFFFFFFFFFFFFE, FwpAction::kPermit,
             {C::LocalInterface(kTunnel), C::Protocol(kIpProtocolUdp), C::LocalPort(41641),
              C::RemoteAddress(addr("100.64.0.5")), C::RemoteAddress(addr("192.168.200.1"))}),
      filter(2, 0xFFFFFFFFFFFFFFFD, FwpAction::kBlock, {C::LocalInterface(kOther), C::LocalPortRange(1000, 2000)}),
      filter(3, 3, FwpAction::kPermit, {}),
  };
  // The third filter has no provider and sits in the linked sublayer, covering filters without a
  // provider key.
  added[2].providerKey.reset();
  added[2].subLayerKey = linked;
  for (const auto& f : added) ASSERT_TRUE(session->AddFilter(f).ok()) << f.name;

  auto objects = engine->Objects();
  ASSERT_EQ(objects.filters.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Filters must come back in the order they were added, so the index pairs each with its
    // original.
    const FwpFilter &want = added[i], &got = objects.filters[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.subLayerKey, want.subLayerKey);
    EXPECT_EQ(got.providerKey, want.providerKey);
    EXPECT_EQ(got.weight, want.weight);
    EXPECT_EQ(got.conditions, want.conditions);
    EXPECT_EQ(got.action, want.action);
    EXPECT_FALSE(got.persistent || got.bootTime);
  }
  ASSERT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(objects.providers[0].key, provider);
  EXPECT_EQ(objects.providers[0].name, "provider");
  ASSERT_EQ(objects.subLayers.size(), 2u);
  for (const auto& s : objects.subLayers) {
    SCOPED_TRACE(s.name);
    if (s.key == linked) {
      EXPECT_EQ(s.weight, 7);
      EXPECT_EQ(s.providerKey, provider);
    } else {
      EXPECT_EQ(s.key, subLayer);
      EXPECT_FALSE(s.providerKey);
    }
  }
}

}  // namespace
}  // namespace qn::platform
