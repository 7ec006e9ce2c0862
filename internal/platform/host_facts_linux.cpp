#include "internal/platform/host_facts.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace qn::platform {

namespace {

Result<std::uint32_t> parseNumber(std::string_view name, std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Error(fmt::format("host facts: {} is not a number", name), ErrorKind::kDecode);
  }
  return v;
}

std::uint16_t architectureOf(std::string_view name) {
  struct Entry {
    const char* name;
    std::uint16_t value;
  } entries[] = {{"x86", kProcessorArchitectureIntel},
                 {"ARM", kProcessorArchitectureArm},
                 {"IA64", kProcessorArchitectureIa64},
                 {"AMD64", kProcessorArchitectureAmd64},
                 {"ARM64", kProcessorArchitectureArm64}};
  for (const auto& e : entries) {
    if (name == e.name) return e.value;
  }
  return kProcessorArchitectureUnknown;
}

Result<std::string> physicalHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::FromErrno("host facts: gethostname", errno);
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

}  // namespace

Result<HostFacts> ReadHostFacts() { return ReadHostFactsFrom(LocalMachine()); }

Result<HostFacts> ReadHostFactsFrom(const Registry& hive) {
  HostFacts f;
  auto host = physicalHostname();
  if (!host) return host.error();
  f.hostname = *host;

  auto cv = hive.OpenKey(kCurrentVersionKey, RegistryAccess::kRead);
  if (!cv) return cv.error().Wrap(std::string("host facts: open ") + kCurrentVersionKey);
  auto product = cv->GetStringValue("ProductName");
  if (!product) return product.error().Wrap("host facts: ProductName");
  f.productName = *product;
  if (auto csd = cv->GetStringValue("CSDVersion")) f.csdVersion = *csd;
  auto build = cv->GetStringValue("CurrentBuildNumber");
  if (!build) return build.error().Wrap("host facts: CurrentBuildNumber");
  auto buildNumber = parseNumber("CurrentBuildNumber", *build);
  if (!buildNumber) return buildNumber.error();
  f.buildNumber = *buildNumber;
  auto major = cv->GetIntegerValue("CurrentMajorVersionNumber");
  if (!major) return major.error().Wrap("host facts: CurrentMajorVersionNumber");
  auto minor = cv->GetIntegerValue("CurrentMinorVersionNumber");
  if (!minor) return minor.error().Wrap("host facts: CurrentMinorVersionNumber");
  f.majorVersion = static_cast<std::uint32_t>(*major);
  f.minorVersion = static_cast<std::uint32_t>(*minor);
  if (auto ubr = cv->GetIntegerValue("UBR")) f.updateBuildRevision = static_cast<std::uint32_t>(*ubr);

  auto env = hive.OpenKey(kProcessorEnvironmentKey, RegistryAccess::kRead);
  if (!env) return env.error().Wrap(std::string("host facts: open ") + kProcessorEnvironmentKey);
  auto arch = env->GetStringValue("PROCESSOR_ARCHITECTURE");
  if (!arch) return arch.error().Wrap("host facts: PROCESSOR_ARCHITECTURE");
  f.processorArchitecture = architectureOf(*arch);
  if (auto level = env->GetStringValue("PROCESSOR_LEVEL")) {
    auto n = parseNumber("PROCESSOR_LEVEL", *level);
    if (!n) return n.error();
    f.processorLevel = static_cast<std::uint16_t>(*n);
  }
  return f;
}

}  // namespace qn::platform
