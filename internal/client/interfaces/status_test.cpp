/*
 * Checks the text and JSON forms of the status records, and that the control-plane interfaces can
 * be implemented together by one class. In JSON the status is written as its raw number, and each
 * record must read back equal to what was marshalled.
 */
#include <gtest/gtest.h>

#include "internal/client/interfaces/api_client.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/interfaces/port_receiver.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/client/interfaces/status.h"

namespace qn::interfaces {
namespace {

// Values 9 and 255 are not enumerators: String gives "status-error" for them, yet JSON writes and
// reads back the raw 9 or 255 unchanged.
TEST(StatusTypeTest, TextAndNumberForms) {
  struct Case {
    std::uint8_t value;
    const char* text;
  } cases[] = {
      {0, "status-error"},          {1, "status-disconnected"},   {2, "status-connecting"},
      {3, "status-connected"},      {4, "status-authenticating"}, {5, "status-authenticated"},
      {9, "status-error"},          {255, "status-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = static_cast<StatusType>(c.value);
    EXPECT_EQ(String(s), c.text);
    ClientStatus st{.Status = s};
    auto text = json::Marshal(st);
    ASSERT_TRUE(text.ok());
    // Status is the first field written, so the text before the first comma is exactly its key and
    // number, for example {"Status":3.
    EXPECT_EQ(text->substr(0, text->find(',')), "{\"Status\":" + std::to_string(c.value));
    ClientStatus back;
    ASSERT_TRUE(json::Unmarshal(*text, back).ok());
    EXPECT_EQ(back.Status, s);
  }
}

TEST(ClientStatusJsonTest, ErrorNullAndFieldOmitted) {
  struct Case {
    ClientStatus status;
    const char* json;
  } cases[] = {
      {{.Status = StatusType::Connected, .User = "a@b.c"},
       R"({"Status":3,"User":"a@b.c","Domain":"","Error":null,"URL":""})"},
      {{.Error = ClientError{.Message = "failed"}}, R"({"Status":0,"User":"","Domain":"","Error":{"Message":"failed"},"URL":""})"},
      {{.Error = ClientError{.Message = "bad", .Field = kOptionFieldEmail}},
       R"({"Status":0,"User":"","Domain":"","Error":{"Message":"bad","Field":"email"},"URL":""})"},
      {{.Status = StatusType::Authenticating, .URL = "https://login/x?a=1&b=2"},
       R"({"Status":4,"User":"","Domain":"","Error":null,"URL":"https://login/x?a=1\u0026b=2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = json::Marshal(c.status);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
    ClientStatus back;
    ASSERT_TRUE(json::Unmarshal(*text, back).ok());
    EXPECT_EQ(back, c.status);
  }
}

// The interfaces are implementable as declared (a stand-in as later tests will use them).
class FakeUpdater : public ConfigUpdater, public StatisticUpdater, public PortReceiver {
 public:
  void AllowUDPPort(std::uint16_t) override {}
  void ClearUDPPort(std::uint16_t) override {}
  void DeletePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t) override {}
  bool IsTunnelRunning() override { return true; }
  Status UpdatePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t, std::uint8_t priority) override {
    best = std::max(best, priority);
    return Ok();
  }
  void UpdatePingJitter(const Uuid&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void UpdateRelayStatus(const api::RelayStatus& s) override { relay = s; }
  void UpdateUdpRelay(bool) override {}
  void AnnounceBrokerPort(std::uint16_t) override {}
  void AnnouncePingPort(std::uint16_t) override {}
  std::uint8_t best = 0;
  api::RelayStatus relay;
};

// The broker call (priority 3) comes before the relay call (priority 1), so best must stay 3 after
// both; a lower later priority must not replace it.
TEST(InterfacesTest, StandInsImplementEveryOperation) {
  FakeUpdater f;
  ConfigUpdater& cu = f;
  ASSERT_TRUE(cu.UpdatePeerAddress(Uuid::New(), *ip::Addr::Parse("10.0.0.1"), 51820, kPriorityBroker).ok());
  ASSERT_TRUE(cu.UpdatePeerAddress(Uuid::New(), *ip::Addr::Parse("127.0.0.1"), 40000, kPriorityRelay).ok());
  EXPECT_EQ(f.best, kPriorityBroker);
  StatisticUpdater& su = f;
  su.UpdateRelayStatus({.RelayUrl = "r:443"});
  EXPECT_EQ(f.relay.RelayUrl, "r:443");
}

}  // namespace
}  // namespace qn::interfaces
