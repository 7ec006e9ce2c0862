// Decoding and encoding a client configuration of a large overlay: the client does this on
// every configuration change, with the tunnel's peer list inside.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/models/config.h"
#include "internal/util/json/codec.h"

namespace {

std::string configWithPeers(int peers) {
  qn::models::ClientConfig cfg;
  cfg.Enabled = true;
  cfg.IpAddress = "100.64.0.2";
  cfg.ListenPort = 51820;
  cfg.Netmask = 10;
  cfg.MTU = 1420;
  for (int i = 0; i < peers; ++i) {
    qn::models::PeerConfig p;
    p.Id = qn::Uuid::New();
    p.Hostname = "peer-" + std::to_string(i);
    p.PubKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    p.AllowedIps = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 3) + "/32,10.0.0.0/24";
    cfg.Peers.emplace_back(p);
  }
  return *qn::json::Marshal(cfg);
}

void BM_DecodeConfig(benchmark::State& state) {
  std::string text = configWithPeers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qn::models::ClientConfig cfg;
    auto st = qn::json::Unmarshal(text, cfg);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeConfig)->Arg(10)->Arg(1000);

void BM_EncodeConfig(benchmark::State& state) {
  qn::models::ClientConfig cfg;
  (void)qn::json::Unmarshal(configWithPeers(static_cast<int>(state.range(0))), cfg);
  for (auto _ : state) {
    auto text = qn::json::Marshal(cfg);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeConfig)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
