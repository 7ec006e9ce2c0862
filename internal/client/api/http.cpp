/*
 * Helpers for the HTTP code: a header lookup that ignores case, the status text for a numeric
 * code, and a URL's path and query with any fragment removed.
 */
#include "internal/client/api/http.h"

#include <cctype>

namespace qn::client {

namespace {
// Casts to unsigned char so that tolower stays defined for bytes above 127.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  // The first match wins; no match gives an empty string.
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

std::string StatusText(int status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 409: reason = "Conflict"; break;
    case 424: reason = "Failed Dependency"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string text = std::to_string(status);
  // Codes not in the table give the number alone, so 418 yields "418".
  if (*reason) text += std::string(" ") + reason;
  return text;
}

std::string TargetOf(std::string_view url) {
  auto scheme = url.find("://");
  // Without "://" the input comes back unchanged.
  if (scheme == std::string_view::npos) return std::string(url);
  auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return "/";
  auto end = url.find('#', path);
  return std::string(url.substr(path, end == std::string_view::npos ? url.size() - path : end - path));
}

}  // namespace qn::client
