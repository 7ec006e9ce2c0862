// What a WireGuard device answers to a read ("get=1"): the peers with their endpoints,
// handshake times, counters and allowed addresses. Whatever is accepted must survive being
// written in the device's own form and read again.
#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/types/base64.h"

namespace {

using namespace qn;

// Keys are written as hex, the device's answer form, not as base64.
std::string hex(const platform::WgKey& k) { return HexEncode(k.data(), k.size()); }

// The device's answer form of what was read.
std::string answerOf(const platform::WgDevice& dev) {
  std::string out;
  // The private key is written only when one was read, so a device without one reads back without
  // one.
  if (dev.privateKey) out += "private_key=" + hex(*dev.privateKey) + "\n";
  out += fmt::format("listen_port={}\n", dev.listenPort);
  for (const auto& p : dev.peers) {
    out += "public_key=" + hex(p.publicKey) + "\n";
    if (p.endpoint) out += "endpoint=" + p.endpoint->String() + "\n";
    // The handshake time is split into whole seconds and the nanoseconds left over. For example,
    // 1.25 s after the epoch gives sec=1 and nsec=250000000.
    auto since = p.lastHandshake.time_since_epoch();
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
    out += fmt::format("last_handshake_time_sec={}\n", sec.count());
    out += fmt::format("last_handshake_time_nsec={}\n", std::chrono::nanoseconds(since - sec).count());
    out += fmt::format("rx_bytes={}\ntx_bytes={}\n", p.rxBytes, p.txBytes);
    out += fmt::format("persistent_keepalive_interval={}\n", p.keepalive.count());
    for (const auto& a : p.allowedIps) out += "allowed_ip=" + a.String() + "\n";
  }
  // The answer ends with errno=0 and a blank line, as a device ends it.
  return out + "errno=0\n\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer = fuzz::AsText(data, size);
  (void)platform::ParseWgErrno("qntunnel", answer);
  auto dev = platform::ParseWgGetAnswer("qntunnel", answer);
  if (!dev.ok()) return 0;
  for (const auto& p : dev->peers) {
    // Every accepted handshake time must be at or after the epoch, the range the seconds and
    // nanoseconds form is written for.
    QN_FUZZ_CHECK(p.lastHandshake.time_since_epoch().count() >= 0, "a handshake before 1970");
  }
  auto again = platform::ParseWgGetAnswer("qntunnel", answerOf(*dev));
  QN_FUZZ_CHECK(again.ok(), "what was read does not read again in the device's form");
  // Peers are compared position by position, so the parser must keep them in the order of the
  // answer.
  QN_FUZZ_CHECK(again->privateKey == dev->privateKey && again->listenPort == dev->listenPort &&
                    again->peers.size() == dev->peers.size(),
                "the device changed when read again");
  for (std::size_t i = 0; i < dev->peers.size(); ++i) {
    const auto& a = dev->peers[i];
    const auto& b = again->peers[i];
    QN_FUZZ_CHECK(a.publicKey == b.publicKey && a.endpoint == b.endpoint && a.lastHandshake == b.lastHandshake &&
                      a.rxBytes == b.rxBytes && a.txBytes == b.txBytes && a.keepalive == b.keepalive,
                  "a peer changed when read again");
    QN_FUZZ_CHECK(a.allowedIps.size() == b.allowedIps.size(), "a peer's allowed addresses changed when read again");
    for (std::size_t k = 0; k < a.allowedIps.size(); ++k) {
      // Allowed addresses are compared through As16 and fuzz::Bits16 rather than as whole entries.
      QN_FUZZ_CHECK(a.allowedIps[k].addr.As16() == b.allowedIps[k].addr.As16() &&
                        fuzz::Bits16(a.allowedIps[k]) == fuzz::Bits16(b.allowedIps[k]),
                    "an allowed address changed when read again");
    }
  }
  return 0;
}
