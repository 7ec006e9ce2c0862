/*
 * Drops one final dot, then accepts 1 to 253 characters made of labels of 1 to 63 letters, digits,
 * '-' or '_', none starting or ending with '-'.
 */
#include "internal/ip/dns_name.h"

namespace qn::ip {

bool IsDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    // The last label has no dot after it, so reaching it ends the walk with success.
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace qn::ip
