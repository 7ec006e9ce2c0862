// One stand-in host for the tunnel tests: a tunnel manager on the real path (configuration
// file, service manager, qnTunnelService, wireguard-go), driven by lines on standard input:
//   pubkey | manage <ClientConfig JSON> | endpoint <peer> <ip> <port> <priority> | shutdown
// Each command is answered by one line: "ok [value]" or "error <text>".
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/client/statistics/statistics.h"
#include "internal/client/wireguard/client_manager.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/json/codec.h"
#include "tests/support/stderr_logger.h"

using namespace qn;

int main(int argc, char** argv) {
  qn::testing::StderrLogger logger;
  std::string self = argc > 0 ? argv[0] : "tunnel_host";
  auto host = wireguard::NewHostManager(logger, self, statistics::New(platform::NewWireGuardControl()));
  wireguard::Manager& manager = *host;
  auto answer = [](const Status& s, const std::string& value = "") {
    if (s.ok()) {
      std::cout << "ok" << (value.empty() ? "" : " " + value) << std::endl;
    } else {
      std::cout << "error " << s.error().Text() << std::endl;
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "pubkey") {
      answer(Ok(), manager.GetPublicKey());
    } else if (cmd == "manage") {
      std::string text;
      std::getline(in, text);
      models::ClientConfig config;
      if (auto s = json::Unmarshal(text, config); !s.ok()) {
        answer(s);
        continue;
      }
      answer(manager.Manage(config));
    } else if (cmd == "endpoint") {
      std::string peer, ipText;
      unsigned port = 0, priority = 0;
      in >> peer >> ipText >> port >> priority;
      auto id = Uuid::Parse(peer);
      auto addr = ip::Addr::Parse(ipText);
      if (!id || !addr) {
        answer(Error("bad endpoint command"));
        continue;
      }
      answer(manager.UpdatePeerAddress(*id, *addr, static_cast<std::uint16_t>(port),
                                       static_cast<std::uint8_t>(priority)));
    } else if (cmd == "shutdown") {
      manager.Shutdown();
      answer(Ok());
    } else {
      answer(Error("unknown command " + cmd));
    }
  }
  return 0;
}
