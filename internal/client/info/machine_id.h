// The machine identifier, which is also the host identifier of every authentication request.
#pragma once

#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/uuid.h"

namespace qn::info {

inline constexpr const char* kQuenloftKey = "SOFTWARE\\Quenloft";
inline constexpr const char* kMachineIDValue = "QN-MachineID";

// Reads the machine identifier, or makes and stores a new one when none can be read. The key
// is made at installation and is not created here.
Result<Uuid> MachineID(const platform::Registry& hive);

}  // namespace qn::info
