/*
 * Shared helpers for the platform-specific host-fact readers. ParseNumber turns a registry string
 * into a 32-bit number, and ReadCurrentVersion fills a HostFacts from the CurrentVersion key of
 * the given Registry. Each stops at the first missing required value, and fields already set stay
 * in place.
 */
#include "internal/platform/host_facts.h"

#include <charconv>

#include <fmt/format.h>

namespace qn::platform::detail {

Result<std::uint32_t> ParseNumber(std::string_view name, std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars rejects empty text, signs, spaces and values above 4294967295. The pointer test
  // also rejects trailing text, so "22631a" stops at 'a' and fails.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Error(fmt::format("host facts: {} is not a number", name), ErrorKind::kDecode);
  }
  return v;
}

Status ReadCurrentVersion(const Registry& hive, bool requireVersionNumbers, HostFacts& f) {
  auto cv = hive.OpenKey(kCurrentVersionKey, RegistryAccess::kRead);
  if (!cv) return cv.error().Wrap(std::string("host facts: open ") + kCurrentVersionKey);
  auto product = cv->GetStringValue("ProductName");
  if (!product) return product.error().Wrap("host facts: ProductName");
  f.productName = *product;
  if (auto csd = cv->GetStringValue("CSDVersion")) f.csdVersion = *csd;
  auto build = cv->GetStringValue("CurrentBuildNumber");
  if (!build) return build.error().Wrap("host facts: CurrentBuildNumber");
  auto buildNumber = ParseNumber("CurrentBuildNumber", *build);
  if (!buildNumber) return buildNumber.error();
  f.buildNumber = *buildNumber;
  // Each pair holds a value name and the field it fills. When the value is not required, a missing
  // one leaves its field as it was, which is 0 for a fresh HostFacts.
  for (auto [name, field] : {std::pair{"CurrentMajorVersionNumber", &f.majorVersion},
                             std::pair{"CurrentMinorVersionNumber", &f.minorVersion}}) {
    auto v = cv->GetIntegerValue(name);
    if (!v && requireVersionNumbers) return v.error().Wrap(std::string("host facts: ") + name);
    if (v) *field = static_cast<std::uint32_t>(*v);
  }
  if (auto ubr = cv->GetIntegerValue("UBR")) f.updateBuildRevision = static_cast<std::uint32_t>(*ubr);
  return Ok();
}

}  // namespace qn::platform::detail
