// The command pipe: bytes arrive in pieces of any size, are cut into JSON values and decoded
// into commands. How the bytes were cut must not change what is read.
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
  fuzz::CutStream input(data, size, 64);
  const std::string& stream = input.stream;
  if (stream.size() > ipc::kMaxCommandBytes) return 0;

  ipc::JsonStreamSplitter whole;
  QN_FUZZ_CHECK(whole.Feed(stream), "a stream below the limit is refused");
  std::vector<std::string> expected = drain(whole);

  ipc::JsonStreamSplitter pieces;
  std::vector<std::string> got;
  input.Pieces([&](std::string_view piece) {
    QN_FUZZ_CHECK(pieces.Feed(piece), "a piece below the limit is refused");
    for (auto& v : drain(pieces)) got.push_back(std::move(v));
    return true;
  });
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
