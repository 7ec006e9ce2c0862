// The facts of the computer that the device report names: its physical host name, the
// installed Windows (product name, version, build, update build revision, service pack) and
// the processor. On Windows from GetComputerNameEx, RtlGetVersion, GetNativeSystemInfo and
// the "CurrentVersion" key; on Linux the host name is the real host's and the Windows values
// come from the stand-in machine's registry, where Windows keeps them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

// PROCESSOR_ARCHITECTURE_* of the native system information.
inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureArm = 5;
inline constexpr std::uint16_t kProcessorArchitectureIa64 = 6;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureArm64 = 12;
inline constexpr std::uint16_t kProcessorArchitectureUnknown = 0xffff;

inline constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Where the stand-in machine keeps the processor, as the environment of Windows names it.
inline constexpr const char* kProcessorEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct HostFacts {
  std::string hostname;     // the physical DNS host name, without the domain
  std::string productName;  // "ProductName"
  std::optional<std::string> csdVersion;  // "CSDVersion", where it exists
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t updateBuildRevision = 0;  // "UBR"; 0 where it does not exist
  std::uint16_t processorArchitecture = kProcessorArchitectureUnknown;
  std::uint16_t processorLevel = 0;
};

// The facts of this computer.
Result<HostFacts> ReadHostFacts();
// The same with the Windows values taken from the given hive (Linux).
Result<HostFacts> ReadHostFactsFrom(const Registry& hive);

namespace detail {
// The values of the "CurrentVersion" key: the product name and build number must be there;
// the service pack and update build revision are read where they exist, and so are the
// version numbers unless required.
Status ReadCurrentVersion(const Registry& hive, bool requireVersionNumbers, HostFacts& facts);
// A decimal number of 32 bits, the whole text.
Result<std::uint32_t> ParseNumber(std::string_view name, std::string_view text);
}  // namespace detail

}  // namespace qn::platform
