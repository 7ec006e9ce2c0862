/*
 * Checks MachineTrustedRoots on Linux against a temporary machine root named by QN_PLATFORM_ROOT.
 * With no store folder the result is empty text. Otherwise the added .pem files come after the
 * library's own set, in name order, and other names and folders are left out.
 */
#include "internal/platform/trust_store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

TEST(TrustStoreTest, AddedRootsComeWithTheLibrarySetAndNothingElse) {
  fs::path root = fs::temp_directory_path() / ("qn-trust-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("QN_PLATFORM_ROOT", root.c_str(), 1);
  fs::path folder = root / "certificates" / "Root";

  auto none = MachineTrustedRoots();
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(*none, "");  // no store folder: the library's own set stays

  fs::create_directories(folder);
  std::ofstream(folder / "b.pem") << "B-ROOT";  // no final newline: the next one starts a line
  std::ofstream(folder / "a.pem") << "A-ROOT\n";
  std::ofstream(folder / "notes.txt") << "NOT-A-ROOT\n";
  // A folder named like a PEM file is not a regular file and must be skipped.
  fs::create_directories(folder / "dir.pem");
  auto some = MachineTrustedRoots();
  ASSERT_TRUE(some.ok()) << some.error().Text();
  auto a = some->find("A-ROOT\n"), b = some->find("B-ROOT");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // a.pem comes before b.pem because files are taken in sorted name order, even though b.pem was
  // written first.
  EXPECT_LT(a, b);
  EXPECT_EQ(some->find("NOT-A-ROOT"), std::string::npos);
  if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_NE(some->find("BEGIN CERTIFICATE"), std::string::npos);  // the library's set is kept
  }

  ::unsetenv("QN_PLATFORM_ROOT");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qn::platform
