/*
 * Splits configuration lists at a separator and joins them back; because SplitText keeps empty
 * pieces, joining its pieces with the same separator gives back the original text.
 */
#include "internal/util/types/text.h"

namespace qn {

std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string JoinText(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace qn
