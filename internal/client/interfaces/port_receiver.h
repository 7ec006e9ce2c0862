// A receiver of the ports the broker client opens.
#pragma once

#include <cstdint>

namespace qn::interfaces {

class PortReceiver {
 public:
  virtual ~PortReceiver() = default;
  // A UDP port opened for the broker.
  virtual void AnnounceBrokerPort(std::uint16_t port) = 0;
  // The port of the peer ping server.
  virtual void AnnouncePingPort(std::uint16_t port) = 0;
};

}  // namespace qn::interfaces
