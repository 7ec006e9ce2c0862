// The endpoint book: per peer, the candidate endpoints ordered by priority, best first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/types/uuid.h"

namespace qn::wireguard {

// A UDP endpoint.
struct Endpoint {
  ip::Addr ip;
  std::uint16_t port = 0;
  // "1.2.3.4:5", "[fd00::1]:5"; IPv4 in 16-byte form is written as IPv4.
  std::string String() const;
  // The address alone, IPv4 as dotted decimal.
  std::string IpText() const { return ip.Unmap().String(); }
  // IPv4 equals its IPv4-in-IPv6 form.
  bool Same(const ip::Addr& otherIp, std::uint16_t otherPort) const;
  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.Same(b.ip, b.port); }
};

// "<nil>" for none.
std::string EndpointText(const std::optional<Endpoint>& e);

struct Address {
  ip::Addr ip;
  std::uint16_t port = 0;
  std::uint8_t priority = 0;
  Endpoint AsEndpoint() const { return {ip, port}; }
};

// The candidates of one peer, highest priority first; equal priorities keep their order.
class AddressList {
 public:
  // The first entry with the same endpoint or the same priority is overwritten and any other
  // entry of that endpoint dropped, else the candidate is appended; then the list is
  // re-sorted. So a new direct address replaces the old one, and no endpoint is listed twice.
  void Add(const ip::Addr& ip, std::uint16_t port, std::uint8_t priority);
  // Removes the first entry with that endpoint, whatever its priority.
  bool Del(const ip::Addr& ip, std::uint16_t port);
  std::optional<Endpoint> Best() const;
  bool Empty() const { return entries_.empty(); }
  const std::vector<Address>& Entries() const { return entries_; }

 private:
  std::vector<Address> entries_;
};

class AddressMap {
 public:
  void Add(const Uuid& peer, const ip::Addr& ip, std::uint16_t port, std::uint8_t priority);
  // False when the peer or the endpoint is not in the book. A peer whose last candidate
  // goes leaves the book.
  bool Del(const Uuid& peer, const ip::Addr& ip, std::uint16_t port);
  std::optional<Endpoint> Best(const Uuid& peer) const;
  // The peer's list as it is now (nullopt: not in the book), and putting one back.
  std::optional<AddressList> Get(const Uuid& peer) const;
  void Put(const Uuid& peer, std::optional<AddressList> list);
  const std::map<Uuid, AddressList>& Peers() const { return peers_; }

 private:
  std::map<Uuid, AddressList> peers_;
};

}  // namespace qn::wireguard
