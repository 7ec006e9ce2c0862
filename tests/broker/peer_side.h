// What the tests of two peer_host devices in namespaces share: each side's addresses and
// identity, the configuration one side gets for the other, and the endpoints its device
// reports.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/models/config.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::testing {

inline std::filesystem::path TestBinFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

struct PeerSide {
  const char* stem;
  const char* lanAddress;  // on its link to the router
  const char* router;      // the router's end of that link
  const char* tunnel;
  Uuid id = Uuid::New();
  std::unique_ptr<HostProcess> host;
  std::string publicKey;
};

inline models::ClientConfig PeerConfigFor(const PeerSide& self, const PeerSide& other) {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = self.tunnel;
  c.Netmask = 24;
  c.MTU = 1380;
  c.ListenPort = 51820;
  models::PeerConfig p;
  p.Id = other.id;
  p.PubKey = other.publicKey;
  p.Hostname = other.stem;
  p.AllowedIps = other.tunnel;
  c.Peers.emplace_back(p);
  return c;
}

// The endpoint column of the dump's peer lines, by public key.
inline std::map<std::string, std::string> DumpEndpoints(const std::string& dump) {
  std::map<std::string, std::string> out;
  std::istringstream lines(dump);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() >= 3) out[f[0]] = f[2];
  }
  return out;
}

}  // namespace qn::testing
