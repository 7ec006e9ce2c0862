#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/platform/machine_root.h"
#include "internal/platform/trust_store.h"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

// Read in one piece into a text of the file's size: every new TLS context reads the library's
// whole root file (some 200 KiB), and copying it through a string stream cost more than the read.
Result<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Error("read " + path.string() + ": cannot open", ErrorKind::kIo);
  auto size = in.tellg();
  if (size < 0) return Error("read " + path.string() + ": read failed", ErrorKind::kIo);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Error("read " + path.string() + ": read failed", ErrorKind::kIo);
  // A file that shrank meanwhile gives what it still held.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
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
