// The tunnel on Windows: an adapter of the WireGuard adapter DLL, given its key and port
// through the DLL and its addresses and MTU through the IP helper.
#include "internal/platform/ring_log.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/platform/wireguard_dll_windows.h"
#include "internal/platform/win32_windows.h"

#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace qn::platform {
namespace {

// Where the adapter's log lines go (the library's ring log in its root folder).
std::mutex logMu;
// The log, its path and the lost count are shared by every adapter the process starts, and only
// writeLog and openRingLog touch them, always under logMu.
std::unique_ptr<RingLog> ringLog;
std::string ringLogPath;
std::uint64_t ringLogLost = 0;  // lines that could not be written; the first is told

// Handed to the DLL through SetLogger; while no ring log is open, every line is dropped. Example:
// a timestamp of kUnixEpoch + 10,000,000 ticks gives 1,000,000,000 ns, one second after the Unix
// epoch. kMaxTicks keeps ticks * 100 within a signed 64-bit count of nanoseconds.
void CALLBACK writeLog(WIREGUARD_LOGGER_LEVEL level, DWORD64 timestamp, LPCWSTR message) {
  std::lock_guard lk(logMu);
  if (ringLog == nullptr) return;
  // 100-nanosecond ticks since 1601; a time before the Unix epoch (or past what the ring's
  // nanoseconds hold) is taken as its bound.
  constexpr DWORD64 kUnixEpoch = 116444736000000000ULL;
  constexpr DWORD64 kMaxTicks = static_cast<DWORD64>(std::numeric_limits<std::int64_t>::max() / 100);
  DWORD64 ticks = timestamp > kUnixEpoch ? std::min(timestamp - kUnixEpoch, kMaxTicks) : 0;
  WallTime time(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100)));
  // WARN maps to kWarning and ERR to kError; any other level, including info, maps to kInfo.
  auto ringLevel = level == WIREGUARD_LOG_WARN  ? RingLogLevel::kWarning
                   : level == WIREGUARD_LOG_ERR ? RingLogLevel::kError
                                                : RingLogLevel::kInfo;
  auto written = ringLog->Append(time, ringLevel, win::Utf8(message));
  // Only the first failed write is printed to stderr; the count keeps rising after that.
  if (!written && ringLogLost++ == 0) std::fprintf(stderr, "tunnel log: %s\n", written.error().Text().c_str());
}

// Opens the ring log at path for the adapter's lines; a log that cannot be opened is told and
// the adapter runs without one.
void openRingLog(const std::string& path) {
  std::lock_guard lk(logMu);
  // Opening the same path again keeps the log that is already open. A different path replaces it,
  // so the process writes to one ring log at a time.
  if (ringLog != nullptr && ringLogPath == path) return;
  auto opened = RingLog::Open(win::Wide(path));
  // A failed open leaves any earlier log in place.
  if (!opened) {
    std::fprintf(stderr, "tunnel log %s: %s\n", path.c_str(), opened.error().Text().c_str());
    return;
  }
  // A non-empty reset reason means the ring could not continue the existing file and started it
  // again.
  if (!(*opened)->ResetReason().empty()) {
    std::fprintf(stderr, "tunnel log %s started afresh: %s\n", path.c_str(), (*opened)->ResetReason().c_str());
  }
  ringLog = std::move(*opened);
  ringLogPath = path;
}

// The same adapter GUID for the same name on every start, so that Windows keeps the
// adapter's network profile and settings.
GUID fixedGuid(const std::string& name) {
  // The name is part of the seed, so each name maps to its own GUID and the same name always maps
  // to the same one.
  std::string seed = "Quenloft adapter " + name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // Sets the version nibble to 5 and the top bits of byte 8 to the standard UUID variant, as a
  // name-based UUID has.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  GUID g;
  // The first four digest bytes are read big-endian: bytes 12 34 56 78 give Data1 0x12345678.
  g.Data1 = (static_cast<DWORD>(digest[0]) << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3];
  g.Data2 = static_cast<WORD>((digest[4] << 8) | digest[5]);
  g.Data3 = static_cast<WORD>((digest[6] << 8) | digest[7]);
  std::memcpy(g.Data4, digest + 8, 8);
  return g;
}

// Owns one adapter handle. Stop is guarded by mu_ and clears adapter_, so calling it a second
// time, or again from the destructor, does nothing.
class AdapterTunnel : public RunningTunnel {
 public:
  AdapterTunnel(const win::WireGuardDll* dll, WIREGUARD_ADAPTER_HANDLE adapter) : dll_(dll), adapter_(adapter) {}
  ~AdapterTunnel() override { Stop(); }

  void Stop() override {
    std::lock_guard lk(mu_);
    if (adapter_ == nullptr) return;
    dll_->SetAdapterState(adapter_, WIREGUARD_ADAPTER_STATE_DOWN);
    // Closing the last handle removes the adapter.
    dll_->CloseAdapter(adapter_);
    adapter_ = nullptr;
  }

  bool Alive() override {
    std::lock_guard lk(mu_);
    WIREGUARD_ADAPTER_STATE state = WIREGUARD_ADAPTER_STATE_DOWN;
    // The tunnel counts as alive only while the handle is open and the DLL reports the adapter UP.
    // If GetAdapterState fails, the tunnel is not alive.
    return adapter_ != nullptr && dll_->GetAdapterState(adapter_, &state) && state == WIREGUARD_ADAPTER_STATE_UP;
  }

 private:
  // Not released here, so the DLL object must outlive the tunnel.
  const win::WireGuardDll* dll_;
  std::mutex mu_;
  WIREGUARD_ADAPTER_HANDLE adapter_;
};

// p.bits becomes the on-link prefix length. An address that already exists counts as success, so a
// restart can add the same addresses again.
Status addAddress(const NET_LUID& luid, const ip::Prefix& p) {
  MIB_UNICASTIPADDRESS_ROW row;
  ::InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  if (p.addr.Is4()) {
    row.Address.Ipv4.sin_family = AF_INET;
    auto b = p.addr.As4();
    std::memcpy(&row.Address.Ipv4.sin_addr, b.data(), 4);
  } else {
    row.Address.Ipv6.sin6_family = AF_INET6;
    auto b = p.addr.As16();
    std::memcpy(&row.Address.Ipv6.sin6_addr, b.data(), 16);
  }
  row.OnLinkPrefixLength = static_cast<UINT8>(p.bits);
  row.DadState = IpDadStatePreferred;
  DWORD rc = ::CreateUnicastIpAddressEntry(&row);
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
    return win::SystemError("CreateUnicastIpAddressEntry " + p.String(), rc);
  }
  return Ok();
}

Status setMtu(const NET_LUID& luid, ADDRESS_FAMILY family, int mtu) {
  // The current row is read first, so SetIpInterfaceEntry writes back every field except the MTU
  // unchanged.
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  if (DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR) return win::SystemError("GetIpInterfaceEntry", rc);
  row.NlMtu = static_cast<ULONG>(mtu);
  if (family == AF_INET) row.SitePrefixLength = 0;  // must be zero for IPv4 when setting
  if (DWORD rc = ::SetIpInterfaceEntry(&row); rc != NO_ERROR) return win::SystemError("SetIpInterfaceEntry", rc);
  return Ok();
}

}  // namespace

std::string TunnelServiceProgramName() { return "qnTunnelService.exe"; }

std::string TunnelConfigPath(const std::string& installFolder, const std::string& fileName) {
  // Joins with a backslash, with no check for a separator already at the end of the folder.
  return installFolder + "\\" + fileName;
}

Result<std::unique_ptr<RunningTunnel>> StartTunnel(const std::string& name, const TunnelInterfaceConfig& config,
                                                    const TunnelStartOptions& options) {
  // If the DLL cannot be loaded, the start ends before any adapter exists.
  auto dll = win::LoadWireGuardDll();
  if (!dll) return dll.error();
  if (!options.logFile.empty()) {
    // If the log cannot be opened, the logger is still set, and writeLog drops the lines.
    openRingLog(options.logFile);
    (*dll)->SetLogger(writeLog);
  }
  // The fixed GUID is used only when the preset asks for it; otherwise nullptr lets the DLL choose
  // one.
  GUID guid = fixedGuid(name);
  WIREGUARD_ADAPTER_HANDLE adapter = (*dll)->CreateAdapter(win::Wide(name).c_str(), L"Quenloft",
                                                           TunnelFixedAdapterIdentifiers() ? &guid : nullptr);
  if (adapter == nullptr) return win::LastError(fmt::format("create adapter {}", name));
  // The tunnel is wrapped right after creation, so each later error return destroys it and takes
  // the adapter down through Stop.
  auto tunnel = std::make_unique<AdapterTunnel>(*dll, adapter);
  if (!options.logFile.empty()) (*dll)->SetAdapterLogging(adapter, WIREGUARD_ADAPTER_LOG_ON);

  WIREGUARD_INTERFACE iface{};
  // The private key is always sent. The listen port is sent only when the configuration has one,
  // and the flags are combined with a cast because they are an enum.
  iface.Flags = WIREGUARD_INTERFACE_HAS_PRIVATE_KEY;
  std::memcpy(iface.PrivateKey, config.privateKey.data(), 32);
  if (config.listenPort) {
    iface.Flags = static_cast<WIREGUARD_INTERFACE_FLAG>(iface.Flags | WIREGUARD_INTERFACE_HAS_LISTEN_PORT);
    iface.ListenPort = *config.listenPort;
  }
  if (!(*dll)->SetConfiguration(adapter, &iface, sizeof iface)) {
    return win::LastError(fmt::format("configure adapter {}", name));
  }
  NET_LUID luid{};
  (*dll)->GetAdapterLUID(adapter, &luid);
  for (const auto& a : config.addresses) {
    if (auto s = addAddress(luid, a); !s.ok()) return s.error();
  }
  // The same MTU is set for both IPv4 and IPv6. An mtu of 0 leaves the device's own value.
  if (config.mtu > 0) {
    if (auto s = setMtu(luid, AF_INET, config.mtu); !s.ok()) return s.error();
    if (auto s = setMtu(luid, AF_INET6, config.mtu); !s.ok()) return s.error();
  }
  // The adapter is brought up last, after its key, addresses and MTU are in place.
  if (!(*dll)->SetAdapterState(adapter, WIREGUARD_ADAPTER_STATE_UP)) {
    return win::LastError(fmt::format("bring adapter {} up", name));
  }
  return std::unique_ptr<RunningTunnel>(std::move(tunnel));
}

}  // namespace qn::platform
