#include "internal/platform/icmp.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

// An echo request to the loopback address: the raw socket reads our request and the kernel's
// reply, without their IP headers.
TEST(IcmpTest, RawSocketReadsEveryIcmpMessageWithoutItsHeader) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  auto s = ListenIcmp(ip::Addr::V4(127, 0, 0, 1));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Type 8, code 0, checksum, identifier 0x4242, sequence 7.
  std::uint8_t request[8] = {8, 0, 0, 0, 0x42, 0x42, 0, 7};
  std::uint32_t sum = (8 << 8) + 0x4242 + 7;
  request[2] = static_cast<std::uint8_t>(~sum >> 8);
  request[3] = static_cast<std::uint8_t>(~sum);
  ASSERT_TRUE((*s)->WriteTo(request, ip::Addr::V4(127, 0, 0, 1)).ok());
  bool sawRequest = false, sawReply = false;
  std::uint8_t buf[1500];
  while (!(sawRequest && sawReply)) {
    auto p = (*s)->ReadFrom(buf);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    if (p->size != 8 || buf[4] != 0x42 || buf[5] != 0x42 || buf[7] != 7) continue;
    EXPECT_EQ(p->from, ip::Addr::V4(127, 0, 0, 1));
    sawRequest |= buf[0] == 8;
    sawReply |= buf[0] == 0;
  }
  EXPECT_FALSE((*s)->WriteTo(request, *ip::Addr::Parse("::1")).ok());
}

TEST(IcmpTest, CloseEndsAWaitingRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  auto s = ListenIcmp(ip::Addr::V4(127, 0, 0, 1));
  ASSERT_TRUE(s.ok());
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buf[64];
    // Anything but a closed error means a message came by: read again.
    while (true) {
      auto p = (*s)->ReadFrom(buf);
      if (!p) return p.error();
    }
  });
  (*s)->Close();
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(read.get().HasKind(ErrorKind::kClosed));
}

}  // namespace
}  // namespace qn::platform
