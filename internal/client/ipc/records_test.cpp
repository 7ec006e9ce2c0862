/*
 * Tests the JSON form of the info pipe's records. Omit-empty parts of Information are left out, a
 * peer without an endpoint is written as null, and a record decodes back to an equal one.
 * ClientInformation decoding matches field names regardless of case, and it rejects an empty
 * ClientID and a Mode of 256.
 */
#include "internal/client/ipc/records.h"

#include <gtest/gtest.h>

namespace qn::ipc {
namespace {

template <class T>
std::string encode(const T& v) {
  // A failed encode is recorded here and yields an empty string, so the case then fails its
  // comparison rather than crashing.
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

TEST(InformationJsonTest, OnlyPresentPartsAreWritten) {
  Uuid a = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  Uuid b = *Uuid::Parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  Information withPeers;
  withPeers.PeerAddresses[a] = UdpAddr{*ip::Addr::Parse("198.51.100.7"), 51820, ""};
  // This peer stays in the output as null; only absent optional members of Information are
  // omitted.
  withPeers.PeerAddresses[b] = std::nullopt;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {encode(Information{}), "{}"},
      {encode(Information{.Status = interfaces::ClientStatus{.Status = interfaces::StatusType::Connecting}}),
       R"({"Status":{"Status":2,"User":"","Domain":"","Error":null,"URL":""}})"},
      {encode(withPeers),
       R"({"PeerAddresses":{"6ba7b810-9dad-11d1-80b4-00c04fd430c8":{"IP":"198.51.100.7","Port":51820,"Zone":""},)"
       R"("6ba7b811-9dad-11d1-80b4-00c04fd430c8":null}})"},
      {encode(Information{.Config = models::ClientConfig{}, .ClientInfo = ClientInformation{.Mode = models::AuthModeAsset}}),
       R"({"Config":{},"ClientInfo":{"Mode":1,"ClientID":"00000000-0000-0000-0000-000000000000","PublicIP":"","NatType":0}})"},
      {encode(Information{.TunnelStatistics = api::TunnelStatistics{.Interface = "qntunnel"}}),
       R"({"TunnelStatistics":{"interface":"qntunnel"}})"},
  };
  // The trace names the expected text, so a failure shows which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  Information back;
  // The round trip also checks that a null peer entry decodes back to nullopt rather than being
  // dropped.
  ASSERT_TRUE(json::Unmarshal(encode(withPeers), back).ok());
  EXPECT_EQ(back, withPeers);
}

TEST(ClientInformationJsonTest, ReadIgnoringCaseAndBadIdentifier) {
  struct Case {
    const char* json;
    bool ok;
    models::AuthMode mode;
  } cases[] = {
      {R"({"mode":2,"clientid":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","PublicIP":"203.0.113.1","nattype":3})", true,
       models::AuthModeUser},
      {R"({"Mode":1,"ClientID":null})", true, models::AuthModeAsset},
      {R"({"ClientID":""})", false, {}},
      {R"({"Mode":256})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientInformation info;
    ASSERT_EQ(json::Unmarshal(c.json, info).ok(), c.ok);
    // Mode is compared only for cases that are expected to decode.
    if (c.ok) {
      EXPECT_EQ(info.Mode, c.mode);
    }
  }
}

}  // namespace
}  // namespace qn::ipc
