/*
 * Tests the zip writer end to end. Each test writes real files into a fresh temporary folder, zips
 * them and reads the archives back with libzip through ReadArchive. The fixture redirects debug
 * log lines into lines_, so a test can count how many inputs were logged as skipped, and it
 * restores the previous writer afterwards. The cases cover names, times and modes, tail cutting at
 * and around the limit, duplicate base names, links and folders among the inputs, a result with no
 * entries, and replacing an existing archive.
 */
#include "internal/util/zipper/zipper.h"

#include <zip.h>

#include <fstream>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/debug/log.h"
#include "tests/support/plant_link.h"

namespace qn::zipper {
namespace {

namespace fs = std::filesystem;

// One entry as libzip reports it. The mode holds only the permission bits.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::uint32_t mode = 0;
  std::uint16_t method = 0;
};

// Reads an archive back with libzip, an independent implementation of the format.
class ReadArchive {
 public:
  explicit ReadArchive(const fs::path& path) {
    int err = 0;
    // libzip takes UTF-8 names on Windows too.
    za_ = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    // If both opens fail, za_ stays null and ok() is false.
    if (za_ == nullptr) {
      za_ = zip_open(path.string().c_str(), ZIP_RDONLY, &err);  // duplicate names fail the consistency check
    }
  }
  ~ReadArchive() {
    if (za_) zip_discard(za_);
  }
  bool ok() const { return za_ != nullptr; }
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    // Index order is central-directory order, which is the order the entries were added.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za_, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st);
      zip_uint8_t opsys = 0;
      zip_uint32_t attrs = 0;
      zip_file_get_external_attributes(za_, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs);
      // The high 16 bits of the external attributes carry the Unix mode; the mask drops the
      // file-type bits.
      out.push_back({st.name, st.size, st.mtime, (attrs >> 16) & 07777, st.comp_method});
    }
    return out;
  }
  // Entry i's bytes from offset, count of them (reading through is the only way in).
  std::string read(zip_uint64_t i, std::uint64_t offset, std::size_t count) {
    zip_file_t* f = zip_fopen_index(za_, i, 0);
    if (f == nullptr) return "<open failed>";
    std::string buf(1 << 20, '\0');
    std::uint64_t pos = 0;
    std::string out;
    // Bytes before offset are read and thrown away: read(1, 200000, 3) reads 200003 bytes and
    // keeps the last 3.
    while (out.size() < count) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n <= 0) break;
      for (zip_int64_t k = 0; k < n && out.size() < count; ++k, ++pos) {
        if (pos >= offset) out += buf[static_cast<std::size_t>(k)];
      }
    }
    zip_fclose(f);
    return out;
  }

 private:
  zip_t* za_ = nullptr;
};

class ZipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps runs apart; remove_all clears any leftover folder with the same name.
    dir_ = fs::path(::testing::TempDir()) / ("zipper-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    // Each debug log line lands in lines_, so every skipped input shows up as one line.
    prev_ = debug::SetLineWriter([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    fs::remove_all(dir_);
  }
  fs::path write(const fs::path& rel, const std::string& content) {
    auto p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
  debug::LineWriter prev_;
};

TEST_F(ZipperTest, EntriesAreBaseNamesWithContentTimeAndMode) {
  auto a = write("logs/qnService.log", "service line\n");
  auto b = write("updates/installingMsi.log", std::string(200000, 'x') + "end");
#ifdef _WIN32
  // Windows keeps access lists, not permission bits: a read-only file has mode 0444.
  fs::permissions(b, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  constexpr std::uint32_t kMode = 0444;
#else
  fs::permissions(b, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  constexpr std::uint32_t kMode = 0640;
#endif
  // Fifty hours back, floored to whole seconds so that the comparison doesn't depend on fractions.
  auto mtime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(50));
  fs::last_write_time(a, fs::file_time_type::clock::from_sys(mtime));

  Status zipped = ZipFiles(dir_ / "out", "bundle.zip", {a, b});
  // Writable again, or the system refuses to remove it.
  fs::permissions(b, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(zipped);
  ReadArchive zip(dir_ / "out" / "bundle.zip");
  ASSERT_TRUE(zip.ok());
  auto entries = zip.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "qnService.log");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  // libzip reads the DOS time field, which counts in steps of 2 seconds.
  EXPECT_NEAR(static_cast<double>(entries[0].mtime),
              static_cast<double>(std::chrono::system_clock::to_time_t(mtime)), 2.0);
  EXPECT_EQ(zip.read(0, 0, 100), "service line\n");
  EXPECT_EQ(entries[1].name, "installingMsi.log");
  EXPECT_EQ(entries[1].mode, kMode);
  // 200000 + 3 bytes, well under the 100 MiB limit, so the file enters whole.
  EXPECT_EQ(entries[1].size, 200003u);
  EXPECT_EQ(zip.read(1, 200000, 3), "end");
  // Both inputs were added, so nothing was logged.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ZipperTest, BigFileEntersWithItsLastHundredMebibytes) {
  auto path = dir_ / "log.bin";
  // 150 MiB with a 100 MiB tail: the entry should begin 50 MiB into the file.
  constexpr std::uint64_t kSize = 150 * kMiB;
  constexpr std::uint64_t kTail = 100 * kMiB;
  {
    std::ofstream f(path, std::ios::binary);
    // Writing starts five bytes before the tail, so HEAD| falls outside the entry and TAIL opens
    // it; the gaps read as zeros.
    f.seekp(static_cast<std::streamoff>(kSize - kTail - 5));
    f << "HEAD|TAIL";  // the first 5 bytes fall before the tail
    f.seekp(static_cast<std::streamoff>(kSize - 4));
    f << "LAST";
  }
  ASSERT_EQ(fs::file_size(path), kSize);
  ASSERT_TRUE(ZipFiles(dir_ / "out", "big.zip", {path}));
  ReadArchive zip(dir_ / "out" / "big.zip");
  auto entries = zip.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "log.bin");
  // 100 * 1048576 bytes.
  EXPECT_EQ(entries[0].size, 104857600u);
  EXPECT_EQ(zip.read(0, 0, 4), "TAIL");
  EXPECT_EQ(zip.read(0, kTail - 4, 4), "LAST");
}

TEST_F(ZipperTest, TailLimitBoundary) {
  struct Case {
    std::uint64_t size;
    std::uint64_t want;
  } cases[] = {{kMiB - 1, kMiB - 1}, {kMiB, kMiB}, {kMiB + 7, kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'a');
    content.back() = 'z';
    auto path = write("f.log", content);
    // Each case creates the same archive again, truncating the previous one.
    auto archive = ZipWriter::Create(dir_ / "out" / "t.zip");
    ASSERT_TRUE(archive.ok());
    ASSERT_TRUE(TailFileToZip(*archive, {path, {}}, 1));
    ASSERT_TRUE(archive->Close());
    ReadArchive zip(dir_ / "out" / "t.zip");
    auto entries = zip.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, c.want);
    EXPECT_EQ(zip.read(0, c.want - 1, 1), "z");
  }
}

// The base names collide; both entries are kept and can be read by index.
TEST_F(ZipperTest, SameBaseNameFromTwoFoldersGivesTwoEntries) {
  auto a = write("Users/alice/qnclient.log", "alice");
  auto b = write("Users/bob/qnclient.log", "bob");
  ASSERT_TRUE(ZipFiles(dir_ / "out", "users.zip", {a, b}));
  ReadArchive zip(dir_ / "out" / "users.zip");
  ASSERT_TRUE(zip.ok());
  auto entries = zip.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "qnclient.log");
  EXPECT_EQ(entries[1].name, "qnclient.log");
  EXPECT_EQ(zip.read(0, 0, 10), "alice");
  EXPECT_EQ(zip.read(1, 0, 10), "bob");
}

TEST_F(ZipperTest, LinksFoldersAndMissingFilesAreSkippedAndLogged) {
  auto secret = write("secret.txt", "do not ship");
  auto good = write("Users/alice/AppData/qnclient.log", "alice");
  auto users = dir_ / "Users";
  // What every system has first: a missing file and a folder.
  ASSERT_TRUE(ZipFiles(dir_ / "out", "plain.zip", {{dir_ / "missing.log", {}}, {users, {}}, {good, users}}));
  EXPECT_EQ(ReadArchive(dir_ / "out" / "plain.zip").entries().size(), 1u);
  EXPECT_EQ(lines_.size(), 2u);
  lines_.clear();

  // A file link to secret.txt, placed in an otherwise clean folder below users.
  QN_PLANT_LINK(secret, users / "alice" / "AppData" / "planted.log", testing::LinkTo::kFile);
  fs::create_directories(users / "mallory");
  // The second user's AppData becomes a folder link to the first user's, so that path reaches a
  // real log only through a link.
  QN_PLANT_LINK(users / "alice" / "AppData", users / "mallory" / "AppData", testing::LinkTo::kFolder);
  std::vector<ZipInput> inputs = {
      {users / "alice" / "AppData" / "planted.log", users},
      {users / "mallory" / "AppData" / "qnclient.log", users},  // a linked folder on the way
      {dir_ / "missing.log", {}},
      {dir_ / "Users", {}},
      {good, users},
  };
  ASSERT_TRUE(ZipFiles(dir_ / "out", "safe.zip", inputs));
  ReadArchive zip(dir_ / "out" / "safe.zip");
  auto entries = zip.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "qnclient.log");
  EXPECT_EQ(zip.read(0, 0, 10), "alice");
  // Four inputs are skipped: the planted file link, the path through the folder link, the missing
  // file and the folder.
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(ZipperTest, NothingAddedFailsAndLeavesTheEmptyArchive) {
  // The only input is missing, so nothing is added.
  auto result = ZipFiles(dir_ / "out", "empty.zip", {dir_ / "missing.log"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kErrNoFilesZipped);
  EXPECT_EQ(result.error().Text(), "No files zipped, successfully");
  // The archive still exists as a valid zip with no entries.
  ASSERT_TRUE(fs::exists(dir_ / "out" / "empty.zip"));
  ReadArchive zip(dir_ / "out" / "empty.zip");
  ASSERT_TRUE(zip.ok());
  EXPECT_TRUE(zip.entries().empty());
  ASSERT_EQ(lines_.size(), 1u);
#ifdef _WIN32
  // The system's sentence for a missing file, which Wine words otherwise than Windows.
  EXPECT_THAT(lines_[0], ::testing::ContainsRegex("missing\\.log: \\w.*\\.\"\n"));
#else
  // The log line quotes the system's error text after the path.
  EXPECT_THAT(lines_[0], ::testing::HasSubstr("missing.log: No such file or directory\"\n"));
#endif
}

TEST_F(ZipperTest, ArchiveReplacesAnOldOneButNotThroughALink) {
  auto a = write("a.log", "a");
  // A 5000-byte non-zip file stands where the archive goes; truncation replaces it with a readable
  // archive.
  write("out/old.zip", std::string(5000, 'j'));
  ASSERT_TRUE(ZipFiles(dir_ / "out", "old.zip", {a}));
  ReadArchive zip(dir_ / "out" / "old.zip");
  EXPECT_EQ(zip.entries().size(), 1u);

  auto victim = write("victim", "keep me");
  // The archive name is a link to another file. Creating the archive must fail and leave that
  // file's content as it was.
  QN_PLANT_LINK(victim, dir_ / "out" / "link.zip", testing::LinkTo::kFile);
  EXPECT_FALSE(ZipFiles(dir_ / "out", "link.zip", {a}).ok());
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep me");
}

}  // namespace
}  // namespace qn::zipper
