// A root certificate the machine trusts for as long as the object lives, for tests of the
// clients that trust what the machine trusts: on Windows in the local machine's "ROOT" store,
// on Linux in the stand-in machine's store (MachineRoot()/certificates/Root).
#pragma once

#include <string>

namespace qn::testing {

class MachineTrustedRoot {
 public:
  // Aborts the test program when the certificate cannot be placed.
  explicit MachineTrustedRoot(const std::string& certPem);
  ~MachineTrustedRoot();
  MachineTrustedRoot(const MachineTrustedRoot&) = delete;
  MachineTrustedRoot& operator=(const MachineTrustedRoot&) = delete;

 private:
  std::string der_;   // Windows: the certificate as placed, to find it again
  std::string path_;  // Linux: the file
};

}  // namespace qn::testing
