/*
 * Records each WNF publication instead of publishing it: one line is appended under the machine
 * root for each call. A process-wide mutex keeps concurrent publishers from interleaving lines,
 * and only the state name and the length are kept.
 */
#include "internal/platform/wnf.h"

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/machine_root.h"

namespace qn::platform {

std::filesystem::path WnfRecordPath() { return MachineRoot() / "wnf" / "published"; }

Result<NtStatus> RtlPublishWnfStateData(std::uint64_t stateName, const void*, const void*, std::uint32_t length,
                                        const void*) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto path = WnfRecordPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app);
  // Example: state name 0x1A with length 8 is written as "000000000000001A 8".
  out << fmt::format("{:016X} {}\n", stateName, length);
  out.flush();
  // STATUS_ACCESS_DENIED when the stand-in machine cannot keep the record.
  return out ? NtStatus{0} : NtStatus{static_cast<NtStatus>(0xC0000022)};
}

}  // namespace qn::platform
