// Device control through the WireGuard adapter DLL: the adapter's configuration is read
// and written as one buffer (WireGuardGetConfiguration, WireGuardSetConfiguration). Devices
// the driver does not know are looked for among the user-space devices' pipes.
#include "internal/platform/wireguard_device.h"
#include "internal/platform/wireguard_dll_windows.h"
#include "internal/platform/memory_module_windows.h"
#include "internal/platform/wireguard_pipe_windows.h"
#include "internal/platform/win32_windows.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace qn::platform {

namespace win {

// Reads the resource bytes from `program`, loads them as a module from memory, then resolves each
// entry point by name. The `get` lambda keeps going after a miss but records only the first
// missing name's error, so one absent entry point fails the whole load. The module moves into `d`
// only after every lookup succeeded, which keeps the resolved pointers valid for as long as `d`
// owns it.
Result<WireGuardDll> LoadWireGuardDllFrom(HMODULE program) {
  auto image = ResourceBytes(program, L"WIREGUARD.DLL");
  if (!image) return image.error().Wrap("the WireGuard adapter library");
  auto module = MemoryModule::Load(*image, "the WireGuard adapter library");
  if (!module) return module.error();
  WireGuardDll d{};
  Status missing = Ok();
  // `fn` is a reference to one pointer member of `d`; `std::remove_reference_t<decltype(fn)>`
  // yields that member's exact function-pointer type for the cast.
  auto get = [&](auto*& fn, const char* name) {
    auto proc = (*module)->Proc(name);
    if (!proc) {
      if (missing.ok()) missing = proc.error();
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(*proc);
  };
  get(d.CreateAdapter, "WireGuardCreateAdapter");
  get(d.OpenAdapter, "WireGuardOpenAdapter");
  get(d.CloseAdapter, "WireGuardCloseAdapter");
  get(d.GetAdapterLUID, "WireGuardGetAdapterLUID");
  get(d.GetRunningDriverVersion, "WireGuardGetRunningDriverVersion");
  get(d.SetAdapterLogging, "WireGuardSetAdapterLogging");
  get(d.SetLogger, "WireGuardSetLogger");
  get(d.SetConfiguration, "WireGuardSetConfiguration");
  get(d.GetConfiguration, "WireGuardGetConfiguration");
  get(d.SetAdapterState, "WireGuardSetAdapterState");
  get(d.GetAdapterState, "WireGuardGetAdapterState");
  get(d.DeleteDriver, "WireGuardDeleteDriver");
  if (!missing.ok()) return missing.error();
  d.module = std::move(*module);
  return d;
}

// With `nullptr` as the program, the resource is looked up in the running program itself.
Result<const WireGuardDll*> LoadWireGuardDll() {
  // The resource cannot change while the program runs: one load, and a failure stays.
  static const auto* loaded = new Result<WireGuardDll>(LoadWireGuardDllFrom(nullptr));
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace win

namespace {

// Appends the raw bytes of `record` at the end of `buf`. Records go in the order that the driver
// reads them: the interface, then each peer followed directly by its allowed IPs.
template <class T>
void put(std::vector<unsigned char>& buf, const T& record) {
  std::size_t at = buf.size();
  buf.resize(at + sizeof(T));
  std::memcpy(buf.data() + at, &record, sizeof(T));
}

// After `Unmap`, an address that reports `Is4` is written as AF_INET with 4 address bytes. Any
// other address is written as AF_INET6 with 16 bytes. In both cases the port is stored in network
// byte order.
SOCKADDR_INET toSockaddr(const WgEndpoint& ep) {
  SOCKADDR_INET sa{};
  ip::Addr a = ep.addr.Unmap();
  if (a.Is4()) {
    sa.Ipv4.sin_family = AF_INET;
    sa.Ipv4.sin_port = htons(ep.port);
    auto b = a.As4();
    std::memcpy(&sa.Ipv4.sin_addr, b.data(), 4);
  } else {
    sa.Ipv6.sin6_family = AF_INET6;
    sa.Ipv6.sin6_port = htons(ep.port);
    auto b = a.As16();
    std::memcpy(&sa.Ipv6.sin6_addr, b.data(), 16);
  }
  return sa;
}

// Any family other than AF_INET or AF_INET6 gives `nullopt`. For example, a family of 0, as in a
// zeroed `SOCKADDR_INET`, leaves the peer without an endpoint.
std::optional<WgEndpoint> fromSockaddr(const SOCKADDR_INET& sa) {
  if (sa.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sa.Ipv4.sin_addr, 4);
    return WgEndpoint{ip::Addr::V4(b), ntohs(sa.Ipv4.sin_port)};
  }
  if (sa.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sa.Ipv6.sin6_addr, 16);
    return WgEndpoint{ip::Addr::V6(b).Unmap(), ntohs(sa.Ipv6.sin6_port)};
  }
  return std::nullopt;
}

// The prefix is sent as `Masked()` returns it. `Cidr` takes its bit count, and the family and byte
// width follow `Is4` on the masked address.
WIREGUARD_ALLOWED_IP toAllowedIp(const ip::Prefix& p) {
  WIREGUARD_ALLOWED_IP a{};
  ip::Prefix m = p.Masked();
  if (m.addr.Is4()) {
    a.AddressFamily = AF_INET;
    auto b = m.addr.As4();
    std::memcpy(&a.Address.V4, b.data(), 4);
  } else {
    a.AddressFamily = AF_INET6;
    auto b = m.addr.As16();
    std::memcpy(&a.Address.V6, b.data(), 16);
  }
  a.Cidr = static_cast<BYTE>(m.bits);
  return a;
}

class AdapterControl : public WireGuardControl {
 public:
  // Builds the whole configuration as one contiguous buffer. Interface flags are raised only for
  // the fields that `config` sets. `PeersCount` and each peer's `AllowedIPsCount` must equal the
  // records appended after them, because the driver walks the buffer by those counts.
  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override {
    auto dll = win::LoadWireGuardDll();
    if (!dll) return dll.error();
    auto adapter = open(**dll, name);
    if (!adapter) return adapter.error();
    std::vector<unsigned char> buf;
    WIREGUARD_INTERFACE iface{};
    if (config.privateKey) {
      iface.Flags = static_cast<WIREGUARD_INTERFACE_FLAG>(iface.Flags | WIREGUARD_INTERFACE_HAS_PRIVATE_KEY);
      std::memcpy(iface.PrivateKey, config.privateKey->data(), 32);
    }
    if (config.listenPort) {
      iface.Flags = static_cast<WIREGUARD_INTERFACE_FLAG>(iface.Flags | WIREGUARD_INTERFACE_HAS_LISTEN_PORT);
      iface.ListenPort = *config.listenPort;
    }
    iface.PeersCount = static_cast<DWORD>(config.peers.size());
    put(buf, iface);
    for (const auto& p : config.peers) {
      WIREGUARD_PEER peer{};
      int flags = WIREGUARD_PEER_HAS_PUBLIC_KEY;
      std::memcpy(peer.PublicKey, p.publicKey.data(), 32);
      // A removed peer carries only its public key. Its `AllowedIPsCount` stays 0, matching the
      // skipped allowed-IP records below.
      if (p.remove) {
        flags |= WIREGUARD_PEER_REMOVE;
      } else {
        if (p.endpoint) {
          flags |= WIREGUARD_PEER_HAS_ENDPOINT;
          peer.Endpoint = toSockaddr(*p.endpoint);
        }
        if (p.keepalive) {
          flags |= WIREGUARD_PEER_HAS_PERSISTENT_KEEPALIVE;
          peer.PersistentKeepalive = static_cast<WORD>(p.keepalive->count());
        }
        if (p.replaceAllowedIps) flags |= WIREGUARD_PEER_REPLACE_ALLOWED_IPS;
        peer.AllowedIPsCount = static_cast<DWORD>(p.allowedIps.size());
      }
      peer.Flags = static_cast<WIREGUARD_PEER_FLAG>(flags);
      put(buf, peer);
      if (!p.remove) {
        for (const auto& a : p.allowedIps) put(buf, toAllowedIp(a));
      }
    }
    BOOL ok = (*dll)->SetConfiguration(*adapter, reinterpret_cast<const WIREGUARD_INTERFACE*>(buf.data()),
                                       static_cast<DWORD>(buf.size()));
    // Read before `CloseAdapter`, which could overwrite the thread's last error. The adapter is
    // closed whether or not the set succeeded.
    DWORD code = ::GetLastError();
    (*dll)->CloseAdapter(*adapter);
    if (!ok) return win::SystemError(fmt::format("wireguard device {}: set configuration", name), code, ErrorKind::kIo);
    return Ok();
  }

  // Asks the driver for the configuration into a growing buffer, then closes the adapter and
  // parses the result.
  Result<WgDevice> ReadDevice(const std::string& name) override {
    auto dll = win::LoadWireGuardDll();
    if (!dll) return dll.error();
    auto adapter = open(**dll, name);
    if (!adapter) return adapter.error();
    std::vector<unsigned char> buf(4096);
    BOOL ok = FALSE;
    DWORD code = 0;
    // On ERROR_MORE_DATA the driver reports the size it needs in `size`. The buffer is regrown to
    // that size and the call repeated, up to 8 attempts. Any other failure stops at once. If the
    // data still has not fit after 8 attempts, the result is an error carrying ERROR_MORE_DATA.
    for (int attempt = 0; attempt < 8; ++attempt) {
      DWORD size = static_cast<DWORD>(buf.size());
      ok = (*dll)->GetConfiguration(*adapter, reinterpret_cast<WIREGUARD_INTERFACE*>(buf.data()), &size);
      code = ::GetLastError();
      if (ok) {
        // Shrinks to the bytes the driver actually wrote, so `parse` sees no trailing bytes left
        // over from the allocation.
        buf.resize(size);
        break;
      }
      if (code != ERROR_MORE_DATA) break;
      buf.resize(size);  // peers may come between the two calls: ask again
    }
    (*dll)->CloseAdapter(*adapter);
    if (!ok) return win::SystemError(fmt::format("wireguard device {}: get configuration", name), code, ErrorKind::kIo);
    return parse(name, buf);
  }

 private:
  // A null handle becomes kNotFound, with the system error attached. `DriverThenPipeControl`
  // relies on that kind to fall through to the pipes. On success the caller owns the handle and
  // must pass it to `CloseAdapter`.
  static Result<WIREGUARD_ADAPTER_HANDLE> open(const win::WireGuardDll& dll, const std::string& name) {
    WIREGUARD_ADAPTER_HANDLE a = dll.OpenAdapter(win::Wide(name).c_str());
    if (a == nullptr) {
      Error e(fmt::format("wireguard device {} not found", name), ErrorKind::kNotFound);
      e.WithSysError(static_cast<int>(::GetLastError()));
      return e;
    }
    return a;
  }

  // The buffer comes from the driver: every count is checked against its size. It holds
  // the private key: errors name the record, never a value.
  static Result<WgDevice> parse(const std::string& name, const std::vector<unsigned char>& buf) {
    auto malformed = [&](const char* what) {
      return Error(fmt::format("wireguard device {}: malformed configuration ({})", name, what), ErrorKind::kDecode);
    };
    std::size_t at = 0;
    // Compares the bytes left with the record size before copying. `at` never exceeds
    // `buf.size()`, so the subtraction cannot wrap. A count larger than the buffer therefore ends
    // as `malformed`, never as a read past the end. The copy into a local also avoids unaligned
    // reads.
    auto take = [&](auto& record) {
      if (buf.size() - at < sizeof record) return false;
      std::memcpy(&record, buf.data() + at, sizeof record);
      at += sizeof record;
      return true;
    };
    WIREGUARD_INTERFACE iface{};
    if (!take(iface)) return malformed("interface");
    WgDevice dev{.name = name};
    if (iface.Flags & WIREGUARD_INTERFACE_HAS_PRIVATE_KEY) {
      WgKey k;
      std::memcpy(k.data(), iface.PrivateKey, 32);
      dev.privateKey = k;
    }
    // Copied whether or not the driver set a listen-port flag.
    dev.listenPort = iface.ListenPort;
    for (DWORD i = 0; i < iface.PeersCount; ++i) {
      WIREGUARD_PEER p{};
      if (!take(p)) return malformed("peer");
      WgPeer peer;
      std::memcpy(peer.publicKey.data(), p.PublicKey, 32);
      peer.endpoint = fromSockaddr(p.Endpoint);
      peer.rxBytes = static_cast<std::int64_t>(p.RxBytes);
      peer.txBytes = static_cast<std::int64_t>(p.TxBytes);
      // A keepalive of 0 is kept as zero seconds rather than left unset.
      peer.keepalive = std::chrono::seconds(p.PersistentKeepalive);
      // Refused as the text protocol's reader refuses it: ticks*100 would overflow.
      auto handshake = WgHandshakeFromTicks(p.LastHandshake);
      if (!handshake) return malformed("last handshake");
      peer.lastHandshake = *handshake;
      for (DWORD j = 0; j < p.AllowedIPsCount; ++j) {
        WIREGUARD_ALLOWED_IP a{};
        if (!take(a)) return malformed("allowed IP");
        std::optional<ip::Addr> addr;
        if (a.AddressFamily == AF_INET) {
          std::array<std::uint8_t, 4> b;
          std::memcpy(b.data(), &a.Address.V4, 4);
          addr = ip::Addr::V4(b);
        } else if (a.AddressFamily == AF_INET6) {
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), &a.Address.V6, 16);
          addr = ip::Addr::V6(b);
        }
        // An unknown family leaves `addr` empty. A `Cidr` beyond the address width is refused too:
        // for example, 33 on an IPv4 address when `BitLen()` is 32.
        if (!addr || a.Cidr > addr->BitLen()) return malformed("allowed IP");
        peer.allowedIps.push_back(ip::Prefix{*addr, a.Cidr});
      }
      dev.peers.push_back(std::move(peer));
    }
    return dev;
  }
};

// The adapters of the driver first, then the user-space devices' pipes. Only a device that
// the driver does not know (or a driver library this program does not carry) goes on to the
// pipes: a driver that knows the device but fails is the answer.
class DriverThenPipeControl : public WireGuardControl {
 public:
  // The pipe control gets the options; the adapter control needs none.
  explicit DriverThenPipeControl(WireGuardControlOptions options)
      : pipes_(win::NewWireGuardPipeControl(std::move(options))) {}

  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override {
    Status driver = adapters_.ConfigureDevice(name, config);
    // Only kNotFound from the driver falls through to the pipes. This includes a missing library
    // resource, which the test shows fails as kNotFound. Any other driver failure, such as a
    // set-configuration error of kind kIo, is returned without trying the pipes.
    if (driver.ok() || !driver.error().HasKind(ErrorKind::kNotFound)) return driver;
    Status pipe = pipes_->ConfigureDevice(name, config);
    if (pipe.ok() || !pipe.error().HasKind(ErrorKind::kNotFound)) return pipe;
    // Reached only when both sides returned kNotFound; the message carries both errors' texts.
    return notFound(name, driver.error(), pipe.error());
  }

  Result<WgDevice> ReadDevice(const std::string& name) override {
    auto driver = adapters_.ReadDevice(name);
    if (driver.ok() || !driver.error().HasKind(ErrorKind::kNotFound)) return driver;
    auto pipe = pipes_->ReadDevice(name);
    if (pipe.ok() || !pipe.error().HasKind(ErrorKind::kNotFound)) return pipe;
    return notFound(name, driver.error(), pipe.error());
  }

 private:
  // Keeps kind kNotFound, so callers can still tell a missing device from other failures.
  static Error notFound(const std::string& name, const Error& driver, const Error& pipe) {
    return Error(fmt::format("wireguard device {} not found ({}; {})", name, driver.Text(), pipe.Text()),
                 ErrorKind::kNotFound);
  }

  AdapterControl adapters_;
  std::shared_ptr<WireGuardControl> pipes_;
};

}  // namespace

std::string DefaultWireGuardSocketFolder() { return "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard"; }

std::shared_ptr<WireGuardControl> NewWireGuardControl(WireGuardControlOptions options) {
  return std::make_shared<DriverThenPipeControl>(std::move(options));
}

}  // namespace qn::platform
