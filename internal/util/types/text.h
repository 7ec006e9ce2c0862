// Text lists as the configuration writes them ("a,b,c").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Every piece between separators, empty ones included: "" gives one empty piece, "a,,b"
// three. Pieces are not trimmed.
std::vector<std::string> SplitText(std::string_view text, char separator);
std::string JoinText(const std::vector<std::string>& pieces, char separator);

}  // namespace qn
