/*
 * Tests the frame writer and reader against exact byte streams: Wire records whatever a
 * BufferedWriter passes to its sink, and FromBytes feeds a BufferedReader from a string in chunks
 * of a chosen size. The write cases check that replies come out byte for byte and are flushed.
 * They also check that a frame that is too long or disagrees with its header is refused whole. The
 * read cases cut streams into frames and check the failure text and how many bytes the reader
 * took.
 */
#include "internal/brokerprotocol/frame.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qn::brokerprotocol {
namespace {

// Builds a byte string from int values so that bytes above 0x7F can be written as plain numbers;
// each value is narrowed to char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The sink appends each span it is given to sent and counts its calls, so a test can tell whether
// anything reached the wire at all.
struct Wire {
  std::string sent;
  int sinkCalls = 0;
  // The returned writer's sink captures this, so the Wire must outlive the writer.
  BufferedWriter Writer(std::size_t size = 4096) {
    return BufferedWriter(
        [this](const Scope&, std::span<const std::uint8_t> d) {
          ++sinkCalls;
          sent.append(reinterpret_cast<const char*>(d.data()), d.size());
          return Ok();
        },
        size);
  }
};

TEST(FrameWrite, RepliesAreFramedByteForByte) {
  std::vector<UdpMessage> two = {{0x1234, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
                                 {51820, {}}};
  // The expected bytes follow from the header layout: port 51820 is 0xCA 0x6C, the custom error's
  // length 13 is the kind byte plus 12 text bytes, and two probes make 2 × 18 = 36 payload bytes.
  struct Case {
    const char* name;
    Message message;
    std::string wire;
  } cases[] = {
      {"ListenUDPOk", NewMessage(kListenUDPOk), bytes({0x81, 0, 0})},
      {"port in use", NewPortInUseErrorMessage(51820), bytes({0xFF, 0, 3, 1, 0xCA, 0x6C})},
      {"custom error", NewCustomErrorMessage("Not received"), bytes({0xFF, 0, 13, 0xFF}) + "Not received"},
      {"error without text", NewCustomErrorMessage(""), bytes({0xFF, 0, 1, 0xFF})},
      {"UDPReceivedOk", NewACKReceivedUDPMessage(), bytes({0x83, 0, 0})},
      {"no probes", NewReceiveOnUdpMessage({}), bytes({0x84, 0, 0})},
      {"two probes", NewReceiveOnUdpMessage(two),
       bytes({0x84, 0, 36, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xCA, 0x6C}) +
           std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    auto writer = wire.Writer();
    ASSERT_TRUE(Write(Scope(), writer, c.message).ok());
    EXPECT_EQ(wire.sent, c.wire);
    EXPECT_EQ(writer.Buffered(), 0u) << "every reply is flushed";
  }
}

// kMaxUdpMessagesPerReply is 65535 / 18 = 3640 entries, which fills 65520 bytes, so the last port
// written is 3639 (0x0E37); one more probe needs 3641 × 18 = 65538 bytes, which the length field
// cannot say.
TEST(FrameWrite, FullUdpMessagesReplyFitsAndOneMoreProbeIsRefusedWhole) {
  std::vector<UdpMessage> probes(kMaxUdpMessagesPerReply);
  for (std::size_t i = 0; i < probes.size(); ++i) probes[i].Port = static_cast<std::uint16_t>(i);
  Wire wire;
  auto writer = wire.Writer();
  ASSERT_TRUE(Write(Scope(), writer, NewReceiveOnUdpMessage(probes)).ok());
  ASSERT_EQ(wire.sent.size(), kHeaderSize + kMaxUdpMessagesPerReply * kUdpMessageEntrySize);
  // Reassembles the big-endian length from the second and third bytes sent.
  EXPECT_EQ(static_cast<std::uint8_t>(wire.sent[1]) << 8 | static_cast<std::uint8_t>(wire.sent[2]), 65520);
  EXPECT_EQ(wire.sent.substr(wire.sent.size() - 18, 2), bytes({0x0E, 0x37}));  // port 3639

  probes.emplace_back();
  Wire refused;
  auto w2 = refused.Writer();
  auto st = Write(Scope(), w2, NewReceiveOnUdpMessage(probes));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "frame payload of 65538 bytes exceeds the limit of 65535");
  // The refusal happens before buffering, so the sink is never called and nothing is left to flush
  // later.
  EXPECT_EQ(refused.sinkCalls, 0);
  EXPECT_EQ(w2.Buffered(), 0u);
}

TEST(FrameWrite, PayloadThatDisagreesWithItsHeaderLeavesNothingBehind) {
  Wire wire;
  auto writer = wire.Writer();
  Message bad = NewMessage(kSendUDPOk, {1, 2, 3});
  // The header claims 5 bytes, but the payload holds only 3.
  bad.header.mLen = 5;
  auto st = Write(Scope(), writer, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write error expected 5 bytes to be written, but wrote only: 3\n");
  // The next frame goes out clean, not behind a stray header.
  ASSERT_TRUE(Write(Scope(), writer, NewMessage(kSendUDPOk)).ok());
  EXPECT_EQ(wire.sent, bytes({0x82, 0, 0}));
}

// The sink always fails; Write passes its error through with the text unchanged.
TEST(FrameWrite, SinkFailureIsReturned) {
  BufferedWriter writer([](const Scope&, std::span<const std::uint8_t>) -> Status {
    return Error("write: broken pipe", ErrorKind::kNetwork);
  });
  auto st = Write(Scope(), writer, NewMessage(kPingSent));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write: broken pipe");
}

TEST(FrameRead, StreamIsCutIntoFramesOrEndsWithTheReadersText) {
  std::string max47 = bytes({7, 0, 47}) + std::string(47, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<int, std::size_t>> frames;  // type, payload length
    std::string failure;
    std::size_t consumed;  // bytes taken from the stream when it failed
  } cases[] = {
      {"two frames back to back", bytes({1, 0, 2, 0xCA, 0x6C, 8, 0, 0}), {{1, 2}, {8, 0}}, "EOF", 8},
      {"47-byte payload", max47, {{7, 47}}, "EOF", 50},
      {"48-byte payload ends the stream unread", bytes({7, 0, 48}) + std::string(48, 'x'), {},
       "Message with unexpected length received", 3},
      {"length far above the limit", bytes({2, 0xFF, 0xFF}), {}, "Message with unexpected length received", 3},
      {"short payload", bytes({5, 0, 16, 1, 2}), {}, "Expected message length: 16, but received 2 bytes, with error: EOF",
       5},
      {"header cut short", bytes({5, 0}), {}, "EOF", 2},
      {"empty stream", "", {}, "EOF", 0},
  };
  // With chunks of 1, every header and payload boundary falls between two source reads; with 4096,
  // the whole stream arrives in one read. The reader's 50-byte buffer is exactly 3 header bytes
  // plus kMaxBrokerPayload.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(chunk));
      auto taken = std::make_shared<std::size_t>(0);
      BufferedReader reader(FromBytes(c.stream, chunk, taken), 50);
      std::vector<std::pair<int, std::size_t>> got;
      std::vector<int> headers;
      // A placeholder that the first failed ReadFrame replaces; the loop only stops on a failure,
      // so every case ends with one.
      Error failure("none");
      for (;;) {
        auto m = ReadFrame(Scope(), reader, kMaxBrokerPayload, [&](const Header& h) { headers.push_back(h.mType); });
        if (!m.ok()) {
          failure = m.error();
          break;
        }
        // Each returned frame's payload matches the length its header gave.
        ASSERT_EQ(m->data.size(), m->header.mLen);
        got.emplace_back(m->header.mType, m->data.size());
      }
      EXPECT_EQ(got, c.frames);
      EXPECT_EQ(failure.Text(), c.failure);
      // A refused length is all the reader takes of an oversized frame.
      if (chunk == 1) {
        EXPECT_EQ(*taken, c.consumed);
      }
    }
  }
}

// Both frames sit in one 16-byte buffer; the first frame's data must survive the second read,
// which shows that the payload is copied out rather than referenced.
TEST(FrameRead, PayloadIsCopiedOutOfTheReadBuffer) {
  BufferedReader reader(FromBytes(bytes({9, 0, 2, 0xAB, 0xCD, 9, 0, 2, 0x01, 0x02}), 4096), 16);
  auto first = ReadFrame(Scope(), reader, kMaxBrokerPayload);
  auto second = ReadFrame(Scope(), reader, kMaxBrokerPayload);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->data, (std::vector<std::uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(second->data, (std::vector<std::uint8_t>{0x01, 0x02}));
}

// 51820 is 0xCA × 256 + 0x6C = 51712 + 108, with the high byte first.
TEST(Uint16, BigEndianBothWays) {
  auto b = Uint16ToByte(51820);
  EXPECT_EQ(b[0], 0xCA);
  EXPECT_EQ(b[1], 0x6C);
  EXPECT_EQ(ByteToUint16(b.data()), 51820);
}

}  // namespace
}  // namespace qn::brokerprotocol
