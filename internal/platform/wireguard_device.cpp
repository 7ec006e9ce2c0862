/*
 * Builds and reads the WireGuard user-space text control protocol, and keeps an in-memory device
 * with the same merge rules. WgSetRequest turns a WgDeviceConfig into "set=1" lines ending in a
 * blank line. WgAnswer gathers an answer under a size bound until its blank line.
 * WgGetAnswerReader parses a get answer line by line into a WgDevice; it holds each peer's
 * handshake until the peer ends, and lets a nonzero errno win over a malformed line. Text and
 * Windows handshake times both go through WgHandshakeTime, so both accept the same range.
 * FakeWireGuardControl applies configurations under one mutex, records every push, and can fail
 * after a set number of peers.
 */
#include "internal/platform/wireguard_device.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "internal/util/types/base64.h"

namespace qn::platform {

std::string WgEndpoint::String() const {
  // Unmapping prints IPv4-mapped addresses as IPv4. IPv6 is bracketed so that the colon before the
  // port stays unambiguous.
  ip::Addr a = addr.Unmap();
  if (a.Is6()) return fmt::format("[{}]:{}", a.String(), port);
  return fmt::format("{}:{}", a.String(), port);
}

namespace {

std::optional<WgEndpoint> parseEndpoint(std::string_view text) {
  // The last colon separates the port, because an IPv6 host contains colons. Example:
  // "[fd00::1]:51820" splits into host "[fd00::1]" and port "51820".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must consume the whole text and fit 16 bits. Example: "51820x" and "70000" both fail.
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  auto addr = ip::Addr::Parse(host);
  if (!addr) return std::nullopt;
  // Stored unmapped, so endpoints compare equal however the address was written.
  return WgEndpoint{addr->Unmap(), static_cast<std::uint16_t>(port)};
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // True only when the whole text is a number; empty text fails.
  return ec == std::errc() && p == text.data() + text.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every peer of a read has one: decoded in place, without a buffer of its own.
std::optional<WgKey> parseHexKey(std::string_view text) {
  // 64 hex digits make 32 bytes. Byte i takes its high nibble from digit 2i and its low nibble
  // from digit 2i+1, so "0a" gives 0x0a.
  if (text.size() != 64) return std::nullopt;
  WgKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

Error malformed(const std::string& name, std::string_view key) {
  return Error(fmt::format("wireguard device {}: malformed answer ({})", name, key), ErrorKind::kDecode);
}

}  // namespace

// Seconds before 1970 or past what the clock's duration can count, and nanoseconds outside
// one second, would overflow the conversion.
std::optional<WallTime> WgHandshakeTime(std::int64_t sec, std::int64_t nsec) {
  using std::chrono::duration_cast;
  constexpr std::int64_t kMaxSec = duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  // Rejecting sec at or above the clock's limit in whole seconds leaves room to add up to a second
  // of nanoseconds without overflow.
  if (sec < 0 || sec >= kMaxSec || nsec < 0 || nsec >= 1'000'000'000) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(std::chrono::seconds(sec)) +
                  duration_cast<WallTime::duration>(std::chrono::nanoseconds(nsec)));
}

std::optional<WallTime> WgHandshakeFromTicks(std::uint64_t ticks) {
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  // 0 ticks means no handshake and maps to the zero time point, as 0 and 0 do in the text form.
  if (ticks == 0) return WallTime{};
  if (ticks < kUnixEpochTicks) return std::nullopt;
  std::uint64_t since = ticks - kUnixEpochTicks;
  // At most about 1.8e12 seconds: an int64 holds them.
  return WgHandshakeTime(static_cast<std::int64_t>(since / kTicksPerSecond),
                         static_cast<std::int64_t>(since % kTicksPerSecond) * 100);
}

std::string WgSetRequest(const WgDeviceConfig& config) {
  std::string request;
  // About what one peer entry takes, so that a large push grows the text once or twice.
  request.reserve(64 + config.peers.size() * 200);
  auto out = std::back_inserter(request);
  // The request starts with "set=1" and ends with the blank line appended at the end.
  fmt::format_to(out, "set=1\n");
  if (config.privateKey) {
    fmt::format_to(out, "private_key={}\n", HexEncode(config.privateKey->data(), config.privateKey->size()));
  }
  if (config.listenPort) fmt::format_to(out, "listen_port={}\n", *config.listenPort);
  for (const auto& peer : config.peers) {
    fmt::format_to(out, "public_key={}\n", HexEncode(peer.publicKey.data(), peer.publicKey.size()));
    // A removal carries only the key; the peer's other items are not written.
    if (peer.remove) {
      fmt::format_to(out, "remove=true\n");
      continue;
    }
    if (peer.endpoint) fmt::format_to(out, "endpoint={}\n", peer.endpoint->String());
    if (peer.keepalive) fmt::format_to(out, "persistent_keepalive_interval={}\n", peer.keepalive->count());
    // This line comes before the allowed_ip lines, which are read in order, so the list is cleared
    // before it is refilled.
    if (peer.replaceAllowedIps) fmt::format_to(out, "replace_allowed_ips=true\n");
    for (const auto& prefix : peer.allowedIps) fmt::format_to(out, "allowed_ip={}\n", prefix.Masked().String());
  }
  request += '\n';
  return request;
}

Status WgAnswer::Append(std::string_view bytes) {
  // Written as a subtraction so the check cannot overflow. text_ never passes kMaxSize, because
  // only appends that pass this check are kept.
  if (bytes.size() > kMaxSize - text_.size()) {
    return Error(fmt::format("wireguard device {}: answer too long", name_), ErrorKind::kDecode);
  }
  text_.append(bytes);
  return Ok();
}

Result<std::string> WgAnswer::AtClose() {
  // Complete is either a lone "\n" or text ending in "\n\n".
  if (Complete()) return Take();
  return Error(fmt::format("wireguard device {}: connection closed before the answer ended", name_),
               ErrorKind::kClosed);
}

Error WgAnswer::NoProgress(std::chrono::milliseconds limit, std::size_t sent, std::size_t requestSize) const {
  return Error(fmt::format("wireguard device {}: no progress for {} ms (sent {} of {} bytes, received {})", name_,
                           limit.count(), sent, requestSize, text_.size()),
               ErrorKind::kDeadlineExceeded);
}

Status ParseWgErrno(const std::string& name, std::string_view answer) {
  std::size_t pos = answer.rfind("errno=");
  // The last errno counts, and it must start a line, so "xerrno=0" is rejected.
  if (pos == std::string_view::npos || (pos != 0 && answer[pos - 1] != '\n')) return malformed(name, "errno");
  std::string_view v = answer.substr(pos + 6);
  // Example: "errno=0\n\n" leaves "0".
  v = v.substr(0, v.find('\n'));
  long long code = 0;
  if (!parseNumber(v, code)) return malformed(name, "errno");
  if (code != 0) {
    return Error(fmt::format("wireguard device {}: request refused (errno={})", name, code), ErrorKind::kIo);
  }
  return Ok();
}

bool WgGetAnswerReader::finishPeer() {
  // The seconds and nanoseconds lines may come in either order, so the time is built only when the
  // peer ends. 0 and 0 leave the zero time point.
  if (inPeer_ && (hsSec_ != 0 || hsNsec_ != 0)) {
    auto t = WgHandshakeTime(hsSec_, hsNsec_);
    if (!t) return false;
    dev_.peers.back().lastHandshake = *t;
  }
  // Reset so the next peer starts without a handshake.
  hsSec_ = hsNsec_ = 0;
  return true;
}

bool WgGetAnswerReader::Feed(std::string_view bytes) {
  // Parsing stops at the blank line; any bytes after it are ignored.
  while (!done_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // A piece without a line break waits in partial_. Example: "listen_" followed by
      // "port=51820\n" is taken as one line.
      partial_.append(bytes);
      return false;
    }
    std::string_view line = bytes.substr(0, nl);
    if (!partial_.empty()) {
      partial_.append(line);
      // line points into partial_, which is cleared only after take has used it.
      line = partial_;
    }
    bytes.remove_prefix(nl + 1);
    // Only a truly empty line ends the answer: once partial_ is joined in, the line is never
    // empty.
    if (line.empty()) {
      done_ = true;
    } else {
      take(line);
    }
    partial_.clear();
  }
  return done_;
}

void WgGetAnswerReader::take(std::string_view line) {
  std::size_t eq = line.find('=');
  std::string_view key = line.substr(0, eq);
  // errno is always recorded, even after a malformed line, and the last one wins.
  if (eq != std::string_view::npos && key == "errno") {
    errno_ = std::string(line.substr(eq + 1));
    return;
  }
  // After a malformed line only the errno line matters.
  if (malformed_) return;
  // Because of the early return above, only the first malformed line is kept.
  auto fail = [&](std::string_view what) { malformed_ = malformed(dev_.name, what); };
  if (eq == std::string_view::npos) return fail("line without '='");
  std::string_view value = line.substr(eq + 1);
  WgPeer* peer = inPeer_ ? &dev_.peers.back() : nullptr;
  // Keys not handled below are skipped silently.
  if (key == "public_key") {
    // A new public_key ends the previous peer, so that peer's handshake is completed first.
    if (!finishPeer()) return fail("last_handshake_time");
    auto k = parseHexKey(value);
    if (!k) return fail(key);
    dev_.peers.push_back(WgPeer{.publicKey = *k});
    inPeer_ = true;
  } else if (key == "private_key") {
    auto k = parseHexKey(value);
    if (!k) return fail(key);
    dev_.privateKey = *k;
  } else if (key == "listen_port") {
    if (!parseNumber(value, dev_.listenPort)) return fail(key);
  } else if (peer == nullptr) {
    return;  // device items we do not use (fwmark)
  } else if (key == "endpoint") {
    auto ep = parseEndpoint(value);
    if (!ep) return fail(key);
    peer->endpoint = *ep;
  } else if (key == "last_handshake_time_sec") {
    // Held in hsSec_ and only applied when the peer ends.
    if (!parseNumber(value, hsSec_)) return fail(key);
  } else if (key == "last_handshake_time_nsec") {
    if (!parseNumber(value, hsNsec_)) return fail(key);
  } else if (key == "rx_bytes") {
    if (!parseNumber(value, peer->rxBytes)) return fail(key);
  } else if (key == "tx_bytes") {
    if (!parseNumber(value, peer->txBytes)) return fail(key);
  } else if (key == "persistent_keepalive_interval") {
    std::int64_t s = 0;
    if (!parseNumber(value, s)) return fail(key);
    peer->keepalive = std::chrono::seconds(s);
  } else if (key == "allowed_ip") {
    auto p = ip::Prefix::Parse(value);
    if (!p) return fail(key);
    peer->allowedIps.push_back(*p);
  }
}

Result<WgDevice> WgGetAnswerReader::Finish() {
  // A last line with no line break is taken, but only when no blank line has ended the answer.
  if (!done_ && !partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    take(last);
  }
  long long code = 0;
  // errno is checked before malformed_, so a refusal is reported as a refusal. A missing errno
  // counts as malformed.
  if (!errno_ || !parseNumber(std::string_view(*errno_), code)) return malformed(dev_.name, "errno");
  if (code != 0) {
    return Error(fmt::format("wireguard device {}: request refused (errno={})", dev_.name, code), ErrorKind::kIo);
  }
  if (malformed_) return *malformed_;
  // Completes the last peer, which no later public_key has closed.
  if (!finishPeer()) return malformed(dev_.name, "last_handshake_time");
  return std::move(dev_);
}

Result<WgDevice> ParseWgGetAnswer(const std::string& name, std::string_view answer) {
  WgGetAnswerReader reader(name);
  // Feed's result is not needed: Finish judges both complete and incomplete answers.
  reader.Feed(answer);
  return reader.Finish();
}

namespace {

// Peers are matched by public key, as the device does.
void applyPeer(WgDevice& dev, const WgPeerConfig& pc) {
  auto it = std::find_if(dev.peers.begin(), dev.peers.end(),
                         [&](const WgPeer& p) { return p.publicKey == pc.publicKey; });
  if (pc.remove) {
    if (it != dev.peers.end()) dev.peers.erase(it);
    return;
  }
  if (it == dev.peers.end()) {
    dev.peers.push_back(WgPeer{.publicKey = pc.publicKey});
    // it now points at the peer just added.
    it = dev.peers.end() - 1;
  }
  // Unmapped like parsed endpoints, so a read-back compares equal.
  if (pc.endpoint) it->endpoint = WgEndpoint{pc.endpoint->addr.Unmap(), pc.endpoint->port};
  if (pc.keepalive) it->keepalive = *pc.keepalive;
  // Without replace, the new prefixes are added to the existing list.
  if (pc.replaceAllowedIps) it->allowedIps.clear();
  for (const auto& p : pc.allowedIps) {
    ip::Prefix m = p.Masked();
    // An allowed IP belongs to one peer only: the device moves it.
    for (auto& other : dev.peers) {
      std::erase(other.allowedIps, m);
    }
    it->allowedIps.push_back(m);
  }
}

}  // namespace

Status FakeWireGuardControl::ConfigureDevice(const std::string& name, const WgDeviceConfig& config) {
  std::lock_guard lock(mu_);
  // Recorded before the existence check, so pushes to a missing device are kept too.
  pushes_[name].push_back(config);
  auto dev = devices_.find(name);
  if (dev == devices_.end()) {
    return Error(fmt::format("wireguard device {} not found", name), ErrorKind::kNotFound);
  }
  std::optional<Failure> failure;
  // A planned failure is used up by this call only.
  if (auto f = failures_.find(name); f != failures_.end()) {
    failure = f->second;
    failures_.erase(f);
  }
  // Key and port are applied before any peer entry, even when the failure is at 0 peers.
  if (config.privateKey) dev->second.privateKey = config.privateKey;
  if (config.listenPort) dev->second.listenPort = *config.listenPort;
  for (std::size_t i = 0; i < config.peers.size(); ++i) {
    // Fails after appliedPeers entries. If that is at least the number of entries, all are applied
    // and the error comes at the end.
    if (failure && i == failure->appliedPeers) return failure->error;
    applyPeer(dev->second, config.peers[i]);
  }
  if (failure) return failure->error;
  return Ok();
}

Result<WgDevice> FakeWireGuardControl::ReadDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  auto dev = devices_.find(name);
  if (dev == devices_.end()) {
    return Error(fmt::format("wireguard device {} not found", name), ErrorKind::kNotFound);
  }
  // The caller gets a copy, taken while the lock is held.
  return dev->second;
}

void FakeWireGuardControl::AddDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  // Replaces an existing device of the same name with an empty one.
  devices_[name] = WgDevice{.name = name};
}

void FakeWireGuardControl::RemoveDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  devices_.erase(name);
}

bool FakeWireGuardControl::HasDevice(const std::string& name) const {
  std::lock_guard lock(mu_);
  return devices_.count(name) != 0;
}

void FakeWireGuardControl::FailNextConfigure(const std::string& name, std::size_t appliedPeers,
                                             Error error) {
  std::lock_guard lock(mu_);
  // Replaces any failure still pending for that device.
  failures_.insert_or_assign(name, Failure{appliedPeers, std::move(error)});
}

std::vector<WgDeviceConfig> FakeWireGuardControl::Pushes(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = pushes_.find(name);
  return it == pushes_.end() ? std::vector<WgDeviceConfig>{} : it->second;
}

void FakeWireGuardControl::ClearPushes() {
  std::lock_guard lock(mu_);
  pushes_.clear();
}

void FakeWireGuardControl::SetPeerCounters(const std::string& name, const WgKey& peer,
                                           std::int64_t rx, std::int64_t tx, WallTime lastHandshake) {
  std::lock_guard lock(mu_);
  auto dev = devices_.find(name);
  // An unknown device or key changes nothing.
  if (dev == devices_.end()) return;
  for (auto& p : dev->second.peers) {
    if (p.publicKey == peer) {
      p.rxBytes = rx;
      p.txBytes = tx;
      p.lastHandshake = lastHandshake;
    }
  }
}

}  // namespace qn::platform
