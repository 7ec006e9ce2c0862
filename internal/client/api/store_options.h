// The service host's options store seen as the client's options.
#pragma once

#include <memory>

#include "internal/client/api/system_options.h"
#include "internal/client/options/options.h"

namespace qn::client {

std::shared_ptr<SystemOptions> FromStore(std::shared_ptr<options::OptionsStore> store);

}  // namespace qn::client
