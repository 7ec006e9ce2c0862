/*
 * Gathers host facts into the client's device report and decides whether the report changed.
 * UpdateInfo drives each tick. It caches the machine identifier and reads the host facts once into
 * hostInfo_. It fills in hardware from two PowerShell WMI queries, lists the local addresses and,
 * on server editions, adds DNS Server role details. It writes into ClientInfo only when something
 * differs. Hardware and DNS results are kept in members between calls, each timed with the
 * injected clock, and posture calls are handed to the posture member.
 */
#include "internal/client/info/info.h"

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal/client/info/machine_id.h"
#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/client/util/net_interfaces.h"
#include "internal/util/debug/log.h"
#include "internal/util/json/codec.h"

namespace qn::info {

namespace {

using namespace std::chrono_literals;

// Wait after a failed hardware query before asking again; UpdateInfo checks it with >=, so a call
// exactly 180 seconds later retries.
constexpr Duration kHardwareRetry = 180s;
// Minimum age of the cached DNS port ranges and zones before they are read again; both are
// compared with >, so a call exactly 60 or 180 seconds later still uses the cache.
constexpr Duration kPortsInterval = 60s;
constexpr Duration kZonesInterval = 180s;

// Shape of the JSON from the DNS settings command; only the excluded port ranges are decoded.
struct DnsServerSetting {
  std::vector<std::string> SocketPoolExcludedPortRanges;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("SocketPoolExcludedPortRanges", &DnsServerSetting::SocketPoolExcludedPortRanges)};
  }
};

// One element of the zones command's JSON array; flags absent from an element stay false.
struct DnsServerZone {
  std::string ZoneName;
  std::string ZoneType;
  bool IsSigned = false;
  bool IsPaused = false;
  bool IsAutoCreated = false;
  static constexpr auto JsonFields() {
    using json::F;
    using Z = DnsServerZone;
    return std::tuple{F("ZoneName", &Z::ZoneName), F("ZoneType", &Z::ZoneType), F("IsSigned", &Z::IsSigned),
                      F("IsPaused", &Z::IsPaused), F("IsAutoCreated", &Z::IsAutoCreated)};
  }
};

// Case-insensitive for ASCII only: adding 32 maps 'A'..'Z' to 'a'..'z', and every other byte is
// compared as it is.
bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Returns s unchanged when the prefix is absent; cutPrefix("Microsoft Windows 11 Pro", "Microsoft
// Windows ") gives "11 Pro".
std::string cutPrefix(const std::string& s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// Keeps the text before the first marker, or all of it when the marker is absent, since find then
// gives npos and substr takes the whole string.
std::string cutFrom(const std::string& s, std::string_view marker) { return s.substr(0, s.find(marker)); }

// Matches both the bare and the "Microsoft"-prefixed server product names.
bool isServerEdition(const std::string& platform) {
  return platform.starts_with("Server") || platform.starts_with("Microsoft Windows Server");
}

}  // namespace

std::string KernelArch(std::uint16_t architecture, std::uint16_t level) {
  switch (architecture) {
    case platform::kProcessorArchitectureAmd64:
      return "x86_64";
    case platform::kProcessorArchitectureArm64:
      return "aarch64";
    case platform::kProcessorArchitectureArm:
      return "arm";
    case platform::kProcessorArchitectureIa64:
      return "ia64";
    case platform::kProcessorArchitectureIntel:
      // Intel levels outside 3..6 are clamped: below 3 gives "i386", above 6 gives "i686", and
      // level 5 gives "i586".
      if (level < 3) return "i386";
      if (level > 6) return "i686";
      return "i" + std::to_string(level) + "86";
    default:
      return "";
  }
}

HostInfo FromHostFacts(const platform::HostFacts& f) {
  HostInfo h;
  h.OS = "windows";
  h.Hostname = f.hostname;
  std::string product = f.productName;
  // The registry still names Windows 11 "Windows 10"; its builds tell them apart.
  if (f.buildNumber >= 22000) {
    // 10 is the length of "Windows 10", so only that text is swapped: "Windows 10 Pro" at build
    // 22631 becomes "Windows 11 Pro".
    if (auto at = product.find("Windows 10"); at != std::string::npos) product.replace(at, 10, "Windows 11");
  }
  // Adds the "Microsoft " prefix that isServerEdition and UpdateInfo's cutPrefix expect, without
  // doubling it when it is already there.
  if (!product.starts_with("Microsoft")) product = "Microsoft " + product;
  if (f.csdVersion) product += " " + *f.csdVersion;
  h.Platform = product;
  // Version and build together: 10, 0, 22631 and 3296 give "10.0.22631.3296 Build 22631.3296";
  // UpdateInfo later cuts the text at " Build ".
  h.PlatformVersion = fmt::format("{}.{}.{}.{} Build {}.{}", f.majorVersion, f.minorVersion, f.buildNumber,
                                  f.updateBuildRevision, f.buildNumber, f.updateBuildRevision);
  h.KernelArch = KernelArch(f.processorArchitecture, f.processorLevel);
  return h;
}

std::string normalizeHardwareInfo(std::string_view value) {
  // Trims the C white-space characters before the placeholder check, so "  To Be Filled By O.E.M.
  // " matches whatever its case and becomes empty.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  for (const char* unset : {"To be filled by O.E.M.", "Not Specified", "Not Applicable", "System Product Name",
                            "System Serial Number", "Default string", "0"}) {
    if (iequalsAscii(value, unset)) return "";
  }
  return std::string(value);
}

std::pair<std::string, std::string> LocalIPs(const std::vector<platform::NetInterface>& interfaces) {
  // The tunnel name is passed as an interface to leave out, which keeps the tunnel's own address
  // out of the report.
  auto usable = clientutil::FromNetInterfaces(interfaces, {interfaces::kTunnelName});
  std::string v4, v6;
  std::set<std::string> seen;
  for (const auto& a : clientutil::InterfacesToAddresses(usable)) {
    ip::Addr addr = a.IP.Unmap();
    std::string text = addr.String();
    if (!seen.insert(text).second) continue;
    (addr.Is4() ? v4 : v6) += text + ";";
  }
  return {v4, v6};
}

// posture_ is declared after deps_ and clock_, so the lambda that builds its Deps reads them
// already initialised. It copies the posture deps and points their registry, PowerShell runner and
// clock at the collector's.
Collector::Collector(interfaces::ClientLogger& logger, CollectorDeps deps)
    : logger_(logger),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : SystemClock()),
      posture_([this] {
        posture::Deps p = deps_.posture;
        p.hive = deps_.hive;
        p.powershell = deps_.powershell;
        p.clock = &clock_;
        return p;
      }()) {}

Status Collector::UpdateInfo(models::ClientInfo& info) {
  // Once per tick; a new lifetime (uptime 0) always refreshes and is always sent.
  if (info.Uptime != 0 && info.Uptime == info.LastUpdated) return Ok();
  // The identifier is cached once read. A failure is only logged and is tried again on the next
  // call, while the nil value is still written into info.
  if (hostId_.IsNil()) {
    if (auto id = MachineID(deps_.hive)) {
      hostId_ = *id;
    } else {
      // Shown as an error status by the client: a restart would read the same registry.
      debug::Logf("{}", id.error().Text());
    }
  }
  // The identifier is known even when the rest cannot be read.
  bool idChanged = info.HostID != hostId_;
  info.HostID = hostId_;
  // On a failed read, the first call of a lifetime returns the error. Later calls mark the tick as
  // handled and report a change only if the identifier changed, leaving the old facts in place.
  auto unread = [&](Error error) -> Status {
    if (info.Uptime == 0) return error;
    info.LastUpdated = info.Uptime;
    info.Updated = idChanged;
    return Ok();
  };
  // Host facts are read once per collector and kept; later changes to host name or product are not
  // picked up.
  if (!hostInfo_) {
    auto facts = deps_.hostFacts();
    if (!facts) {
      logger_.Error("getHostInfo failed: {}", facts.error().Text());
      return unread(facts.error());
    }
    hostInfo_ = FromHostFacts(*facts);
  }
  // queryHardware writes into hostInfo_, so it must run after the facts are set. It runs on each
  // call until one query succeeds; after a failure it waits until kHardwareRetry has passed.
  if (!hardwareRead_ && (!hardwareFailedAt_ || clock_.Now() - *hardwareFailedAt_ >= kHardwareRetry)) queryHardware();

  auto interfaces = deps_.interfaces();
  if (!interfaces) {
    logger_.Error("getLocalIPs() failed : {}", interfaces.error().Text());
    return unread(interfaces.error());
  }
  auto [v4, v6] = LocalIPs(*interfaces);
  const info::HostInfo& h = *hostInfo_;
  // "system:role", or empty when no virtualization system is known.
  std::string virtualization = h.VirtualizationSystem.empty() ? "" : h.VirtualizationSystem + ":" + h.VirtualizationRole;
  std::string platformText = h.Platform;
  std::string version = h.PlatformVersion;
  // Windows text is shortened to what the control plane reads: "Microsoft Windows 11 Pro" gives
  // "11 Pro", and the version loses its " Build ..." suffix.
  if (h.OS == "windows") {
    platformText = cutPrefix(platformText, "Microsoft Windows ");
    version = cutFrom(version, " Build ");
  }

  // Marking the tick before the comparison means an unchanged report clears Updated, except on a
  // new lifetime or a changed identifier.
  info.LastUpdated = info.Uptime;
  info.Updated = info.Uptime == 0 || idChanged;

  bool serverChanged = false;
  // Checks the full product name, before its prefix is cut. A failure here is only logged, and the
  // rest of the report still goes on.
  if (isServerEdition(h.Platform)) {
    if (auto changed = updateWindowsServerInfo(info)) {
      serverChanged = *changed;
    } else {
      logger_.Error("updateOSSpecificInfo failed: {}", changed.error().Text());
    }
  }

  auto& c = info.ConditionRelevantClientInfo;
  // Any single difference, or a changed DNS Server record, rewrites every field and sets Updated.
  if (!serverChanged && info.Hostname.Name == h.Hostname && c.OS == h.OS && c.Platform == platformText &&
      c.PlatformVersion == version && c.Architecture == h.KernelArch && info.V4IPs == v4 && info.V6IPs == v6 &&
      info.Virtualization == virtualization && info.SerialNumber == h.SerialNumber &&
      info.Manufacturer == h.Manufacturer && info.Model == h.Model) {
    return Ok();
  }
  info.Hostname.Name = h.Hostname;
  c.OS = h.OS;
  c.Platform = platformText;
  c.PlatformVersion = version;
  c.Architecture = h.KernelArch;
  info.V4IPs = v4;
  info.V6IPs = v6;
  info.Virtualization = virtualization;
  info.SerialNumber = h.SerialNumber;
  info.Manufacturer = h.Manufacturer;
  info.Model = h.Model;
  info.Updated = true;
  return Ok();
}

void Collector::queryHardware() {
  // Empty for a missing key or one that is not text; fails when the output is no object.
  auto take = [this](const std::string& output, const char* key) -> Result<std::string> {
    auto v = json::Parse(output);
    if (!v || !v->is_object()) {
      std::string why = v ? "not a JSON object" : v.error().Text();
      logger_.Error("parsing wmi object: '{}' failed: {}", output, why);
      return Error("parsing wmi object failed: " + why, ErrorKind::kDecode);
    }
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) {
      // A missing or non-text key is logged at debug level with the whole object and yields an
      // empty value rather than a failure.
      logger_.Debug("{}", json::Dump(*v, "  ", true));
      return std::string();
    }
    return it->get<std::string>();
  };
  std::string serial, manufacturer, model;
  bool failed = true;
  // The immediately run lambda lets each failed step stop the rest with return; failed stays true
  // unless every step succeeds.
  [&] {
    auto bios = deps_.powershell(kBiosCommand);
    if (!bios) {
      logger_.Error("{}", bios.error().Text());
      return;
    }
    // BIOS first, then the computer system; a failure at any step leaves the later values empty.
    auto s = take(*bios, "SerialNumber");
    if (!s) return;
    serial = *s;
    auto system = deps_.powershell(kComputerSystemCommand);
    if (!system) {
      logger_.Error("{}", system.error().Text());
      serial.clear();
      return;
    }
    auto m = take(*system, "Manufacturer");
    if (!m) return;
    manufacturer = *m;
    auto mo = take(*system, "Model");
    if (!mo) return;
    model = *mo;
    failed = false;
  }();
  // What was gathered is normalised and stored even after a failure, so partial results are
  // already in hostInfo_ before the retry.
  hostInfo_->SerialNumber = normalizeHardwareInfo(serial);
  hostInfo_->Manufacturer = normalizeHardwareInfo(manufacturer);
  hostInfo_->Model = normalizeHardwareInfo(model);
  // A success ends the hardware queries for this collector; a failure records the time that
  // UpdateInfo compares with kHardwareRetry.
  hardwareRead_ = !failed;
  if (failed) hardwareFailedAt_ = clock_.Now();
}

Result<std::string> Collector::checkDNSState() {
  // An unreachable service manager is an error. A missing DNS service means the role is
  // uninstalled, an unreadable status is unknown, and any state other than running counts as
  // stopped.
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return scm.error();
  auto service = (*scm)->OpenService("DNS");
  if (!service) {
    logger_.Debug("DNS Service not available");
    return std::string(models::kWindowsDNSStateUninstalled);
  }
  auto status = (*service)->Query();
  if (!status) {
    logger_.Debug("DNS Service not accessible");
    return std::string(models::kWindowsDNSStateUnknown);
  }
  return std::string(status->state == platform::ServiceState::kRunning ? models::kWindowsDNSStateRunning
                                                                        : models::kWindowsDNSStateStopped);
}

Result<bool> Collector::updateWindowsServerInfo(models::ClientInfo& info) {
  try {
    auto state = checkDNSState();
    if (!state) return state.error();
    models::WindowsServerInfo next;
    next.DNS.State = *state;
    // Port ranges and zones are read only when the service exists and its state is known;
    // otherwise next keeps them empty.
    if (*state == models::kWindowsDNSStateRunning || *state == models::kWindowsDNSStateStopped) {
      auto now = clock_.Now();
      // A cached result is reused until the interval passes. The timestamp is set only after a
      // successful read, so a failed read is tried again on the next call.
      if (!lastPortsChecked_ || now - *lastPortsChecked_ > kPortsInterval) {
        auto out = deps_.powershell(kDnsSettingsCommand);
        if (!out) {
          logger_.Error("DNS Settings not available");
          return out.error();
        }
        DnsServerSetting setting;
        if (auto s = json::Unmarshal(*out, setting); !s.ok()) {
          logger_.Error("Couldn't parse DNS Settings: {}", *out);
          excludedPortRange_ = "Unknown";
          return s.error();
        }
        // Ranges are joined by commas: ["51800-60000","3000-3001"] gives "51800-60000,3000-3001".
        excludedPortRange_ = fmt::format("{}", fmt::join(setting.SocketPoolExcludedPortRanges, ","));
        lastPortsChecked_ = now;
      }
      next.DNS.ExcludedPortRange = excludedPortRange_;
      if (!lastZonesChecked_ || now - *lastZonesChecked_ > kZonesInterval) {
        auto out = deps_.powershell(kDnsZonesCommand);
        if (!out) {
          logger_.Error("DNS Zones not available");
          return out.error();
        }
        std::vector<DnsServerZone> zones;
        if (auto s = json::Unmarshal(*out, zones); !s.ok()) {
          logger_.Error("Unmarshalling Zones failed. Input: {}", *out);
          return s.error();
        }
        std::vector<std::string> names;
        // Paused and auto-created zones are left out; a zone whose flags are missing counts as
        // active, since both default to false.
        for (const auto& z : zones) {
          if (!z.IsPaused && !z.IsAutoCreated) names.push_back(z.ZoneName);
        }
        zones_ = fmt::format("{}", fmt::join(names, ","));
        lastZonesChecked_ = now;
      }
      next.DNS.Zones = zones_;
    }
    // Only the DNS part is compared; on the first call, any record counts as a change.
    bool changed = !info.WindowsServerInfo || info.WindowsServerInfo->DNS != next.DNS;
    info.WindowsServerInfo = next;
    return changed;
  } catch (const std::exception&) {
    logger_.Error("Retrieving Windows Server info failed");
    return false;
  }
}

// Posture work goes to posture_, which already holds the registry, the runner and the clock; only
// the logger, the report and the hashes are passed on each call.
bool Collector::UpdatePosture(models::ClientInfo& info, client::HashStore& hashes) {
  return posture_.UpdatePlatformInfo(logger_, info, hashes);
}

void Collector::PostureReported(client::HashStore& hashes) { posture_.CommitHashes(hashes); }

bool Collector::DidPostureChange() { return posture_.DidPostureChange(logger_); }

void Collector::UnsubscribeWscChanges() { posture_.UnsubscribeWscChanges(); }

}  // namespace qn::info
