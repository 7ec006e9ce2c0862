// DNS messages (RFC 1035) as the local DNS server reads queries and writes answers. Names
// are text: labels joined by dots, ending in a dot, letter case as written; a dot or a
// backslash inside a label is written "\." or "\\", other bytes outside printable ASCII as
// "\DDD", so that no name read here can pass for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/errors/error.h"
#include "internal/util/types/base64.h"

namespace qn::provider {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::size_t kMaxUdpAnswer = 512;

struct DnsHeader {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool authenticData = false;
  bool checkingDisabled = false;
  std::uint8_t rcode = 0;
};

struct DnsQuestion {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIN;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIN;
  std::uint32_t ttl = 0;
  Bytes data;
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;
};

// A malformed message fails with kDecode and says where; the input is never echoed.
Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> wire);

// The wire form. When it would exceed limit, records are left out from the end and the
// truncated flag is set. A name that cannot be written (a label over 63 bytes, a name over
// 255) fails.
Result<Bytes> PackDnsMessage(const DnsMessage& message, std::size_t limit = kMaxUdpAnswer);

// The reply skeleton: identifier and operation code of the query, the response flag, for a
// standard query the recursion-desired and checking-disabled flags, and its first question.
DnsMessage ReplyTo(const DnsMessage& query);

// An A record (class IN) with the address's four bytes.
DnsRecord ARecord(std::string name, const std::array<std::uint8_t, 4>& address, std::uint32_t ttl = 0);

// The name in lower case (ASCII letters only; escapes stay as they are).
std::string LowerName(std::string_view name);

}  // namespace qn::provider
