// The bind failure's text is the system's own.
#include "internal/platform/udp_socket.h"

#include <string>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

TEST(UdpSocket, PortTakenIsABindFailure) {
  auto socket = ListenUDP(IpFamily::kV4, ip::Addr(), 0);
  ASSERT_TRUE(socket.ok());
  std::uint16_t port = (*socket)->LocalAddr().port;
  auto again = ListenUDP(IpFamily::kV4, ip::Addr(), port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "listen udp4 0.0.0.0:" + std::to_string(port) + ": bind: Address already in use");
}

}  // namespace
}  // namespace qn::platform
