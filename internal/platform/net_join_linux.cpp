/*
 * Answers the join query on Linux from a JSON file under MachineRoot(), falling back to the
 * NetJoinState defaults when the file yields no text. SetNetJoinState writes that file, so a later
 * query sees the new membership.
 */
#include "internal/platform/net_join.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"
#include "internal/platform/service_database_linux.h"

namespace qn::platform {

namespace {
std::filesystem::path statePath() { return MachineRoot() / "net-join.json"; }
}  // namespace

NetApiStatus NetGetJoinInformation(std::string* name, NetSetupJoinStatus* status) {
  if (name == nullptr || status == nullptr) return 87;  // ERROR_INVALID_PARAMETER
  NetJoinState state;
  if (auto text = servicedb::ReadWholeFile(statePath().string())) {
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object and so gets the failure code below.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return 1726;  // RPC_S_CALL_FAILED: the membership cannot be read
    // value throws when a key is present with the wrong type, for example "status": "x"; that is
    // caught and answered with the same failure code.
    try {
      state.name = j.value("name", state.name);
      state.status = static_cast<NetSetupJoinStatus>(j.value("status", static_cast<std::uint32_t>(state.status)));
      state.failure = j.value("failure", kNerrSuccess);
    } catch (const std::exception&) {
      return 1726;
    }
  }
  // A stored failure is returned in place of an answer, leaving name and status untouched.
  if (state.failure != kNerrSuccess) return state.failure;
  *name = state.name;
  *status = state.status;
  return kNerrSuccess;
}

Status SetNetJoinState(const NetJoinState& state) {
  nlohmann::json j;
  j["name"] = state.name;
  j["status"] = static_cast<std::uint32_t>(state.status);
  j["failure"] = state.failure;
  std::error_code ec;
  // Creating the root reports through ec instead of throwing; the caller gets the atomic write's
  // status.
  std::filesystem::create_directories(MachineRoot(), ec);
  return servicedb::WriteFileAtomic(statePath().string(), j.dump());
}

}  // namespace qn::platform
