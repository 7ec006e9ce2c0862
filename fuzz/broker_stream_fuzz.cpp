// The broker's frame stream as the connection's reader sees it, cut into the pieces that
// reads return. Every frame read has the length its header says, within the broker's limit,
// and writes back to exactly the bytes it was read from; the payload fields of the messages
// the dispatcher knows decode without reading past the payload.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/brokerprotocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  namespace bp = brokerprotocol;
  fuzz::CutStream cut(data, size, 64);
  fuzz::PieceReader pieces(cut);
  bp::BufferedReader reader(
      [&](const Scope&, std::span<std::uint8_t> out) -> Result<std::size_t> {
        if (std::size_t n = pieces.Read(out)) return n;
        return Error("EOF", ErrorKind::kClosed);
      },
      50);
  std::string written;
  bp::BufferedWriter writer([&](const Scope&, std::span<const std::uint8_t> d) {
    written.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Ok();
  });
  std::size_t consumed = 0;
  Scope scope;
  for (;;) {
    auto m = bp::ReadFrame(scope, reader, bp::kMaxBrokerPayload);
    if (!m.ok()) break;
    QN_FUZZ_CHECK(m->data.size() == m->header.mLen, "a payload of another length than its header");
    QN_FUZZ_CHECK(m->data.size() <= bp::kMaxBrokerPayload, "a payload above the broker's limit");
    written.clear();
    QN_FUZZ_CHECK(bp::Write(scope, writer, *m).ok(), "a frame read cannot be written");
    std::size_t length = bp::kHeaderSize + m->data.size();
    QN_FUZZ_CHECK(consumed + length <= cut.stream.size(), "a frame from bytes that were not there");
    QN_FUZZ_CHECK(written == cut.stream.substr(consumed, length), "a frame writes back to other bytes");
    consumed += length;
    std::span<const std::uint8_t> p(m->data);
    // The fields at the offsets the handlers read, for payloads of the lengths they accept.
    if (p.size() >= 2) (void)bp::Uint16At(p, p.size() - 2);
    if (p.size() >= 16) {
      (void)bp::IpAt(p, 0).String();
      (void)bp::UuidAt(p, 0).String();
      QN_FUZZ_CHECK(bp::ProbeIdText(bp::ProbeIdAt(p, 0)).size() == 32, "a probe identifier is not 32 digits");
    }
    if (p.size() == 34) (void)bp::IpAt(p, 16).String();
  }
  return 0;
}
