// The head of the broker's HTTP/1.1 answer, cut into the pieces that reads return. A head
// that is accepted has a three-digit status and was read within its bound, up to its empty
// line and not one byte beyond it.
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/brokerprotocol/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  namespace bp = brokerprotocol;
  fuzz::CutStream cut(data, size, 64);
  fuzz::PieceReader pieces(cut);
  bp::BufferedReader reader([&](const Scope&, std::span<std::uint8_t> out) -> Result<std::size_t> {
    if (std::size_t n = pieces.Read(out)) return n;
    return Error("EOF", ErrorKind::kClosed);
  });
  // A small bound reaches the size checks with short inputs too.
  const std::size_t bound = size % 2 == 0 ? bp::kMaxResponseHead : 64;
  auto head = bp::ReadResponseHead(Scope(), reader, bound);
  if (!head.ok()) return 0;
  QN_FUZZ_CHECK(head->status >= 100 && head->status <= 999, "a status that is not three digits");
  std::size_t used = pieces.Taken() - reader.Buffered();
  QN_FUZZ_CHECK(used <= bound, "a head larger than its bound was accepted");
  std::string_view text(cut.stream.data(), used);
  QN_FUZZ_CHECK(text.ends_with("\n\n") || text.ends_with("\n\r\n"), "the head did not end at its empty line");
  for (const auto& [name, value] : head->headers) {
    QN_FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos, "a header name with a colon");
    QN_FUZZ_CHECK(value.find('\n') == std::string::npos, "a header value across lines");
  }
  return 0;
}
