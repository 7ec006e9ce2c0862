// The text forms of identifiers, times and bytes in the records: UUIDs, RFC 3339 and RFC 1123
// times, standard base64 and hexadecimal. Whatever parses is written in a form that parses
// to the same value.
#include "fuzz/fuzz_check.h"
#include "internal/util/types/base64.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  std::string_view text = fuzz::AsText(data, size);

  if (auto u = Uuid::Parse(text)) {
    std::string written = u->String();
    QN_FUZZ_CHECK(IsCanonicalUuid(written), "a UUID is written in a form that is not canonical");
    QN_FUZZ_CHECK(Uuid::Parse(written) == u, "a UUID changed when read back");
  }
  QN_FUZZ_CHECK(!IsCanonicalUuid(text) || Uuid::Parse(text).has_value(), "a canonical UUID does not parse");

  for (auto parsed : {Time::ParseRfc3339(text), Time::ParseRfc1123(text)}) {
    if (!parsed) continue;
    QN_FUZZ_CHECK(parsed->Nanos() >= 0 && parsed->Nanos() < 1'000'000'000, "nanoseconds out of range");
    auto again = Time::ParseRfc3339(parsed->Rfc3339());
    QN_FUZZ_CHECK(again.has_value(), "a parsed time is written in a form that does not parse");
    QN_FUZZ_CHECK(*again == *parsed, "a time changed when read back");
  }

  if (auto bytes = Base64Decode(text)) {
    QN_FUZZ_CHECK(Base64Encode(*bytes) == text, "base64 that decodes is not the standard form");
  }
  Bytes raw(data, data + size);
  QN_FUZZ_CHECK(Base64Decode(Base64Encode(raw)) == raw, "bytes changed through base64");
  if (auto bytes = HexDecode(text)) {
    QN_FUZZ_CHECK(HexDecode(HexEncode(bytes->data(), bytes->size())) == bytes, "bytes changed through hex");
  }
  return 0;
}
