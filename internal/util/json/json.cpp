/*
 * Reads an entire stream into a string in 8 KiB chunks, failing with a decode error as soon as the
 * text grows past maxBytes.
 */
#include "internal/util/json/json.h"

namespace qn::json {

Result<std::string> ReadBody(std::istream& in, std::size_t maxBytes) {
  std::string text;
  char buf[8192];
  // read fails on the last partial chunk, so the gcount test still appends it; the next pass reads
  // nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each append, so a body of exactly maxBytes passes, and up to one chunk more
    // may be read before the failure.
    if (text.size() > maxBytes) {
      return Error("json: body larger than " + std::to_string(maxBytes) + " bytes", ErrorKind::kDecode);
    }
  }
  return text;
}

}  // namespace qn::json
