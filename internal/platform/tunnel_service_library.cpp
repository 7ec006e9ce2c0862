// The platform-neutral part of the tunnel-service library: the configuration text, the presets
// and the service that serves one tunnel.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/service_dispatcher.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/types/base64.h"

namespace qn::platform {
namespace {

// Narrows the view past leading and trailing whitespace; the unsigned char cast keeps isspace from
// receiving negative values for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lowers each byte with std::tolower so section and key names match in any letter case.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Guards rootFolder and fixedAdapterIds, which the four setter and getter functions below read and
// write from any thread.
std::mutex settingsMu;
std::string rootFolder;
bool fixedAdapterIds = false;

Error bad(int line, std::string_view what) {
  return Error(fmt::format("tunnel configuration line {}: {}", line, what), ErrorKind::kDecode);
}

}  // namespace

// Parses line by line. Text after '#' is dropped and one [Interface] section is required. Keys
// match in any case. A repeated PrivateKey, ListenPort or MTU overwrites the earlier value, while
// each Address line appends. The result needs both the section and a PrivateKey.
Result<TunnelInterfaceConfig> ParseTunnelConfig(std::string_view text) {
  TunnelInterfaceConfig cfg;
  bool inInterface = false, sawInterface = false, sawKey = false;
  int lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed, and a final '\n' ends the loop without
    // counting an extra empty line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank and comment lines are counted too, so error numbers match the file's own lines.
    ++lineNo;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // The header is compared after lowering, so "[INTERFACE]" passes, but spaces inside the
      // brackets such as "[ Interface ]" are refused.
      std::string section = lowerAscii(line);
      if (section != "[interface]") return bad(lineNo, "only an [Interface] section is supported");
      if (sawInterface) return bad(lineNo, "a second [Interface] section");
      inInterface = sawInterface = true;
      continue;
    }
    // A setting before any section header is refused.
    if (!inInterface) return bad(lineNo, "a setting outside a section");
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad(lineNo, "a line without '='");
    // Only the key is lowered; the value keeps its case, which base64 needs.
    std::string key = lowerAscii(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "privatekey") {
      auto bytes = Base64Decode(value);
      // The value is a secret: the error names the setting only.
      if (!bytes || bytes->size() != 32) return bad(lineNo, "PrivateKey is not a 32-byte base64 key");
      std::copy(bytes->begin(), bytes->end(), cfg.privateKey.begin());
      sawKey = true;
    } else if (key == "listenport") {
      unsigned port = 0;
      // from_chars into an unsigned rejects a sign or leading space, and the end check rejects
      // trailing text such as "51820x"; 0 is accepted.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || p != value.data() + value.size() || port > 65535) {
        return bad(lineNo, "ListenPort is not a port number");
      }
      cfg.listenPort = static_cast<std::uint16_t>(port);
    } else if (key == "mtu") {
      int mtu = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), mtu);
      // Accepts 0 through 65535; from_chars into an int lets "-5" through to the explicit negative
      // check.
      if (ec != std::errc() || p != value.data() + value.size() || mtu < 0 || mtu > 65535) {
        return bad(lineNo, "MTU is not a number");
      }
      cfg.mtu = mtu;
    } else if (key == "address") {
      while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view one = trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto prefix = ip::Prefix::Parse(one);
        if (!prefix) {
          auto addr = ip::Addr::Parse(one);
          if (!addr) return bad(lineNo, fmt::format("Address {} is not an address", one));
          prefix = ip::Prefix{*addr, addr->BitLen()};
        }
        cfg.addresses.push_back(*prefix);
      }
    } else {
      // The key is no secret, so it is named in the error.
      return bad(lineNo, fmt::format("unsupported setting {}", key));
    }
  }
  if (!sawInterface) return Error("tunnel configuration: no [Interface] section", ErrorKind::kDecode);
  if (!sawKey) return Error("tunnel configuration: no PrivateKey", ErrorKind::kDecode);
  return cfg;
}

// Sets the folder that start() uses for the tunnel's log file; an empty string means no log file
// option is set.
void SetTunnelLibraryRootFolder(std::string folder) {
  std::lock_guard lock(settingsMu);
  rootFolder = std::move(folder);
}

void SetTunnelFixedAdapterIdentifiers(bool on) {
  std::lock_guard lock(settingsMu);
  fixedAdapterIds = on;
}

std::string TunnelLibraryRootFolder() {
  std::lock_guard lock(settingsMu);
  // Returns a copy taken under the lock.
  return rootFolder;
}

bool TunnelFixedAdapterIdentifiers() {
  std::lock_guard lock(settingsMu);
  return fixedAdapterIds;
}

// Takes the base name after the last '/' or '\', which must end in ".conf" (case-sensitive); the
// remaining stem must be 1 to 32 letters, digits or any of _=+.-. For example "C:\cfg\office.conf"
// gives "office", while ".conf" leaves an empty stem and is refused.
Result<std::string> TunnelNameFromConfigPath(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!base.ends_with(".conf")) {
    return Error(fmt::format("tunnel configuration {} does not end in .conf", path),
                 ErrorKind::kInvalidArgument);
  }
  // Drops the five characters of ".conf".
  base.remove_suffix(5);
  bool valid = !base.empty() && base.size() <= 32 &&
               std::all_of(base.begin(), base.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '=' ||
                        c == '+' || c == '.' || c == '-';
               });
  if (!valid) return Error(fmt::format("invalid tunnel name: {}", base), ErrorKind::kInvalidArgument);
  return std::string(base);
}

namespace {

// Serves one tunnel: Running once the device is up, until a stop request or the device's end.
class TunnelHandler : public ServiceHandler {
 public:
  TunnelHandler(std::string name, std::string configPath)
      : name_(std::move(name)), configPath_(std::move(configPath)) {}

  // Reports StartPending with a 10 s hint, starts the tunnel, then Running with stop and shutdown
  // accepted. Each exit returns its own pair: {true, 1} when start fails, {false, 0} after a stop
  // or shutdown request, {true, 2} when the device ends by itself.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>&, Queue<ChangeRequest>& requests,
                                         Queue<StatusReport>& changes) override {
    // The status sends use this scope, with no timeout set here.
    Scope forever;
    (void)changes.Send(forever, StatusReport{.state = ServiceState::kStartPending, .waitHintMs = 10000});
    auto tunnel = start();
    if (!tunnel.ok()) {
      std::fprintf(stderr, "tunnel %s: %s\n", name_.c_str(), tunnel.error().Text().c_str());
      return {true, 1};
    }
    StatusReport running{.state = ServiceState::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
    (void)changes.Send(forever, running);
    while ((*tunnel)->Alive()) {
      // Wakes now and then to notice a device that ended by itself.
      auto request = requests.Receive(forever.WithTimeout(std::chrono::seconds(1)));
      if (!request) continue;
      if (request->control == ServiceControl::kStop || request->control == ServiceControl::kShutdown) {
        (void)changes.Send(forever, StatusReport{.state = ServiceState::kStopPending, .waitHintMs = 5000});
        (*tunnel)->Stop();
        return {false, 0};
      }
      (void)changes.Send(forever, running);
    }
    std::fprintf(stderr, "tunnel %s: the device ended\n", name_.c_str());
    return {true, 2};
  }

 private:
  // Reads the whole configuration file, parses it, and puts log.bin under the library root folder
  // when one is set.
  Result<std::unique_ptr<RunningTunnel>> start() {
    std::ifstream in(configPath_, std::ios::binary);
    // Any failure to open is reported as kNotFound, with the errno text.
    if (!in) return Error(fmt::format("open {}: {}", configPath_, std::strerror(errno)), ErrorKind::kNotFound);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cfg = ParseTunnelConfig(text);
    if (!cfg.ok()) return cfg.error();
    TunnelStartOptions options;
    if (auto root = TunnelLibraryRootFolder(); !root.empty()) options.logFile = root + "/log.bin";
    return StartTunnel(name_, *cfg, options);
  }

  std::string name_;
  std::string configPath_;
};

}  // namespace

// The name is checked from the path before anything runs, so a bad path fails without registering
// with the service dispatcher; the service runs as "WireGuardTunnel$" followed by the name.
Status RunTunnelService(const std::string& configPath) {
  auto name = TunnelNameFromConfigPath(configPath);
  if (!name.ok()) return name.error();
  TunnelHandler handler(*name, configPath);
  return RunService("WireGuardTunnel$" + *name, handler);
}

}  // namespace qn::platform
