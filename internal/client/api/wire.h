// Small helpers for the control-plane requests: JSON bodies and decoding answers.
#pragma once

#include <string>

#include "internal/client/api/http.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/util/json/codec.h"

namespace qn::client {

template <class T>
std::string ToJson(const T& value) {
  auto text = json::Marshal(value);
  return text ? *text : std::string();
}

// Decodes an answer body; a failure is logged (without the body, which may hold secrets).
template <class T>
Status DecodeBody(interfaces::ClientLogger& logger, const HttpResponse& response, T& out) {
  auto s = json::Unmarshal(response.body, out);
  if (!s.ok()) logger.Error("{}", s.error().message());
  return s;
}

inline interfaces::ResponseView ViewOf(const HttpResponse& r) {
  return interfaces::ResponseView{.target = r.target, .status = r.status, .contentType = r.Header("Content-Type"),
                                  .body = r.body, .readError = {}};
}

inline HttpRequest JsonRequest(const std::string& method, const std::string& url, std::string body,
                               const std::string* bearer) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return req;
}

}  // namespace qn::client
