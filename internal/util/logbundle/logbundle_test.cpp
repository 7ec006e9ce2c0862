/*
 * Tests WinCollector against a temporary install folder and users folder, an in-memory registry
 * pointing at the install folder, and a manual clock that fixes the archive name. Each test writes
 * files, calls Collect and reads the archive back through libzip, checking entry order, size
 * limits, a ring log written concurrently, planted links, and how failures affect the remembered
 * archive. Log lines are captured through the debug line writer so tests can check what was
 * logged.
 */
#include "internal/util/logbundle/logbundle.h"

#include <zip.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/ring_log.h"
#include "internal/platform/utf8_path.h"
#include "internal/util/debug/log.h"
#include "internal/util/zipper/zipper.h"
#include "tests/support/plant_link.h"

namespace qn::logbundle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One archive entry: its stored name, its uncompressed size and at most its first 16 bytes.
struct Entry {
  std::string name;
  std::uint64_t size;
  std::string head;
};

// Lists entries in archive order; an archive that cannot be opened gives an empty list, and a
// failed read leaves head empty.
std::vector<Entry> readEntries(const std::string& archive) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  std::vector<Entry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string head(16, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    auto n = zip_fread(f, head.data(), head.size());
    zip_fclose(f);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out.push_back({st.name, st.size, head});
  }
  zip_discard(za);
  return out;
}

// The whole content of the archive's entry of that name; empty when it has none.
std::string entryContent(const std::string& archive, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(za, name.c_str(), 0, &st) == 0) {
    // Sized from the entry's stat, then trimmed to what was actually read; a missing entry or a
    // failed read leaves it empty.
    out.resize(st.size);
    zip_file_t* f = zip_fopen(za, name.c_str(), 0);
    auto n = f != nullptr ? zip_fread(f, out.data(), out.size()) : -1;
    if (f != nullptr) zip_fclose(f);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  zip_discard(za);
  return out;
}

// Every test gets a fresh tree under a randomly named folder, a registry key naming the install
// folder, and log lines collected in lines_; TearDown restores the writer and removes the tree.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(install_);
    fs::create_directories(users_);
    // As the installer writes it: with the system's separator at the end.
    ASSERT_TRUE(registry_.CreateKey("SOFTWARE\\Quenloft")->SetStringValue(
        "ConfigPath", install_.string() + static_cast<char>(fs::path::preferred_separator)));
    prev_ = debug::SetLineWriter([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    fs::remove_all(root_);
  }
  fs::path write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path userLog(const std::string& user, const std::string& name) {
    return users_ / platform::Utf8Path(user) / "AppData" / "Local" / "Quenloft" / name;
  }
  bool logged(std::string_view text) {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_ = fs::path(::testing::TempDir()) / ("bundle-" + std::to_string(std::random_device{}()));
  fs::path install_ = root_ / "Quenloft";
  fs::path users_ = root_ / "Users";
  platform::Registry registry_ = platform::MemoryRegistry();
  ManualClock clock_{WallTime(std::chrono::seconds(1715936587))};
  // Declared after registry_, users_ and clock_, so those are built first; the collector keeps a
  // reference to clock_.
  WinCollector collector_{registry_, users_, clock_};
  std::vector<std::string> lines_;
  debug::LineWriter prev_;
};

// Expected order: the install files each followed by its ".zip", installingMsi.log, each profile
// log name across all profiles in sorted order, then the numbered installer logs sorted.
TEST_F(CollectorTest, BundlesEveryLogInOrder) {
  write(install_ / "qnService.log", "service");
  write(install_ / "qnService.log.zip", "rotated");
  write(install_ / "updates" / "installingMsi.log", "msi");
  write(install_ / "updates" / "installingMsi_2.log", "msi2");
  write(install_ / "updates" / "installingMsi_1.log", "msi1");
  write(install_ / "updates" / "other.log", "no");
  write(userLog("bob", "qnclient.log"), "bob client");
  write(userLog("alice", "qnclient.log"), "alice client");
  write(userLog("alice", "qnUpdateClient.log"), "alice update");
  write(userLog("Юля", "qnclient.log"), "Юля client");
  write(userLog("Юля", "qnclient.log.zip"), "Юля rotated");
  // Listed like a profile, but its log paths do not exist, so it adds nothing.
  write(users_ / "stray-file", "not a profile");

  auto archive = collector_.Collect();
  ASSERT_TRUE(archive.ok()) << archive.error().Text();
  // The name carries the clock's seconds and sits in the install folder.
  EXPECT_EQ(*archive, (install_ / "qnlogs_1715936587.zip").string());
  EXPECT_EQ(collector_.ZipFile(), *archive);

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : readEntries(*archive)) got.emplace_back(e.name, e.head);
  // Entries are named by file name only, so the same name appears once per profile; other.log
  // stays out because it does not match the installer pattern.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"qnService.log", "service"},
                     {"qnService.log.zip", "rotated"},
                     {"installingMsi.log", "msi"},
                     {"qnclient.log", "alice client"},
                     {"qnclient.log", "bob client"},
                     {"qnclient.log", "Юля client"},
                     {"qnclient.log.zip", "Юля rotated"},
                     {"qnUpdateClient.log", "alice update"},
                     {"installingMsi_1.log", "msi1"},
                     {"installingMsi_2.log", "msi2"},
                 }));
  EXPECT_TRUE(logged("Start collecting logs"));
  EXPECT_TRUE(logged("Files zipped successfully"));
}

// A 150 MiB sparse log enters as its last 100 MiB: 150 − 100 = 50 MiB is the offset where the
// marker was written, so the entry starts with it.
TEST_F(CollectorTest, BigLogEntersWithItsTail) {
  {
    std::ofstream f(install_ / "log.bin", std::ios::binary);
    f.seekp(static_cast<std::streamoff>(50 * zipper::kMiB));
    f << "tail starts here";
    // Writing one byte at 150 MiB − 1 makes the file exactly 150 MiB long; the gaps read as zeros.
    f.seekp(static_cast<std::streamoff>(150 * zipper::kMiB - 1));
    f << 'x';
  }
  auto archive = collector_.Collect();
  ASSERT_TRUE(archive.ok());
  auto entries = readEntries(*archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "log.bin");
  EXPECT_EQ(entries[0].size, 104857600u);
  EXPECT_EQ(entries[0].head, "tail starts here");
}

TEST_F(CollectorTest, TheRingLogEntersReadableWhileTheTunnelWritesIt) {
  auto ring = platform::RingLog::Open(install_ / "log.bin");
  ASSERT_TRUE(ring.ok()) << ring.error().Text();
  auto text = [](std::uint64_t k) { return "adapter line " + std::to_string(k) + std::string(k % 300, '.'); };
  std::atomic<bool> stop{false};
  std::thread tunnel([&] {
    for (std::uint64_t k = 0; !stop; ++k) {
      // The writer ends on the first failed append.
      if (!(*ring)->Append(WallTime(std::chrono::seconds(1715936587)), platform::RingLogLevel::kInfo, text(k)).ok()) return;
    }
  });
  std::vector<std::string> bundles;
  for (int i = 0; i < 3; ++i) {
    auto archive = collector_.Collect();
    if (!archive.ok()) break;
    bundles.push_back(entryContent(*archive, "log.bin"));
  }
  stop = true;
  tunnel.join();
  ASSERT_EQ(bundles.size(), 3u);
  for (const auto& bytes : bundles) {
    EXPECT_EQ(bytes.size(), 1024u * 1024u);
    auto records = platform::DecodeRingLog(bytes);
    ASSERT_TRUE(records.ok()) << records.error().Text();
    for (const auto& r : *records) ASSERT_EQ(r.text, text(r.sequence));
  }
}

// One profile's log is a file link and another's whole log folder is a folder link outside the
// users folder; only the ordinary log may enter the archive, and both linked profiles must appear
// in the log.
TEST_F(CollectorTest, PlantedLinksInProfilesAreNotFollowed) {
  auto secret = write(root_ / "secret" / "SAM", "machine secrets");
  write(userLog("alice", "qnclient.log"), "alice client");
  // mallory's log is a link to the secret; eve's whole Quenloft folder is a link.
  fs::create_directories(userLog("mallory", "x").parent_path());
  QN_PLANT_LINK(secret, userLog("mallory", "qnclient.log"), testing::LinkTo::kFile);
  fs::create_directories(users_ / "eve" / "AppData" / "Local");
  // Gives the linked-to folder a file with a watched name, so following the link would find
  // something.
  write(root_ / "secret" / "qnclient.log", "more secrets");
  QN_PLANT_LINK(root_ / "secret", users_ / "eve" / "AppData" / "Local" / "Quenloft", testing::LinkTo::kFolder);

  auto archive = collector_.Collect();
  ASSERT_TRUE(archive.ok());
  auto entries = readEntries(*archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].head, "alice client");
  EXPECT_TRUE(logged("mallory"));
  EXPECT_TRUE(logged("eve"));
}

// After a successful Collect the only log is removed and the clock moved 10 seconds so a new
// archive would get a new name; the second Collect fails with no files zipped and ZipFile still
// names the first archive.
TEST_F(CollectorTest, FailuresRememberNothing) {
  write(install_ / "qnService.log", "service");
  auto first = collector_.Collect();
  ASSERT_TRUE(first.ok());

  fs::remove(install_ / "qnService.log");
  clock_.Advance(std::chrono::seconds(10));
  auto second = collector_.Collect();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), zipper::kErrNoFilesZipped);
  EXPECT_EQ(collector_.ZipFile(), *first);

  // Cleanup after the failed collection removes the bundle that is still remembered.
  ASSERT_TRUE(collector_.Cleanup());
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(collector_.ZipFile(), "");
  // With nothing remembered, Cleanup succeeds again without doing anything.
  ASSERT_TRUE(collector_.Cleanup());

  // An empty registry has no install key, so Collect fails with the registry error, which is also
  // logged quoted with its backslashes doubled.
  WinCollector noInstall(platform::MemoryRegistry(), users_, clock_);
  auto third = noInstall.Collect();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Text(), "Failed reading registry key: SOFTWARE\\Quenloft");
  EXPECT_TRUE(logged("\"Failed reading registry key: SOFTWARE\\\\Quenloft\""));
}

// The archive is replaced by a folder holding a file, so removal fails with an error code; the
// path stays remembered and exactly one line is logged.
TEST_F(CollectorTest, CleanupFailureKeepsTheBundleRemembered) {
  write(install_ / "qnService.log", "service");
  auto archive = collector_.Collect();
  ASSERT_TRUE(archive.ok());
  fs::remove(*archive);
  write(fs::path(*archive) / "inside", "a folder now stands there");
  lines_.clear();
  EXPECT_FALSE(collector_.Cleanup().ok());
  EXPECT_EQ(collector_.ZipFile(), *archive);
  EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
}  // namespace qn::logbundle
