/*
 * Implements the IPv4 route calls on the main routing table through rtnetlink. Interfaces are
 * named by the LUIDs that ip_helper_linux.cpp builds. indexOf pulls the index out of a LUID and
 * luidsByIndex maps kernel indexes back to LUIDs, so a LUID is accepted only while the interface
 * at its index still has that LUID. Each call opens a fresh Netlink socket and sends one request,
 * reading until the acknowledgement or end of dump. changeRoute serves both create and delete, and
 * adapter rows come from the interface table plus /proc.
 */
#include "internal/platform/ip_routes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/platform/ip_helper.h"

namespace qn::platform {
namespace {

// Reverses the LUID construction in readRow, so 0x0018000001000000 gives index 1.
std::uint32_t indexOf(std::uint64_t luid) { return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF); }

// Interface index to LUID, from the interface table.
Result<std::map<std::uint32_t, std::uint64_t>> luidsByIndex() {
  auto table = GetInterfaceTable();
  if (!table) return table.error();
  std::map<std::uint32_t, std::uint64_t> out;
  for (const auto& row : *table) out[row.Index] = row.Luid;
  return out;
}

ErrorKind kindOf(int err) {
  switch (err) {
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case ESRCH:
    case ENODEV:
    case ENOENT:
      return ErrorKind::kNotFound;
    case EPERM:
    case EACCES:
      return ErrorKind::kPermission;
    case EINVAL:
    case ENETUNREACH:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kIo;
  }
}

class Netlink {
 public:
  // The bind leaves nl_pid 0 so the kernel picks the port. On any failure fd_ is -1 and ok() is
  // false.
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one request and hands every answer message to each(); ends at the acknowledgement
  // or the end of a dump. The kernel's error is returned as its error number.
  template <class Each>
  int Exchange(nlmsghdr* request, Each each) {
    // A fresh sequence number per request lets replies carrying any other number be skipped below.
    request->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return errno;
    }
    // A dump can span many datagrams, so recv repeats until NLMSG_DONE or an error message ends
    // the exchange.
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // NLMSG_OK and NLMSG_NEXT, without their mix of signed and unsigned lengths.
      std::size_t left = static_cast<std::size_t>(n);
      char* at = buf;
      while (left >= sizeof(nlmsghdr)) {
        auto* h = reinterpret_cast<nlmsghdr*>(at);
        // A length shorter than a header or past the received data stops the walk of this
        // datagram, and the loop goes on to the next recv.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
        std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
        left -= step;
        at += step;
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
          // The kernel sends a negated errno. A successful change is acknowledged with an
          // NLMSG_ERROR whose error is 0, so success also returns 0 here.
          return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        each(h);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// The four 4-byte attributes that changeRoute may add take RTA_LENGTH(4) = 8 bytes each, 32 of the
// 128 bytes.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[128];
};

// Writes the attribute at the aligned end of the message and grows nlmsg_len to cover it. The
// caller must keep the total within attributes.
void addAttribute(RouteRequest& req, std::uint16_t type, const void* data, std::size_t len) {
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.header.nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  req.header.nlmsg_len = NLMSG_ALIGN(req.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

Status changeRoute(const IpForwardRow& r, bool add) {
  std::string what = fmt::format("{} route {} via {} metric {}", add ? "add" : "delete", r.destination.String(),
                                 r.nextHop.String(), r.metric);
  // An IPv4-mapped IPv6 address counts as IPv4 after Unmap. A next hop that is not valid is
  // allowed and means the route is on the link.
  if (!r.destination.addr.Unmap().Is4() || (r.nextHop.IsValid() && !r.nextHop.Unmap().Is4())) {
    return Error(what + ": not an IPv4 route", ErrorKind::kInvalidArgument);
  }
  auto luids = luidsByIndex();
  if (!luids) return luids.error().Wrap(what);
  std::uint32_t index = indexOf(r.interfaceLuid);
  // Rejects a LUID whose index is unused or whose index now holds an interface with a different
  // LUID. That case returns kNotFound before any netlink call.
  if (auto it = luids->find(index); it == luids->end() || it->second != r.interfaceLuid) {
    return Error(fmt::format("{}: no interface has the LUID {}", what, r.interfaceLuid), ErrorKind::kNotFound);
  }
  Netlink nl;
  if (!nl.ok()) return Error::FromErrno(what + ": netlink", errno);

  RouteRequest req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // Without NLM_F_EXCL or NLM_F_APPEND a new route goes in front of its equals.
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE : 0);
  req.route.rtm_family = AF_INET;
  req.route.rtm_dst_len = static_cast<unsigned char>(r.destination.bits);
  req.route.rtm_table = RT_TABLE_MAIN;
  bool onLink = !r.nextHop.IsValid() || r.nextHop.Unmap().IsUnspecified();
  req.route.rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
  req.route.rtm_scope = add ? (onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE) : RT_SCOPE_NOWHERE;
  req.route.rtm_type = RTN_UNICAST;
  // A default route, with 0 bits, is sent without RTA_DST.
  if (r.destination.bits > 0) {
    auto dst = r.destination.addr.Unmap().As4();
    addAttribute(req, RTA_DST, dst.data(), 4);
  }
  if (!onLink) {
    auto gw = r.nextHop.Unmap().As4();
    addAttribute(req, RTA_GATEWAY, gw.data(), 4);
  }
  int oif = static_cast<int>(index);
  addAttribute(req, RTA_OIF, &oif, sizeof oif);
  // The metric goes out as RTA_PRIORITY. Adding a route whose priority and gateway equal an
  // existing one gets EEXIST, which becomes kAlreadyExists.
  std::uint32_t priority = r.metric;
  addAttribute(req, RTA_PRIORITY, &priority, sizeof priority);
  // Only the acknowledgement is expected, so the callback ignores everything.
  int err = nl.Exchange(&req.header, [](nlmsghdr*) {});
  if (err != 0) return Error::FromErrno(what, err, kindOf(err)).WithSysError(err);
  return Ok();
}

// A payload shorter than four bytes leaves 0.0.0.0.
ip::Addr v4At(const rtattr* a) {
  std::array<std::uint8_t, 4> b{};
  if (RTA_PAYLOAD(a) >= 4) std::memcpy(b.data(), RTA_DATA(a), 4);
  return ip::Addr::V4(b);
}

}  // namespace

// Dumps all IPv4 routes and keeps the unicast routes of the main table. The LUID map is read first
// so each route can be tagged with its interface.
Result<std::vector<IpForwardRow>> GetIpForwardTable4() {
  auto luids = luidsByIndex();
  if (!luids) return luids.error();
  Netlink nl;
  if (!nl.ok()) return Error::FromErrno("netlink", errno);
  RouteRequest req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.route.rtm_family = AF_INET;
  std::vector<IpForwardRow> rows;
  int err = nl.Exchange(&req.header, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rt = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits; RTA_TABLE, when present, replaces it with the full table id.
    std::uint32_t table = rt->rtm_table;
    IpForwardRow row;
    row.destination = ip::Prefix{ip::Addr::V4(0, 0, 0, 0), rt->rtm_dst_len};
    row.nextHop = ip::Addr::V4(0, 0, 0, 0);
    std::uint32_t oif = 0;
    std::vector<std::pair<std::uint32_t, ip::Addr>> hops;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_TABLE:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
          break;
        case RTA_DST:
          row.destination.addr = v4At(a);
          break;
        case RTA_GATEWAY:
          row.nextHop = v4At(a);
          break;
        case RTA_OIF:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
          break;
        case RTA_PRIORITY:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&row.metric, RTA_DATA(a), 4);
          break;
        // Each nexthop carries its own interface index and may carry a gateway attribute. The walk
        // stops at a nexthop that is too short or runs past the payload.
        case RTA_MULTIPATH: {
          auto* nh = reinterpret_cast<rtnexthop*>(RTA_DATA(a));
          int left = static_cast<int>(RTA_PAYLOAD(a));
          while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
                 nh->rtnh_len <= left) {
            ip::Addr gw = ip::Addr::V4(0, 0, 0, 0);
            int alen = nh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
            for (auto* na = RTNH_DATA(nh); RTA_OK(na, alen); na = RTA_NEXT(na, alen)) {
              if (na->rta_type == RTA_GATEWAY) gw = v4At(na);
            }
            hops.emplace_back(static_cast<std::uint32_t>(nh->rtnh_ifindex), gw);
            left -= RTNH_ALIGN(nh->rtnh_len);
            nh = RTNH_NEXT(nh);
          }
          break;
        }
        default:
          break;
      }
    }
    // The table is checked only after all attributes are read, because RTA_TABLE can change it.
    if (table != RT_TABLE_MAIN) return;
    // A single-path route becomes one hop from RTA_OIF and RTA_GATEWAY. A multipath route gives
    // one row per nexthop with the same destination and metric, so nexthops on indexes 3 and 4
    // give two rows.
    if (hops.empty()) hops.emplace_back(oif, row.nextHop);
    for (const auto& [index, gw] : hops) {
      auto it = luids->find(index);
      // Hops on an interface missing from the table read before the dump are dropped.
      if (it == luids->end()) continue;
      row.interfaceLuid = it->second;
      row.nextHop = gw;
      rows.push_back(row);
    }
  });
  if (err != 0) return Error::FromErrno("route table", err, kindOf(err)).WithSysError(err);
  return rows;
}

Status CreateIpForwardEntry4(const IpForwardRow& route) { return changeRoute(route, true); }

Status DeleteIpForwardEntry4(const IpForwardRow& route) { return changeRoute(route, false); }

// Builds one adapter row per interface-table row; ipv4Metric stays 0.
Result<std::vector<IpAdapterRow>> GetAdapters4() {
  auto table = GetInterfaceTable();
  if (!table) return table.error();
  std::vector<IpAdapterRow> out;
  for (const auto& row : *table) {
    IpAdapterRow a;
    a.luid = row.Luid;
    a.ifType = row.Type;
    a.operStatus = row.OperUp ? kIfOperStatusUp : 2;
    std::error_code ec;
    // The folder exists for every interface on which IPv4 is not turned off.
    if (std::filesystem::exists("/proc/sys/net/ipv4/conf/" + row.Alias, ec)) a.flags |= kAdapterFlagIpv4Enabled;
    out.push_back(a);
  }
  return out;
}

}  // namespace qn::platform
