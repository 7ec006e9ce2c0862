/*
 * Builds the HTTP POST requests that open broker connections, and parses the answer head from the
 * same BufferedReader that later reads frames. Both request builders share one head whose
 * Content-Length is the body size. ReadResponseHead reads one line at a time against a byte budget
 * shared by all lines, stopping at the empty line so that any bytes after it stay buffered.
 */
#include "internal/brokerprotocol/upgrade.h"

#include <array>
#include <charconv>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/util/types/base64.h"

namespace qn::brokerprotocol {
namespace {

// Ends with the Content-Length line's CRLF; callers add any further headers, the blank line and
// the body.
std::string head(std::string_view host, std::string_view path, std::size_t bodySize) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Length: {}\r\n", path, host,
                     kUserAgent, bodySize);
}

// Strips only spaces and tabs, which is what surrounds header values here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Removes one LF and then one CR, so "a\r\n" and "a\n" both become "a".
std::string_view chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Error malformed(std::string_view what) {
  return Error(fmt::format("malformed HTTP response: {}", what), ErrorKind::kHttp);
}

}  // namespace

std::string BuildUpgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                                std::string_view body) {
  std::string out = head(host, path, body.size());
  out += "Connection: Upgrade\r\n";
  out += fmt::format("Sec-Websocket-Key: {}\r\n", key);
  out += "Sec-Websocket-Protocol: chat\r\n";
  out += "Sec-Websocket-Version: 13\r\n";
  out += "Upgrade: websocket\r\n\r\n";
  out += body;
  return out;
}

std::string BuildRequest(std::string_view host, std::string_view path, std::string_view body) {
  std::string out = head(host, path, body.size());
  out += "\r\n";
  out += body;
  return out;
}

// The generator is static and shared between callers, so drawing from it is serialised; it is
// seeded once from std::random_device.
std::string NewWebSocketKey() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  {
    std::lock_guard lk(mu);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  }
  return Base64Encode(bytes.data(), bytes.size());
}

// used totals the bytes of every line read so far, and each ReadLine is allowed only what remains
// of maxBytes, so 3000 short lines hit the same limit as one long line.
Result<ResponseHead> ReadResponseHead(const Scope& scope, BufferedReader& reader, std::size_t maxBytes) {
  std::size_t used = 0;
  auto next = [&]() -> Result<std::string> {
    if (used >= maxBytes) return Error(fmt::format("response head larger than {} bytes", maxBytes), ErrorKind::kHttp);
    auto line = reader.ReadLine(scope, maxBytes - used);
    if (!line.ok()) {
      // A kDecode failure from ReadLine, meaning no line end came within its allowance, is
      // reported as the head being too large, so both ways past the limit give the same text.
      if (line.error().kind() == ErrorKind::kDecode) {
        return Error(fmt::format("response head larger than {} bytes", maxBytes), ErrorKind::kHttp);
      }
      return line.error();
    }
    used += line->size();
    return line;
  };

  auto first = next();
  if (!first.ok()) return first.error();
  std::string_view status = chomp(*first);
  // In "HTTP/1.1 101 Switching Protocols", index 7 is the minor version digit, index 8 a space,
  // indices 9–11 the code and index 12 a space; "HTTP/1.0 200" is the shortest valid line at 12
  // characters.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[7] < '0' || status[7] > '9' ||
      status[8] != ' ') {
    return malformed("bad status line");
  }
  ResponseHead out;
  std::string_view code = status.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  // Rejects "2x0" (from_chars stops early) and "2000K" (index 12 is '0', not a space), as well as
  // codes below 100.
  if (ec != std::errc() || end != code.data() + 3 || out.status < 100 || (status.size() > 12 && status[12] != ' ')) {
    return malformed("bad status code");
  }
  // The reason starts after the space at index 12; a line of exactly 12 or 13 characters leaves it
  // empty.
  if (status.size() > 13) out.reason = std::string(status.substr(13));

  for (;;) {
    auto line = next();
    if (!line.ok()) return line.error();
    std::string_view text = chomp(*line);
    // The empty line ends the head; any bytes after it stay in the reader for ReadFrame.
    if (text.empty()) return out;
    auto colon = text.find(':');
    // A colon at position 0 would mean an empty header name.
    if (colon == std::string_view::npos || colon == 0) return malformed("bad header line");
    out.headers.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
  }
}

}  // namespace qn::brokerprotocol
