// Datagrams on the UDP relay channel, of any size the socket reports (larger than the bytes
// when the buffer took only the head): each is judged by its size and header alone, and a
// datagram handed on to WireGuard is exactly the one in the frame.
#include "fuzz/fuzz_check.h"
#include "internal/relayprotocol/relayprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  namespace rp = relayprotocol;
  using K = rp::ChannelDatagram::Kind;
  FuzzedDataProvider in(data, size);
  std::size_t extra = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 100) : 0;
  std::vector<std::uint8_t> datagram = in.ConsumeRemainingBytes<std::uint8_t>();
  std::size_t reported = datagram.size() + extra;
  auto d = rp::ParseChannelDatagram(datagram, reported);
  if (datagram.size() < rp::kHeaderSize) {
    QN_FUZZ_CHECK(d.kind == K::kTooShort, "a datagram whose buffer holds less than a header is taken");
    return 0;
  }
  std::size_t length = static_cast<std::size_t>(datagram[1]) << 8 | datagram[2];
  if (reported != length + rp::kHeaderSize || extra > 0) {
    QN_FUZZ_CHECK(d.kind == K::kLengthMismatch, "a datagram whose size is not its header's is taken");
    QN_FUZZ_CHECK(d.headerLength == length, "the mismatch names another length");
    return 0;
  }
  switch (datagram[0]) {
    case rp::kRelayData:
      if (length < rp::kIdSize) {
        QN_FUZZ_CHECK(d.kind == K::kIgnored, "a data frame without an id is taken");
        break;
      }
      QN_FUZZ_CHECK(d.kind == K::kData, "a data frame is not data");
      QN_FUZZ_CHECK(d.id == (datagram[3] << 8 | datagram[4]), "data with another id");
      QN_FUZZ_CHECK(d.datagram.data() == datagram.data() + 5 && d.datagram.size() == length - 2,
                    "data other than the frame's datagram");
      break;
    case rp::kRelayPongReply:
      QN_FUZZ_CHECK(d.kind == K::kPong, "a pong is not a pong");
      break;
    default:
      QN_FUZZ_CHECK(d.kind == K::kIgnored, "a frame of another type is taken");
  }
  return 0;
}
