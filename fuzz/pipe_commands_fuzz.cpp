// The command pipe: bytes arrive in pieces of any size, are cut into JSON values and decoded
// into commands. How the bytes were cut must not change what is read.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/client/ipc/commands.h"
#include "internal/client/ipc/pipes.h"

namespace {

using namespace qn;

// Everything the splitter hands out, values and refused text alike.
std::vector<std::string> drain(ipc::JsonStreamSplitter& splitter) {
  std::vector<std::string> out;
  while (auto next = splitter.Next()) out.push_back(std::move(*next));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8); n > 0; --n) {
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
  }
  std::string stream = in.ConsumeRemainingBytesAsString();
  if (stream.size() > ipc::kMaxCommandBytes) return 0;

  ipc::JsonStreamSplitter whole;
  QN_FUZZ_CHECK(whole.Feed(stream), "a stream below the limit is refused");
  std::vector<std::string> expected = drain(whole);

  ipc::JsonStreamSplitter pieces;
  std::vector<std::string> got;
  std::string_view rest = stream;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    std::size_t n = cuts.empty() ? rest.size() : std::min(rest.size(), cuts[i % cuts.size()]);
    QN_FUZZ_CHECK(pieces.Feed(rest.substr(0, n)), "a piece below the limit is refused");
    rest.remove_prefix(n);
    for (auto& v : drain(pieces)) got.push_back(std::move(v));
  }
  // Refused text may come out in several parts when it arrives in several; values may not.
  std::vector<std::string> gotValues, expectedValues;
  for (auto& v : got) {
    if (v.starts_with('{')) gotValues.push_back(v);
  }
  for (auto& v : expected) {
    if (v.starts_with('{')) expectedValues.push_back(v);
  }
  QN_FUZZ_CHECK(gotValues == expectedValues, "the cut of the stream changed the values read");

  for (const auto& value : expectedValues) {
    ipc::CommandMessage message;
    if (!json::Unmarshal(value, message).ok()) continue;
    fuzz::CheckWrittenBack(message);
    auto [email, domain] = ipc::SplitUserParam(message.Param);
    QN_FUZZ_CHECK(email.find(';') == std::string::npos, "an e-mail address kept the separator");
  }
  return 0;
}
