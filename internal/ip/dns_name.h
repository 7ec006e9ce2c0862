// Host names as the host settings accept them: dot-separated labels of letters, digits,
// hyphens and underscores (1 to 63 characters, no hyphen at either end), 253 characters at
// most, an optional final dot. Nothing else can reach a hosts file or a command.
#pragma once

#include <string_view>

namespace qn::ip {

bool IsDnsName(std::string_view name);

}  // namespace qn::ip
