#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/machine_root.h"
#include "tests/support/machine_trust.h"

namespace qn::testing {

MachineTrustedRoot::MachineTrustedRoot(const std::string& certPem) {
  auto folder = platform::MachineRoot() / "certificates" / "Root";
  std::error_code ec;
  // A failure here is not reported itself; it shows up when the write below fails to flush.
  std::filesystem::create_directories(folder, ec);
  path_ = (folder / "test-ca.pem").string();
  std::ofstream out(path_, std::ios::binary);
  out << certPem;
  if (!out.flush()) {
    std::fprintf(stderr, "test: cannot write %s\n", path_.c_str());
    std::abort();
  }
}

MachineTrustedRoot::~MachineTrustedRoot() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace qn::testing
