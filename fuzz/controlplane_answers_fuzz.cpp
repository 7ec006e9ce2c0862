// Answers of the control plane: the first byte picks the record the client decodes the body
// into ('a' the first, 'b' the second, ...), the rest is the body. Every body also goes
// through the debug dump of an answer and the masking of secret values.
#include <array>
#include <functional>
#include <optional>

#include "fuzz/fuzz_check.h"
#include "internal/client/api/records.h"
#include "internal/client/util/simple_logger.h"
#include "internal/models/config.h"
#include "internal/models/device.h"

namespace {

using namespace qn;

void configDetails(std::string_view body) {
  models::ClientConfig config;
  if (!json::Unmarshal(body, config).ok()) return;
  fuzz::CheckWrittenBack(config);
  // Each peer's comma list of allowed addresses, as the tunnel manager reads it.
  for (const auto& peer : config.Peers) {
    if (!peer) continue;
    std::string_view rest = peer->AllowedIps;
    for (auto comma = rest.find(','); !rest.empty(); comma = rest.find(',')) {
      if (auto p = ip::Prefix::Parse(rest.substr(0, comma))) (void)p->Masked();
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    (void)models::ValidateDNSName(peer->Hostname);
  }
}

void basicConfig(std::string_view body) {
  // A JSON null is an answer without configuration.
  std::optional<models::BasicClientConfig> basic;
  if (json::Unmarshal(body, basic).ok() && basic) fuzz::CheckWrittenBack(*basic);
}

void serverUris(std::string_view body) {
  models::ServerUris uris;
  if (!json::Unmarshal(body, uris).ok()) return;
  fuzz::CheckWrittenBack(uris);
  (void)models::RelayAddresses(uris);
}

const std::array<std::function<void(std::string_view)>, 13> kAnswers = {
    fuzz::DecodeAndWriteBack<client::HeadlessAuthenticationResponse>,
    fuzz::DecodeAndWriteBack<client::AuthenticationResponse>,
    fuzz::DecodeAndWriteBack<client::PollAuthenticationErrorResponse>,
    fuzz::DecodeAndWriteBack<client::RefreshResponse>,
    fuzz::DecodeAndWriteBack<client::NewClientResponse>,
    fuzz::DecodeAndWriteBack<client::HeartbeatResponse>,
    fuzz::DecodeAndWriteBack<client::SyncGroupsData>,
    basicConfig,
    fuzz::DecodeAndWriteBack<models::ClientCertificate>,
    configDetails,
    serverUris,
    fuzz::DecodeAndWriteBack<models::ClientInfo>,
    fuzz::DecodeAndWriteBack<models::ErrorResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  kAnswers[static_cast<std::uint8_t>(data[0] - 'a') % kAnswers.size()](body);
  if (auto value = json::Parse(body); value.ok()) (void)json::Dump(*value, "", false);
  (void)clientutil::MaskedJsonText(body);
  return 0;
}
