// GetIpForwardTable2, CreateIpForwardEntry2, DeleteIpForwardEntry2 and GetAdaptersAddresses
// are not written yet: every call refuses, so the router logs and adds no route.
#include "internal/platform/ip_routes.h"

namespace qn::platform {

namespace {
Error notYet() { return Error("IPv4 routes are not available in this build yet", ErrorKind::kUnsupported); }
}  // namespace

Result<std::vector<IpForwardRow>> GetIpForwardTable4() { return notYet(); }
Status CreateIpForwardEntry4(const IpForwardRow&) { return notYet(); }
Status DeleteIpForwardEntry4(const IpForwardRow&) { return notYet(); }
Result<std::vector<IpAdapterRow>> GetAdapters4() { return notYet(); }

}  // namespace qn::platform
