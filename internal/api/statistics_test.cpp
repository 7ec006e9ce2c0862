/*
 * Checks the JSON text of the statistics records: which keys are dropped when zero or empty, how
 * times and null entries are written, and how loosely keyed input reads back. It also checks the
 * predefined DomainError values, their conversion to Error, and which WithMessage overload takes
 * plain text and which formats. Table cases are compared in loops under SCOPED_TRACE, so a failure
 * names its case.
 */
#include <gtest/gtest.h>

#include "internal/api/domain_error.h"
#include "internal/api/statistics.h"

namespace qn::api {
namespace {

// A Marshal failure is reported with its message and yields an empty string, so the comparison
// after it fails instead of dereferencing an error.
template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

TEST(StatisticsJsonTest, Forms) {
  Uuid peer = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // 1700000000 s plus 0.5 s is written as 2023-11-14T22:13:20.5Z, with the trailing zeros of the
  // fraction dropped.
  Time at = Time::FromUnix(1700000000, 500000000);
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {encode(PeerMetrics{.PeerID = peer}),
       R"({"peer_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","measured_at":"0001-01-01T00:00:00Z"})"},
      {encode(PeerMetrics{.PeerID = peer, .MeasuredAt = at, .AveragePing = 1500, .Jitter = 0, .PacketLoss = 33}),
       R"({"peer_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","measured_at":"2023-11-14T22:13:20.5Z",)"
       R"("average_ping":1500,"packet_loss":33})"},
      {encode(ReferenceMetrics{}), R"({"measured_at":"0001-01-01T00:00:00Z"})"},
      {encode(ReferenceMetrics{.ReferenceIP = "198.51.100.1", .Count = 3, .Jitter = 7}),
       R"({"reference_ip":"198.51.100.1","measured_at":"0001-01-01T00:00:00Z","count":3,"jitter":7})"},
      {encode(RelayStatus{}),
       R"({"relay_url":"","state":"","relay_ping":0,"udp_relay":false,"error_message":"","certificate_issuer":""})"},
      {encode(PeerStatistics{.PeerID = peer}),
       R"({"pubkey":"","peer_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","relay":false,)"
       R"("last_handshake":"0001-01-01T00:00:00Z"})"},
      {encode(PeerStatistics{.IP = "1.2.3.4", .Port = 51820, .Relay = true, .RxBytes = 10, .TxBytes = 20,
                             .Metrics = {std::nullopt}}),
       R"({"pubkey":"","peer_id":"00000000-0000-0000-0000-000000000000","ip":"1.2.3.4","port":51820,"relay":true,)"
       R"("last_handshake":"0001-01-01T00:00:00Z","rx_bytes":10,"tx_bytes":20,"metrics":[null]})"},
      {encode(TunnelStatistics{}), "{}"},
      {encode(TunnelStatistics{.Interface = "qntunnel", .ReferenceMetric = ReferenceMetrics{}, .UdpRelay = true,
                               .RelayStatuses = {std::nullopt}}),
       R"({"interface":"qntunnel","reference_metrics":{"measured_at":"0001-01-01T00:00:00Z"},"udp_relay":true,)"
       R"("relay_statuses":[null]})"},
  };
  for (const auto& c : cases) {
    // The expected text names the failing case in the output.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StatisticsJsonTest, ReadBackWithNullEntries) {
  TunnelStatistics t;
  // The test expects the capitalised key "PEERS" to fill peers and a peer_id without hyphens to
  // parse. Null elements become empty optionals, and {} becomes a present metric with default
  // fields.
  ASSERT_TRUE(json::Unmarshal(R"({"PEERS":[null,{"peer_id":"6ba7b8109dad11d180b400c04fd430c8","metrics":[null,{}]}],
                                  "relay_statuses":[null]})",
                              t)
                  .ok());
  ASSERT_EQ(t.Peers.size(), 2u);
  EXPECT_FALSE(t.Peers[0]);
  ASSERT_TRUE(t.Peers[1]);
  ASSERT_EQ(t.Peers[1]->Metrics.size(), 2u);
  EXPECT_FALSE(t.Peers[1]->Metrics[0]);
  EXPECT_TRUE(t.Peers[1]->Metrics[1]);
  ASSERT_EQ(t.RelayStatuses.size(), 1u);
  TunnelStatistics bad;
  // A string where a number is expected must make Unmarshal fail rather than be read as 1.
  EXPECT_FALSE(json::Unmarshal(R"({"peers":[{"rx_bytes":"1"}]})", bad).ok());
}

TEST(DomainErrorTest, PredefinedValues) {
  struct Case {
    // A reference to the shared static value, which outlives the table.
    const DomainError& e;
    std::int64_t status;
    const char* message;
  } cases[] = {
      {ErrInternalServerError(), 500, "Internal Server Error"},
      {ErrBadRequest(), 400, "Bad Request"},
      {ErrNotFound(), 404, "Not Found"},
      {ErrMethodNotAllowed(), 405, "Method Not Allowed"},
      {ErrServiceUnavailable(), 503, "Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.e.StatusCode(), c.status);
    EXPECT_EQ(c.e.Error(), c.message);
    EXPECT_EQ(c.e.ApiError(), c.message);
    // ToError must carry the status as the HTTP status and the same text.
    EXPECT_EQ(c.e.ToError().httpStatus(), c.status);
    EXPECT_EQ(c.e.ToError().message(), c.message);
  }
}

TEST(DomainErrorTest, WithMessageKeepsStatusAndTakesPlainTextAsIs) {
  struct Case {
    DomainError e;
    const char* message;
  } cases[] = {
      {ErrBadRequest().WithMessage("100% {not} a format %s"), "100% {not} a format %s"},
      {ErrBadRequest().WithMessage("name '{}' at {}", "x", 3), "name 'x' at 3"},
      {ErrNotFound().WithMessage(std::string("")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.e.Error(), c.message);
  }
  // WithMessage keeps the status of the value it was called on.
  EXPECT_EQ(cases[0].e.StatusCode(), 400);
  EXPECT_EQ(cases[2].e.StatusCode(), 404);
  // The predefined value itself is unchanged.
  EXPECT_EQ(ErrBadRequest().Error(), "Bad Request");
}

}  // namespace
}  // namespace qn::api
