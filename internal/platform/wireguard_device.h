// WireGuard device control: configure a device by name and read it back. Peers that a
// configuration does not name, and items it leaves unset, stay as the device has them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

using WgKey = std::array<std::uint8_t, 32>;

// A UDP endpoint: address and port.
struct WgEndpoint {
  ip::Addr addr;
  std::uint16_t port = 0;
  // "1.2.3.4:51820", "[fd00::1]:51820"; IPv4-mapped addresses are written as IPv4.
  std::string String() const;
  friend bool operator==(const WgEndpoint&, const WgEndpoint&) = default;
};

// One peer entry of a configuration: either a removal, or an add-or-change.
struct WgPeerConfig {
  WgKey publicKey{};
  bool remove = false;
  std::optional<WgEndpoint> endpoint;               // unset: the device keeps its endpoint
  std::optional<std::chrono::seconds> keepalive;    // unset: unchanged
  bool replaceAllowedIps = false;                   // true: allowedIps replaces the list
  std::vector<ip::Prefix> allowedIps;
};

struct WgDeviceConfig {
  std::optional<WgKey> privateKey;
  std::optional<std::uint16_t> listenPort;
  std::vector<WgPeerConfig> peers;
};

struct WgPeer {
  WgKey publicKey{};
  std::optional<WgEndpoint> endpoint;
  WallTime lastHandshake{};  // the zero time point when none happened
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::chrono::seconds keepalive{0};
  std::vector<ip::Prefix> allowedIps;
};

// What a read returns. It holds the private key: never log it.
struct WgDevice {
  std::string name;
  std::optional<WgKey> privateKey;
  std::uint16_t listenPort = 0;
  std::vector<WgPeer> peers;
};

class WireGuardControl {
 public:
  virtual ~WireGuardControl() = default;
  virtual Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) = 0;
  virtual Result<WgDevice> ReadDevice(const std::string& name) = 0;
};

// Where the user-space devices' control endpoints lie: on Linux the folder of their Unix
// sockets "/var/run/wireguard" (tests give each host its own), on Windows the pipe folder
// "\\.\pipe\ProtectedPrefix\Administrators\WireGuard", where only administrators can make a pipe.
std::string DefaultWireGuardSocketFolder();

struct WireGuardControlOptions {
  std::string socketFolder = DefaultWireGuardSocketFolder();
  std::chrono::milliseconds connectTimeout{3000};
  // The longest the device may go without taking a byte of the request or giving one of the
  // answer. An exchange that keeps moving is never cut off, however many peers it carries.
  // A user-space device busy with tens of thousands of peers on a loaded machine pauses for
  // seconds at a time (its heap then holds gigabytes), so only a device that has stopped
  // exceeds this.
  std::chrono::milliseconds progressTimeout{30000};
};

// The text control protocol that user-space devices speak (on Linux over Unix sockets, on
// Windows over named pipes). Errors name the item, never its value: answers carry the key.
std::string WgSetRequest(const WgDeviceConfig& config);
inline constexpr std::string_view kWgGetRequest = "get=1\n\n";

// A device's answer as it comes in over either transport: complete at its first blank line,
// and bounded, so that a device that never ends its answer cannot take the memory (a get of
// 100,000 peers with a few networks each stays far below the bound).
class WgAnswer {
 public:
  static constexpr std::size_t kMaxSize = 256u << 20;
  explicit WgAnswer(std::string name) : name_(std::move(name)) {}
  // Fails once the answer is longer than the bound.
  Status Append(std::string_view bytes);
  bool Complete() const { return text_ == "\n" || text_.ends_with("\n\n"); }
  std::size_t size() const { return text_.size(); }
  std::string Take() { return std::move(text_); }
  // The device ended the connection: the answer when it is complete, else an error.
  Result<std::string> AtClose();
  // The device took no byte of the request and gave none of the answer for `limit`.
  Error NoProgress(std::chrono::milliseconds limit, std::size_t sent, std::size_t requestSize) const;

 private:
  std::string name_;
  std::string text_;
};
Result<WgDevice> ParseWgGetAnswer(const std::string& name, std::string_view answer);

// The answer to a get, read as it arrives in pieces of any size: a device of tens of
// thousands of peers answers with tens of megabytes, which are never held whole. The answer
// ends at its blank line; its last "errno=N" line decides first, then the first malformed line.
class WgGetAnswerReader {
 public:
  explicit WgGetAnswerReader(std::string name) : dev_{.name = std::move(name)} {}
  // Takes the next bytes; true once the blank line has been read (what follows it is not).
  bool Feed(std::string_view bytes);
  bool Done() const { return done_; }
  // The device read; a last line without its line break counts as a line.
  Result<WgDevice> Finish();

 private:
  void take(std::string_view line);
  bool finishPeer();

  WgDevice dev_;
  std::string partial_;  // a line that the pieces so far have not ended
  bool done_ = false;
  std::optional<Error> malformed_;  // the first malformed line
  std::optional<std::string> errno_;  // the value of the last errno line
  bool inPeer_ = false;
  std::int64_t hsSec_ = 0, hsNsec_ = 0;
};
// The "errno=N" line that ends every answer; N other than 0 is a refusal.
Status ParseWgErrno(const std::string& name, std::string_view answer);
// A handshake time as the text protocol gives it (seconds and nanoseconds since 1970) and as
// the Windows driver does (100-ns ticks since 1601), or none when no time point holds it:
// both readers refuse the same times. 0 and 0, or 0 ticks, is the zero time point (none yet).
std::optional<WallTime> WgHandshakeTime(std::int64_t sec, std::int64_t nsec);
std::optional<WallTime> WgHandshakeFromTicks(std::uint64_t ticksSince1601);


// The operating system's devices: on Linux the text control protocol on
// "<folder>/<name>.sock"; on Windows the adapters of the WireGuard adapter DLL first, then the
// text control protocol on the pipe "<folder>\<name>" when its server is the system or the
// administrators.
std::shared_ptr<WireGuardControl> NewWireGuardControl(WireGuardControlOptions options = {});

// In-memory devices with the semantics of the real ones, for unit tests.
class FakeWireGuardControl : public WireGuardControl {
 public:
  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override;
  Result<WgDevice> ReadDevice(const std::string& name) override;

  void AddDevice(const std::string& name);
  void RemoveDevice(const std::string& name);
  bool HasDevice(const std::string& name) const;
  // The next configure of that device applies its first `appliedPeers` peer entries (after
  // key and port) and then fails with error.
  void FailNextConfigure(const std::string& name, std::size_t appliedPeers, Error error);
  // Every configuration handed to ConfigureDevice, in order, also those that failed.
  std::vector<WgDeviceConfig> Pushes(const std::string& name) const;
  void ClearPushes();
  // Lets tests set what only traffic would change.
  void SetPeerCounters(const std::string& name, const WgKey& peer, std::int64_t rx, std::int64_t tx,
                       WallTime lastHandshake);

 private:
  struct Failure {
    std::size_t appliedPeers;
    Error error;
  };
  mutable std::mutex mu_;
  std::map<std::string, WgDevice> devices_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::vector<WgDeviceConfig>> pushes_;
};

}  // namespace qn::platform
