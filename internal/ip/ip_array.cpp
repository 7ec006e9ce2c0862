/*
 * Gives an IpArray's text form as hexadecimal of its sixteen bytes.
 */
#include "internal/ip/ip_array.h"

#include "internal/util/types/base64.h"

namespace qn::ip {

std::string IpArray::String() const { return HexEncode(Bytes.data(), Bytes.size()); }

}  // namespace qn::ip
