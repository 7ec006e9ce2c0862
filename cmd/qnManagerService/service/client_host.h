// The control-plane client that the installed service runs, with the components it drives.
// Components that this build does not have yet are stand-ins that say so in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/qnManagerService/service/host.h"
#include "internal/client/api/components.h"

namespace qn::service {

struct ClientHostParts {
  // The service's own program path; the tunnel service's program is found beside it.
  std::string programPath;
  // Ends the process after a failure of the run task; none: the process exits with it.
  std::function<void(int)> exitProcess;
};

std::shared_ptr<HostedClient> NewHostedClient(std::shared_ptr<options::OptionsStore> store, const std::string& version,
                                              std::shared_ptr<logbundle::LogCollector> collector,
                                              ClientHostParts parts);

}  // namespace qn::service
