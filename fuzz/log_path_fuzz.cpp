// The path of a SendLogs command, from the desktop program, judged against a folder tree
// with links out of it, missing folders and ".." in every place. Whatever is accepted is
// what the system opens under that name: a regular file inside the folders, reached through
// no link.

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_check.h"
#include "fuzz/run_folder.h"
#include "internal/client/ipc/commands.h"

namespace {

using namespace qn;
namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  std::vector<std::string> folders;
};

// Made once: <root>/install with logs below it and links that lead out, <root>/outside
// with files of the same names.
const Tree& tree() {
  static const Tree t = [] {
    fs::path root = fuzz::RunFolder("qn-log-path-fuzz");
    for (const char* d : {"install/logs/u1", "install/logs/u2", "outside/deeper/logs/u1"}) {
      fs::create_directories(root / d);
    }
    for (const char* f : {"install/qn.log", "install/logs/u1/y.log", "install/logs/u2/y.log", "outside/qn.log",
                          "outside/secret.log", "outside/deeper/logs/u1/y.log"}) {
      std::ofstream(root / f) << "log";
    }
    fs::create_directory_symlink(root / "outside" / "deeper", root / "install" / "link");
    fs::create_directory_symlink(".", root / "install" / "self");
    fs::create_symlink(root / "outside" / "secret.log", root / "install" / "secret.log");
    fs::create_symlink(root / "install" / "nowhere", root / "install" / "dangling.log");
    return Tree{root, {(root / "install").string() + "/", (root / "install" / "logs" / "*").string()}};
  }();
  return t;
}

bool inside(const fs::path& p, const fs::path& folder) {
  auto r = p.begin();
  for (const auto& e : folder) {
    if (e.empty()) continue;
    if (r == p.end() || *r != e) return false;
    ++r;
  }
  return r != p.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tree& t = tree();
  std::string text(fuzz::AsText(data, size));
  // Relative inputs are taken below the tree's root, so that they meet its links.
  std::string path = !text.empty() && text[0] == '/' ? text : t.root.string() + "/" + text;
  if (!ipc::CheckLogPath(path, t.folders).ok()) return 0;
  QN_FUZZ_CHECK(path.find('\0') == std::string::npos, "a path that the system would cut short was accepted");
  std::error_code ec;
  fs::path opened = fs::canonical(path, ec);
  QN_FUZZ_CHECK(!ec, "an accepted path does not open");
  QN_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(opened, ec)), "an accepted path is not a regular file");
  QN_FUZZ_CHECK(opened == fs::path(path).lexically_normal(), "an accepted path opens another file than it names");
  QN_FUZZ_CHECK(inside(opened, t.root / "install"), "an accepted path opens a file outside the folders");
  return 0;
}
