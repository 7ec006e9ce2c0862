// The client configuration of a large overlay, decoded and encoded as the client does on every
// configuration change. Each figure stands beside nlohmann::json on the same text, measured in
// the same run and interleaved with it (the machine is shared): parse into a tree for the
// decode, dump of that tree for the encode. Medians of several rounds, and the allocations of
// one round.
//
//   json_bench [--sizes=10000,15000,50000] [--rounds=15]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/overlay.h"
#include "bench/common/stats.h"
#include "internal/models/config.h"
#include "internal/util/json/codec.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using qn::bench::Median;

struct Measure {
  std::vector<double> ms;
  long allocations = 0;
};

// Runs fn once, keeping its time; the allocations are those of the last run.
void timeOnce(Measure& m, const std::function<void()>& fn) {
  long before = allocations.load();
  auto start = Clock::now();
  fn();
  m.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  m.allocations = allocations.load() - before;
}

void row(const char* what, const Measure& ours, const char* refName, const Measure& ref) {
  double a = Median(ours.ms);
  double b = Median(ref.ms);
  std::printf("  %-8s %9.2f ms %9ld alloc | %-22s %9.2f ms %9ld alloc | ratio %.2f\n", what, a, ours.allocations,
              refName, b, ref.allocations, a / b);
}

std::vector<int> parseSizes(std::string_view list) {
  std::vector<int> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    out.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 15000, 50000};
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--sizes=")) sizes = parseSizes(arg.substr(8));
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  for (int peers : sizes) {
    std::string text = qn::bench::OverlayConfigText(peers);
    Measure decode, parse, encode, dump;
    qn::models::ClientConfig decoded;
    nlohmann::json tree;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      timeOnce(decode, [&] {
        qn::models::ClientConfig cfg;
        ok = ok && qn::json::Unmarshal(text, cfg).ok();
        decoded = std::move(cfg);
      });
      timeOnce(parse, [&] { tree = nlohmann::json::parse(text); });
      timeOnce(encode, [&] { ok = ok && qn::json::Marshal(decoded).ok(); });
      timeOnce(dump, [&] { ok = ok && !tree.dump().empty(); });
    }
    if (!ok || decoded.Peers.size() != static_cast<std::size_t>(peers)) {
      std::fprintf(stderr, "the configuration of %d peers did not round-trip\n", peers);
      return 1;
    }
    std::printf("%d peers, %zu bytes, median of %d rounds:\n", peers, text.size(), rounds);
    row("decode", decode, "nlohmann::json::parse", parse);
    row("encode", encode, "nlohmann::json::dump", dump);
  }
  return 0;
}
