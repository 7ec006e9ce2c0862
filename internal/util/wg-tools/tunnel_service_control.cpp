/*
 * Runs the WireGuard tunnel as a Windows service through the service manager and registry
 * wrappers. WriteConfigFile builds the interface text with GetBasicConfigString and writes it into
 * the folder named in the registry. Start installs the service when missing, starts it and polls
 * until Running. It then sets the interface's DNS registration values and moves its network
 * profile out of the public category, returning the first error. Stop sends a stop and polls every
 * 300 ms, and IsRunning answers false on any failure.
 */
#include "internal/util/wg-tools/tunnel_service_control.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/ip/addr.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/file/file.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/wg-tools/key.h"

namespace qn::wgtools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

// Each network profile is a subkey here whose ProfileName names the network; makeInterfacePrivate
// searches them.
constexpr const char* kProfilesKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

std::string durationText(Duration d) {
  // One decimal of seconds, so 3.04 seconds reads 3.0s.
  double s = std::chrono::duration<double>(d).count();
  return fmt::format("{:.1f}s", s);
}

}  // namespace

std::string GetBasicConfigString(const models::ClientConfig& config) {
  // The key is a placeholder: the device's key is pushed once the service runs.
  Key placeholder = GeneratePrivateKey().value_or(Key());
  std::string text = "[Interface]\n";
  if (config.MTU != 0) text += fmt::format("MTU = {}\n", config.MTU);
  text += fmt::format("PrivateKey = {}\n", placeholder.String());
  text += fmt::format("ListenPort = {}\n", config.ListenPort);
  // An IPv4 address in its 16-byte text form is written in dotted decimal like any other.
  auto address = ip::Addr::Parse(config.IpAddress);
  // Netmask follows the slash as given; text that does not parse as an address is written
  // unchanged.
  text += fmt::format("Address = {}/{}\n", address ? address->String() : config.IpAddress, config.Netmask);
  return text;
}

Result<std::string> ExePath(const std::string& argv0) {
  std::error_code ec;
  fs::path p = fs::absolute(argv0, ec);
  if (ec) return Error(ec.message());
  auto check = [](const fs::path& candidate) -> Result<std::string> {
    std::error_code e;
    auto st = fs::status(candidate, e);
    if (e || !fs::exists(st)) {
      return Error(candidate.string() + ": no such file or directory", ErrorKind::kNotFound);
    }
    if (fs::is_directory(st)) return Error(fmt::format("{} is directory", candidate.string()));
    return candidate.string();
  };
  auto first = check(p);
  // Only a name without extension gets the .exe retry, and when that also fails the first error is
  // kept so the message names the path without .exe.
  if (first.ok() || p.has_extension()) return first;
  fs::path withExe = p;
  withExe += ".exe";
  if (auto second = check(withExe); second.ok()) return second;
  return first;
}

TunnelServiceControl::TunnelServiceControl(interfaces::ClientLogger& logger, TunnelServiceOptions options)
    : logger_(logger), options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock()) {}

void TunnelServiceControl::WriteConfigFile(const models::ClientConfig& config) {
  writeBasicConfigFile(GetBasicConfigString(config));
}

void TunnelServiceControl::writeBasicConfigFile(const std::string& text) {
  auto key = options_.registry.OpenKey(file::kInstallKey, platform::RegistryAccess::kRead);
  if (!key.ok()) {
    logger_.Error("Failed reading registry key: SOFTWARE\\Quenloft: {}", key.error().Text());
    return;
  }
  auto folder = key->GetStringValue(file::kInstallValue);
  if (!folder.ok()) {
    logger_.Error("Failed reading registry value: SOFTWARE\\Quenloft\\ConfigPath: {}", folder.error().Text());
    return;
  }
  // Folder and file name are joined as strings, so the stored folder must end with a separator;
  // failures are logged only.
  if (auto s = file::WriteFile(*folder + kTunnelConfigFile, text); !s.ok()) {
    logger_.Error("Failed creating Quenloft config file: {}", s.error().Text());
  }
}

Status TunnelServiceControl::installTunnelService(platform::ServiceManager& scm) {
  // The path is resolved before the existence check, so a bad program path fails even when the
  // service already exists.
  auto exe = ExePath(options_.programPath);
  if (!exe.ok()) return exe.error();
  // The tunnel program is looked up beside the manager's own executable.
  std::string program = (fs::path(*exe).parent_path() / platform::TunnelServiceProgramName()).string();
  // An existing service is kept as it is, with whatever command line and settings it was made
  // with.
  if (auto existing = scm.OpenService(kTunnelServiceName); existing.ok()) return Ok();
  platform::ServiceConfig cfg;
  cfg.name = kTunnelServiceName;
  cfg.displayName = kTunnelServiceDisplayName;
  cfg.serviceType = 0x10;
  cfg.startType = 3;  // on demand
  cfg.errorControl = 1;
  // A path with spaces or tabs is quoted so the service manager does not split it before
  // /startTunnel.
  bool quote = program.find_first_of(" \t") != std::string::npos;
  cfg.binaryPathName = (quote ? "\"" + program + "\"" : program) + " /startTunnel";
  cfg.dependencies = {"Nsi", "TcpIp"};
  cfg.sidType = 1;
  auto created = scm.CreateService(cfg);
  if (!created.ok()) return created.error();
  return Ok();
}

Status TunnelServiceControl::Start(const Scope& scope) {
  auto scm = platform::ServiceManager::Connect();
  if (!scm.ok()) return scm.error();
  if (auto s = installTunnelService(**scm); !s.ok()) {
    logger_.Error("{}", s.error().Text());
    return s;
  }
  auto service = (*scm)->OpenService(kTunnelServiceName);
  if (!service.ok()) return Error(fmt::format("could not access service: {}", service.error().Text()));
  auto exe = ExePath(options_.programPath);
  if (!exe.ok()) return exe.error();
  // The program's folder is the one start argument; a failed start is only logged, since the
  // service may already be running and the wait below decides.
  if (auto s = (*service)->Start({fs::path(*exe).parent_path().string()}); !s.ok()) {
    logger_.Error("could not start service, maybe already running: {}", s.error().Text());
  }

  Clock& clock = scope.GetClock();
  TimePoint t1 = clock.Now();
  std::optional<ServiceState> last;
  // The loop ends on Running or when scope is done; either way the registry steps run after it.
  for (int i = 1; last != ServiceState::kRunning && !scope.Done(); ++i) {
    auto st = (*service)->Query();
    if (!st.ok()) {
      logger_.Error("Could not retrieve service status: {}", st.error().Text());
      return st.error();
    }
    last = st->state;
    // Sleeps grow by 100 ms each round, so queries come at about 0, 0.1, 0.3, 0.6, 1.0, 1.5, 2.1,
    // 2.8 and 3.6 seconds, and the last is past the limit.
    auto elapsed = clock.Now() - t1;
    if (elapsed > 3s) {
      return Error(fmt::format("tunnel did not come online after: {}, trying to start again",
                               durationText(elapsed)),
                   ErrorKind::kDeadlineExceeded);
    }
    logger_.Debug("Tunnel Service not yet started, waiting and checking again.");
    SleepWithContext(scope, i * 100ms);
  }
  return configureGeneralRegistryForInterface();
}

Status TunnelServiceControl::configureGeneralRegistryForInterface() {
  // Opened, never made: the system makes the key with the adapter, and a key of our own would
  // take settings that no adapter reads while the attempt counted as a success.
  auto key = clientutil::OpenTCPIPKeyByTunDevice(kTunnelName, options_.registry);
  if (!key.ok()) {
    logger_.Error("Failed opening registry TCP key for interface: {}", key.error().Text());
    return key.error();
  }
  struct Value {
    const char* name;
    std::uint32_t data;
  } values[] = {{"RegistrationEnabled", 0}, {"DisableDynamicUpdate", 1}, {"MaxNumberOfAddressesToRegister", 0}};
  // The three values are written in order, and the first failure stops the rest.
  for (const auto& v : values) {
    if (auto s = key->SetDWordValue(v.name, v.data); !s.ok()) {
      logger_.Error("Failed setting {} for interface: {}", v.name, s.error().Text());
      return s;
    }
  }
  return makeInterfacePrivate();
}

Status TunnelServiceControl::makeInterfacePrivate() {
  auto profiles = options_.registry.OpenKey(kProfilesKey, platform::RegistryAccess::kRead);
  if (!profiles.ok()) {
    // Every Windows machine keeps this list: without it the profile step cannot have run, so
    // the attempt fails and a later one tries again.
    logger_.Error("{}", profiles.error().Text());
    return profiles.error();
  }
  // A failed read of the subkey names counts as no profiles, which returns Ok.
  auto names = profiles->ReadSubKeyNames().value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    logger_.Debug("Subkey: {}", name);
    auto sub = options_.registry.OpenKey(std::string(kProfilesKey) + "\\" + name,
                                         platform::RegistryAccess::kReadWrite);
    // A profile that cannot be opened for writing fails the whole step, even one for another
    // network.
    if (!sub.ok()) {
      logger_.Error("{}", sub.error().Text());
      return sub.error();
    }
    // Only the first profile named after the tunnel is handled; a missing ProfileName reads as
    // empty and is skipped.
    if (sub->GetStringValue("ProfileName").value_or("") != kTunnelName) continue;
    // A missing Category reads as 0 and is then written as 1; any nonzero value is left alone.
    if (sub->GetIntegerValue("Category").value_or(0) != 0) {
      logger_.Debug("Profile was already not public");
      return Ok();
    }
    return sub->SetDWordValue("Category", 1);
  }
  return Ok();
}

Status TunnelServiceControl::Stop() {
  auto scm = platform::ServiceManager::Connect();
  if (!scm.ok()) return scm.error();
  auto service = (*scm)->OpenService(kTunnelServiceName);
  if (!service.ok()) return Error(fmt::format("could not access service: {}", service.error().Text()));
  if (auto st = (*service)->Control(platform::ServiceControl::kStop); !st.ok()) {
    return Error(fmt::format("could not send stop request: {}", st.error().Text()));
  }
  // Stop gets no scope from the caller, so a root scope on clock_ paces its sleeps.
  Scope scope = Scope::Root(clock_);
  // 30 rounds of 300 ms, about nine seconds, with a sleep before each query.
  for (int i = 0; i < 30; ++i) {
    SleepWithContext(scope, 300ms);
    auto st = (*service)->Query();
    if (!st.ok()) return Error(fmt::format("could not retrieve service status: {}", st.error().Text()));
    if (st->state == ServiceState::kStopped) return Ok();
  }
  return Error("timeout waiting for service to go to Stopped state", ErrorKind::kDeadlineExceeded);
}

bool TunnelServiceControl::IsRunning() {
  auto scm = platform::ServiceManager::Connect();
  if (!scm.ok()) {
    logger_.Error("Error in connecting to Service Manager: {}", scm.error().Text());
    return false;
  }
  auto service = (*scm)->OpenService(kTunnelServiceName);
  if (!service.ok()) {
    logger_.Error(
        "Error in determining tunnel state: {}\nThis is common during Installation, but might indicate a "
        "problem thereafter.",
        service.error().Text());
    // Every failure reads as not running, so false does not tell a stopped service from a missing
    // one.
    return false;
  }
  auto st = (*service)->Query();
  if (!st.ok()) {
    logger_.Error("Could not retrieve service status: {}", st.error().Text());
    return false;
  }
  return st->state == ServiceState::kRunning;
}

}  // namespace qn::wgtools
