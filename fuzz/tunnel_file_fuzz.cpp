// The tunnel file: what the manager writes from a configuration that passed the client's
// checks must be what the tunnel service reads from it; any other text in its place is
// refused or read, never a crash.
#include "fuzz/fuzz_check.h"
#include "internal/models/config.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/wg-tools/tunnel_service_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  std::string_view text = fuzz::AsText(data, size);
  (void)platform::ParseTunnelConfig(text);

  models::ClientConfig config;
  if (!json::Unmarshal(text, config).ok() || !models::CheckTunnelSettings(config).ok()) return 0;
  auto read = platform::ParseTunnelConfig(wgtools::GetBasicConfigString(config));
  QN_FUZZ_CHECK(read.ok(), "the tunnel service cannot read the tunnel file written for a configuration");
  auto address = ip::Addr::Parse(config.IpAddress);
  QN_FUZZ_CHECK(read->addresses.size() == 1 && read->addresses[0].addr.As16() == address->As16() &&
                    read->addresses[0].bits == config.Netmask,
                "the tunnel file carries another address");
  QN_FUZZ_CHECK(read->listenPort == config.ListenPort && read->mtu == config.MTU,
                "the tunnel file carries another port or MTU");
  return 0;
}
