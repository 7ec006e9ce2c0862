// The environment lookup's answer: its body decoded, and the address in it made into the
// control plane's address, which every later request goes to. Error answers are logged
// with their secret values masked.
#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "internal/client/qnsa/qnsa.h"
#include "internal/client/util/simple_logger.h"

namespace {

using namespace qn;

void checkAddress(const std::string& address) {
  QN_FUZZ_CHECK(address.starts_with("https://"), "the control plane's address is not https");
  QN_FUZZ_CHECK(address.find_first_of("@?#") == std::string::npos, "the address kept a user part, query or fragment");
  QN_FUZZ_CHECK(std::none_of(address.begin(), address.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }),
                "the address holds spaces or control characters");
  auto again = qnsa::CheckEnvironment(address);
  QN_FUZZ_CHECK(again.ok() && *again == address, "a checked address does not pass the check again unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  qnsa::environmentResponse answer;
  if (json::Unmarshal(body, answer).ok()) {
    if (auto address = qnsa::CheckEnvironment(answer.Environment); address.ok()) checkAddress(*address);
  }
  // The raw text as an address too: most mutations of a JSON answer stop being JSON.
  if (auto address = qnsa::CheckEnvironment(std::string(body)); address.ok()) checkAddress(*address);
  (void)clientutil::MaskedJsonText(body);

  std::string escaped = qnsa::QueryEscape(std::string(body));
  QN_FUZZ_CHECK(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%") ==
                    std::string::npos,
                "a query value escaped into reserved characters");
  return 0;
}
