/*
 * Finds which control plane serves an e-mail address. GetApiWithTimeout builds a qnsaClient and
 * calls GetEnvironmentByEmail up to three times, each try under an n-second deadline taken from
 * the caller's scope. Each lookup escapes the address into the query, checks the composed request
 * URL, sends it and decodes the JSON answer. CheckEnvironment then puts the answer's address
 * through the same checkSecureAddress filter, and kApiPath is appended. Every failure becomes one
 * of the client's three fixed errors, and the retry loop compares against them to decide whether
 * to try again.
 */
#include "internal/client/qnsa/qnsa.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <tuple>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/ip/addr.h"

namespace qn::qnsa {

namespace {

constexpr std::string_view kSecureScheme = "https://";

// Owns a libcurl URL handle for one parse and cleans it up when it leaves scope; h can be null if
// curl_url fails, and checkSecureAddress tests for that before use.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// True only when the part parses and is non-empty, so an empty host or user counts as absent;
// value is freed on every path, including when it stayed null.
bool hasPart(CURLU* h, CURLUPart part) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(h, part, &value, 0);
  bool present = rc == CURLUE_OK && value != nullptr && value[0] != '\0';
  curl_free(value);
  return present;
}

// Gives "" when the part is missing or does not parse, so a caller can compare the result with the
// expected text without a separate check.
std::string getPart(CURLU* h, CURLUPart part) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(h, part, &value, 0) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// Whitespace and control bytes never belong in an address we pass on.
bool hasControlOrSpace(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool allDigits(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

bool allHexDigits(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// A DNS name, or an IPv4 address in dotted decimal as it is written. A name whose last label
// reads as a number is no name: resolvers and URL parsers take "443", "2130706433",
// "0x7f000001", "0177.0.0.1" or "127.1" for IPv4 addresses in other notations.
bool plainHost(std::string_view host) {
  // One trailing dot is allowed as the fully qualified form: "a-1.example." is checked as
  // "a-1.example"; 253 and 63 are the DNS limits for a whole name and for one label.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // An empty label refuses "a..example" and a leading dot, and a hyphen may not open or close a
    // label, as in "-a.example".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Only a numeric last label sends the whole name to the IP parser: "1.example" ends in "example"
  // and passes, while "127.1", "a.0x7f" and "10.1.2.3.4" must parse as an IPv4 address as a whole,
  // which the test table expects them not to.
  bool hex = last.starts_with("0x") || last.starts_with("0X");
  bool numeric = allDigits(last) || (hex && allHexDigits(last.substr(2)));
  if (!numeric) return true;
  auto address = ip::Addr::Parse(host);
  return address.has_value() && address->Is4();
}

// host[:port] with a DNS name, an IPv4 address or a bracketed IPv6 address. The URL parser
// alone would take "https://http://x" as the host "http" with an empty port.
bool plainAuthority(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = authority.substr(1, close - 1);
    auto address = ip::Addr::Parse(literal);
    if (!address || !address->Is6() || literal.find('%') != std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    std::string_view host = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (!plainHost(host)) return false;
  }
  // With no colon the port stays empty, and allDigits("") is true, so it passes; otherwise at most
  // five digits, so ":99999999" is refused.
  return port.size() <= 5 && allDigits(port);
}

// An https address with a host and no user part; parsed by the same library that sends.
Status checkSecureAddress(const std::string& text, bool allowQuery) {
  // The cheap text checks run first, then libcurl parses the very string it will later send, so
  // both views of the address must agree.
  if (hasControlOrSpace(text)) return Error("address holds spaces or control characters", ErrorKind::kInvalidArgument);
  if (!text.starts_with(kSecureScheme)) return Error("address is not https", ErrorKind::kInvalidArgument);
  std::string_view rest = std::string_view(text).substr(kSecureScheme.size());
  if (!plainAuthority(rest.substr(0, rest.find_first_of("/?#")))) {
    return Error("address has no plain host", ErrorKind::kInvalidArgument);
  }
  UrlHandle url;
  if (url.h == nullptr) return Error("cannot parse address", ErrorKind::kGeneric);
  if (CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error(fmt::format("address does not parse: {}", curl_url_strerror(rc)), ErrorKind::kInvalidArgument);
  }
  if (getPart(url.h, CURLUPART_SCHEME) != "https") return Error("address is not https", ErrorKind::kInvalidArgument);
  if (!hasPart(url.h, CURLUPART_HOST)) return Error("address has no host", ErrorKind::kInvalidArgument);
  // Any '@' in the raw text refuses the address, even in a path, besides what the parser reports
  // as user or password.
  if (hasPart(url.h, CURLUPART_USER) || hasPart(url.h, CURLUPART_PASSWORD) || text.find('@') != std::string::npos) {
    return Error("address has a user part", ErrorKind::kInvalidArgument);
  }
  // allowQuery is true only for the outgoing lookup URL, which carries "?email="; the raw text
  // test also catches a '?' or '#' that leaves the parsed part empty.
  if (!allowQuery && (hasPart(url.h, CURLUPART_QUERY) || hasPart(url.h, CURLUPART_FRAGMENT) ||
                      text.find_first_of("?#") != std::string::npos)) {
    return Error("address has a query or fragment", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

}  // namespace

// Example: "a+b&c=d@x" becomes "a%2Bb%26c%3Dd%40x", and "user name" becomes "user+name"; the
// reserve covers the worst case of three output bytes per input byte.
std::string QueryEscape(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble, then the low one: '@' is 0x40, giving "%40".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> CheckEnvironment(const std::string& environment) {
  std::string address = environment.starts_with(kSecureScheme) ? environment : std::string(kSecureScheme) + environment;
  if (Status s = checkSecureAddress(address, false); !s) return s.error();
  while (address.size() > kSecureScheme.size() && address.back() == '/') address.pop_back();
  return address;
}

// The three error texts are built once from settings; GetApiWithTimeout tells the outcomes apart
// by comparing the returned error with these objects.
qnsaClient::qnsaClient(Settings settings, std::shared_ptr<interfaces::ClientLogger> logger)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      // No time-out of its own: the caller's scope bounds the request and its answer.
      http_(clientutil::NewHttpClient(settings_.tls, std::nullopt)),
      errUnreachable_(settings_.baseURI + " is unreachable, please check your network settings and try again!"),
      errUnknownEmail_("Unknown E-mail, please check your E-Mail address!"),
      errUnexpected_("An unexpected error occurred, please contact " + settings_.supportContact + "!") {}

Result<std::string> qnsaClient::GetEnvironmentByEmail(const Scope& scope, const std::string& address) const {
  clientutil::HttpRequest request;
  request.method = "GET";
  // baseURI must end in '/' for "environment/api" to join it properly.
  request.url = settings_.baseURI + "environment/api?" + "email=" + QueryEscape(address);
  // A composed URL that fails the check, for example because baseURI is not https, is reported as
  // an unknown e-mail, which also stops the retries.
  if (Status s = checkSecureAddress(request.url, true); !s) {
    logger_->Error("cannot build the lookup request: {}", s.error().Text());
    return errUnknownEmail_;
  }

  auto response = http_->Do(scope, request);
  if (!response) {
    logger_->Error("{}", response.error().Text());
    return errUnreachable_;
  }
  // Every status other than 200, 500 included, maps to the unknown-e-mail error, which
  // GetApiWithTimeout does not retry.
  if (response->statusCode != 200) {
    // Starting one byte before the end of baseURI keeps its final '/', so the target reads
    // "/environment/api?email=...".
    logger_->DebugResponseBody(interfaces::ResponseView{
        .target = request.url.substr(settings_.baseURI.size() - 1),
        .status = response->statusCode,
        .contentType = response->headers.Get("Content-Type"),
        .body = response->body,
    });
    return errUnknownEmail_;
  }
  environmentResponse answer;
  if (Status s = json::Unmarshal(response->body, answer); !s) {
    logger_->Error("cannot decode the lookup answer: {}", s.error().Text());
    return errUnexpected_;
  }
  auto environment = CheckEnvironment(answer.Environment);
  if (!environment) {
    // The address becomes the control plane of every later request: only a plain https
    // server address is taken.
    logger_->Error("unusable environment address in the lookup answer: {}", environment.error().Text());
    return errUnexpected_;
  }
  return environment;
}

Result<std::string> GetApiWithTimeout(const Scope& scope, std::shared_ptr<interfaces::ClientLogger> logger,
                                      const std::string& email, const std::string& domain,
                                      const Settings& settings) {
  // A non-empty domain replaces the user's address with that domain's no-reply address.
  const std::string address = domain.empty() ? email : "no-reply@" + domain;
  qnsaClient client(settings, logger);
  Error last = client.ErrUnexpected();
  // Try n gets n seconds, so the tries are bounded by 1, 2 and 3 seconds, and the caller's own
  // deadline can cut any of them shorter.
  for (int n = 1; n <= 3; ++n) {
    Scope attempt = scope.WithTimeout(std::chrono::seconds(n));
    auto environment = client.GetEnvironmentByEmail(attempt, address);
    // Cancelling releases this try's deadline before the next try makes its own.
    attempt.Cancel();
    if (environment) return *environment + kApiPath;
    last = environment.error();
    // Only this error ends the loop at once; unreachable and unexpected answers are tried again.
    if (last == client.ErrUnknownEmail()) {
      logger->Error("QNSA did not recognize email: {}", last.Text());
      return last;
    }
    if (last == client.ErrUnreachable()) {
      logger->Error("QNSA did not respond: {} on {}. try.", last.Text(), n);
    } else {
      logger->Error("Unexpected error: {} on {}. try", last.Text(), n);
    }
    // Tries after the caller gave up would only fail at once.
    if (scope.Done()) break;
  }
  // After three failed tries, or when the caller's scope ends early, the latest error is returned.
  return last;
}

}  // namespace qn::qnsa
