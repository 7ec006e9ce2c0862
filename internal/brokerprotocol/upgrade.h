// The HTTP/1.1 exchange that opens a broker connection on a TLS stream: a POST request
// (an upgrade to frames for "/classify" and "/connection", a plain one for "/update") and the
// head of the answer. Only the status code of the answer counts; after a 101 the same
// buffered reader carries on with the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/brokerprotocol/frame.h"
#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::brokerprotocol {

inline constexpr std::string_view kUserAgent = "qnManagerService";

// The answer head may take this long as a whole, and be this large, before the attempt fails:
// a broker that trickles bytes or never ends its head cannot hold a connection task.
inline constexpr Duration kResponseHeadLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// The upgrade request: request line, Host exactly as configured, User-Agent, Content-Length,
// the five upgrade headers in canonical form and ascending order, an empty line, the body.
std::string BuildUpgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                                std::string_view body);
// The plain request: request line, Host, User-Agent, Content-Length, an empty line, the body.
std::string BuildRequest(std::string_view host, std::string_view path, std::string_view body);

// Standard base64 of 16 bytes from a non-cryptographic source (24 characters with padding):
// the key only marks the request as an upgrade, it protects nothing.
std::string NewWebSocketKey();

struct ResponseHead {
  int status = 0;
  std::string reason;
  // Names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the status line and header lines up to the empty line that ends the head, and nothing
// beyond it. Lines end with CRLF or a bare LF. A head larger than maxBytes, a status line that
// is not "HTTP/1.x NNN ...", or a header line without a colon fails with kHttp.
Result<ResponseHead> ReadResponseHead(const Scope& scope, BufferedReader& reader,
                                      std::size_t maxBytes = kMaxResponseHead);

}  // namespace qn::brokerprotocol
