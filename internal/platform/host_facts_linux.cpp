/*
 * Linux host facts: the host name comes from the kernel, cut at its first dot, and every Windows
 * value comes from the Registry passed in. ReadHostFactsFrom reads the host name first, then the
 * CurrentVersion key with the version numbers required, then the processor from the Environment
 * key. It stops at the first error and returns no partial facts.
 */
#include "internal/platform/host_facts.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace qn::platform {

namespace {

// Exact, case-sensitive match; any other name gives kProcessorArchitectureUnknown.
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
  // Zeroed and one byte larger than the length passed, so the name stays terminated even if
  // gethostname cuts it short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::FromErrno("host facts: gethostname", errno);
  std::string name(buf);
  // With no dot, find gives npos and the whole name is kept; "host.domain" becomes "host".
  return name.substr(0, name.find('.'));
}

}  // namespace

Result<HostFacts> ReadHostFacts() { return ReadHostFactsFrom(LocalMachine()); }

Result<HostFacts> ReadHostFactsFrom(const Registry& hive) {
  HostFacts f;
  auto host = physicalHostname();
  if (!host) return host.error();
  f.hostname = *host;

  if (auto s = detail::ReadCurrentVersion(hive, true, f); !s.ok()) return s.error();

  auto env = hive.OpenKey(kProcessorEnvironmentKey, RegistryAccess::kRead);
  if (!env) return env.error().Wrap(std::string("host facts: open ") + kProcessorEnvironmentKey);
  auto arch = env->GetStringValue("PROCESSOR_ARCHITECTURE");
  if (!arch) return arch.error().Wrap("host facts: PROCESSOR_ARCHITECTURE");
  f.processorArchitecture = architectureOf(*arch);
  // PROCESSOR_LEVEL may be absent, and then the level stays 0; if it is present, it must be a
  // whole decimal number.
  if (auto level = env->GetStringValue("PROCESSOR_LEVEL")) {
    auto n = detail::ParseNumber("PROCESSOR_LEVEL", *level);
    if (!n) return n.error();
    f.processorLevel = static_cast<std::uint16_t>(*n);
  }
  return f;
}

}  // namespace qn::platform
