// Statistics records sent with the heartbeat. Ping times and jitter in microseconds, packet
// loss in percent, byte counts in bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/util/json/codec.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

namespace qn::api {

// A peer's measurement. peer_id and measured_at are always written, even when zero; ping, jitter
// and loss are left out of the JSON when they are 0.
struct PeerMetrics {
  Uuid PeerID;
  Time MeasuredAt;
  std::uint64_t AveragePing = 0;
  std::uint64_t Jitter = 0;
  std::uint64_t PacketLoss = 0;

  // Each F names the JSON key, the member and its options. Keys are written in tuple order, as the
  // tests expect.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("peer_id", &PeerMetrics::PeerID), F("measured_at", &PeerMetrics::MeasuredAt),
                      F("average_ping", &PeerMetrics::AveragePing, kOmitEmpty),
                      F("jitter", &PeerMetrics::Jitter, kOmitEmpty),
                      F("packet_loss", &PeerMetrics::PacketLoss, kOmitEmpty)};
  }
  friend bool operator==(const PeerMetrics&, const PeerMetrics&) = default;
};

// Measurements against a reference address. Only measured_at is always written, so a default value
// encodes as {"measured_at":"0001-01-01T00:00:00Z"}.
struct ReferenceMetrics {
  std::string ReferenceIP;
  Time MeasuredAt;
  std::uint64_t Count = 0;
  std::uint64_t AveragePing = 0;
  std::uint64_t Jitter = 0;
  std::uint64_t PacketLoss = 0;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("reference_ip", &ReferenceMetrics::ReferenceIP, kOmitEmpty),
                      F("measured_at", &ReferenceMetrics::MeasuredAt),
                      F("count", &ReferenceMetrics::Count, kOmitEmpty),
                      F("average_ping", &ReferenceMetrics::AveragePing, kOmitEmpty),
                      F("jitter", &ReferenceMetrics::Jitter, kOmitEmpty),
                      F("packet_loss", &ReferenceMetrics::PacketLoss, kOmitEmpty)};
  }
  friend bool operator==(const ReferenceMetrics&, const ReferenceMetrics&) = default;
};

// No field is kOmitEmpty, so every key is written, even empty strings, 0 and false.
struct RelayStatus {
  std::string RelayUrl;  // host and port of the relay
  std::string State;
  std::uint64_t RelayPing = 0;  // microseconds
  bool UdpRelay = false;        // the UDP relay channel is in use
  std::string ErrorMessage;
  std::string CertificateIssuer;  // issuer of the relay's server certificate

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("relay_url", &RelayStatus::RelayUrl), F("state", &RelayStatus::State),
                      F("relay_ping", &RelayStatus::RelayPing), F("udp_relay", &RelayStatus::UdpRelay),
                      F("error_message", &RelayStatus::ErrorMessage),
                      F("certificate_issuer", &RelayStatus::CertificateIssuer)};
  }
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// Per-peer tunnel state. pubkey, peer_id, relay and last_handshake are always written; the
// endpoint, the counters and the metrics are left out when empty or 0.
struct PeerStatistics {
  std::string Pubkey;
  Uuid PeerID;
  std::string IP;         // the peer's endpoint address
  std::int64_t Port = 0;  // the peer's endpoint port
  bool Relay = false;
  Time LastHandshake;
  // The byte counters are signed, and a JSON string in their place fails to decode.
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  // The entries are optional so that a JSON null element survives a round trip. An empty vector is
  // omitted, but [null] is written as [null].
  std::vector<std::optional<PeerMetrics>> Metrics;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("pubkey", &PeerStatistics::Pubkey), F("peer_id", &PeerStatistics::PeerID),
                      F("ip", &PeerStatistics::IP, kOmitEmpty), F("port", &PeerStatistics::Port, kOmitEmpty),
                      F("relay", &PeerStatistics::Relay), F("last_handshake", &PeerStatistics::LastHandshake),
                      F("rx_bytes", &PeerStatistics::RxBytes, kOmitEmpty),
                      F("tx_bytes", &PeerStatistics::TxBytes, kOmitEmpty),
                      F("metrics", &PeerStatistics::Metrics, kOmitEmpty)};
  }
  friend bool operator==(const PeerStatistics&, const PeerStatistics&) = default;
};

// Every field is kOmitEmpty, so a default value encodes as {}.
struct TunnelStatistics {
  std::string Interface;  // the tunnel interface's name
  std::string Pubkey;     // the interface's public key
  // An absent reference is omitted; a present one is written as an object even when all its fields
  // are defaults.
  std::optional<ReferenceMetrics> ReferenceMetric;
  bool UdpRelay = false;
  // As with Peers, null elements stay as empty optionals, so their positions are kept.
  std::vector<std::optional<RelayStatus>> RelayStatuses;
  std::vector<std::optional<PeerStatistics>> Peers;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("interface", &TunnelStatistics::Interface, kOmitEmpty),
                      F("pubkey", &TunnelStatistics::Pubkey, kOmitEmpty),
                      F("reference_metrics", &TunnelStatistics::ReferenceMetric, kOmitEmpty),
                      F("udp_relay", &TunnelStatistics::UdpRelay, kOmitEmpty),
                      F("relay_statuses", &TunnelStatistics::RelayStatuses, kOmitEmpty),
                      F("peers", &TunnelStatistics::Peers, kOmitEmpty)};
  }
  // The defaulted equality compares every member, with the vectors compared element by element,
  // including the empty optionals.
  friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;
};

}  // namespace qn::api
