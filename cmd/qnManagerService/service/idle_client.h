// Stands in for the control-plane client until it is wired into the service host: it keeps
// the host's contract (Run holds the running state until its scope ends) and logs.
#pragma once

#include <memory>

#include "cmd/qnManagerService/service/host.h"

namespace qn::service {

std::shared_ptr<HostedClient> NewIdleClient();

}  // namespace qn::service
