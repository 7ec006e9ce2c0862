// The host information collector as far as this build collects it: the machine identifier,
// which is also the host identifier of every authentication request. Host facts, addresses,
// hardware and the DNS Server role are not collected yet.
#pragma once

#include "internal/client/api/components.h"
#include "internal/platform/registry.h"
#include "internal/util/types/uuid.h"

namespace qn::info {

inline constexpr const char* kQuenloftKey = "SOFTWARE\\Quenloft";
inline constexpr const char* kMachineIDValue = "QN-MachineID";

// Reads the machine identifier, or makes and stores a new one when none can be read. The key
// is made at installation and is not created here.
Result<Uuid> MachineID(const platform::Registry& hive);

class Collector : public client::HostInfo {
 public:
  explicit Collector(platform::Registry hive) : hive_(std::move(hive)) {}
  // Fills HostID (read once per process) and sets Updated afresh for each new uptime: true
  // at the start of a lifetime or when the record changed. A stored identifier that cannot
  // be used leaves HostID nil; the client then refuses its options with an error status
  // instead of restarting the process over the same data.
  void UpdateInfo(models::ClientInfo& info) override;
  bool UpdatePosture(models::ClientInfo&, client::HashStore&) override { return false; }
  bool DidPostureChange() override { return false; }
  void UnsubscribeWscChanges() override {}

 private:
  platform::Registry hive_;
  Uuid hostId_;
};

}  // namespace qn::info
