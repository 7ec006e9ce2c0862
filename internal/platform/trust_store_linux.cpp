#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/platform/machine_root.h"
#include "internal/platform/trust_store.h"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

Result<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("read " + path.string() + ": cannot open", ErrorKind::kIo);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path.string() + ": read failed", ErrorKind::kIo);
  return out.str();
}

}  // namespace

Result<std::string> MachineTrustedRoots() {
  fs::path folder = MachineRoot() / "certificates" / "Root";
  std::error_code ec;
  std::vector<fs::path> added;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pem" && it->is_regular_file()) added.push_back(it->path());
  }
  if (added.empty()) return std::string();
  std::sort(added.begin(), added.end());
  // Given roots replace the library's set, so the set is carried along.
  std::string pem;
  if (auto system = readText(X509_get_default_cert_file()); system.ok()) pem = std::move(*system);
  for (const auto& p : added) {
    auto text = readText(p);
    if (!text) return text.error();
    if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
    pem += *text;
  }
  return pem;
}

}  // namespace qn::platform
