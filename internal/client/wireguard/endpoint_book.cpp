/*
 * Keeps, per peer, the candidate endpoints ordered from highest priority down; AddressMap holds
 * one AddressList for each peer and drops a peer whose list becomes empty. Endpoints compare with
 * IPv4-in-IPv6 addresses unmapped, so both forms of one IPv4 address count as the same entry.
 */
#include "internal/client/wireguard/endpoint_book.h"

#include <algorithm>

#include <fmt/format.h>

namespace qn::wireguard {

std::string Endpoint::String() const {
  ip::Addr a = ip.Unmap();
  if (a.Is6()) return fmt::format("[{}]:{}", a.String(), port);
  return fmt::format("{}:{}", a.String(), port);
}

bool Endpoint::Same(const ip::Addr& otherIp, std::uint16_t otherPort) const {
  return ip.Unmap() == otherIp.Unmap() && port == otherPort;
}

std::string EndpointText(const std::optional<Endpoint>& e) { return e ? e->String() : "<nil>"; }

void AddressList::Add(const ip::Addr& ip, std::uint16_t port, std::uint8_t priority) {
  // Example: [(A,3),(B,1)] with Add(B,3) matches A by priority; A becomes (B,3) and the later
  // (B,1) is removed, leaving [(B,3)].
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Address& a) {
    return a.priority == priority || a.AsEndpoint().Same(ip, port);
  });
  if (it == entries_.end()) {
    entries_.push_back(Address{ip, port, priority});
  } else {
    *it = Address{ip, port, priority};
    // The overwritten entry may have been another endpoint of the same priority while this
    // endpoint sits further down under its old priority: one endpoint is listed once.
    auto later = std::remove_if(it + 1, entries_.end(),
                                [&](const Address& a) { return a.AsEndpoint().Same(ip, port); });
    entries_.erase(later, entries_.end());
  }
  // The sort is stable, so equal priorities keep their order: [(A,3),(B,1)] with Add(A,1) gives
  // [(A,1),(B,1)], with A still first.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Address& a, const Address& b) { return a.priority > b.priority; });
}

bool AddressList::Del(const ip::Addr& ip, std::uint16_t port) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Address& a) { return a.AsEndpoint().Same(ip, port); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<Endpoint> AddressList::Best() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().AsEndpoint();
}

void AddressMap::Add(const Uuid& peer, const ip::Addr& ip, std::uint16_t port, std::uint8_t priority) {
  peers_[peer].Add(ip, port, priority);
}

bool AddressMap::Del(const Uuid& peer, const ip::Addr& ip, std::uint16_t port) {
  auto it = peers_.find(peer);
  // A peer that is unknown and an endpoint that is missing both give false without changing the
  // book.
  if (it == peers_.end() || !it->second.Del(ip, port)) return false;
  if (it->second.Empty()) peers_.erase(it);
  return true;
}

std::optional<Endpoint> AddressMap::Best(const Uuid& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.Best();
}

std::optional<AddressList> AddressMap::Get(const Uuid& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  // Returns a copy, so changes to it reach the book only through Put.
  return it->second;
}

void AddressMap::Put(const Uuid& peer, std::optional<AddressList> list) {
  // nullopt and an empty list both remove the peer, so the book never holds an empty list.
  if (!list || list->Empty()) {
    peers_.erase(peer);
  } else {
    peers_[peer] = std::move(*list);
  }
}

}  // namespace qn::wireguard
