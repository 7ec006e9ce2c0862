// The machine's store of trusted root certificates, for TLS clients that must trust what the
// machine trusts. On Linux the stand-in for the machine store is the PEM files in
// MachineRoot()/certificates/Root, trusted in addition to the TLS library's own roots.
#pragma once

#include <string>

#include "internal/util/errors/error.h"

namespace qn::platform {

// The trusted roots as PEM text when the machine adds any to the TLS library's own set;
// empty when the library's set is the whole store (the caller then keeps its default).
Result<std::string> MachineTrustedRoots();

}  // namespace qn::platform
