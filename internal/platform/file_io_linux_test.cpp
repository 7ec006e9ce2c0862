/*
 * Tests that the Linux File opens refuse links, FIFOs, folders and upward escapes. Also covers
 * CreateNew and File's write, read and stat calls, creation times that stay with the file, and
 * where CurrentStackTrace starts. Each test gets a fresh per-process folder holding sub/real.log
 * with a secret file beside it.
 */
#include "internal/platform/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/platform/file_times.h"
#include "internal/platform/stacktrace.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("file-io-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "real.log") << "content";
    std::ofstream(dir_ / "secret") << "secret";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileIoTest, OpeningForReadingRefusesLinksAndSpecialFiles) {
  fs::create_symlink(dir_ / "secret", dir_ / "sub" / "link.log");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "linkdir");
  // A FIFO with no writer would block a plain read-only open, so the opens must not hang on it.
  ASSERT_EQ(mkfifo((dir_ / "sub" / "fifo.log").c_str(), 0600), 0);

  // The two expectations differ only for a folder link on the way or a ".." element. OpenRegular
  // follows these because O_NOFOLLOW guards only the last element, while OpenRegularBeneath
  // refuses both.
  struct Case {
    const char* name;
    fs::path relative;
    bool beneathOk;  // OpenRegularBeneath(dir_, relative)
    bool plainOk;    // OpenRegular(dir_ / relative)
  } cases[] = {
      {"regular file", "sub/real.log", true, true},
      {"link as last element", "sub/link.log", false, false},
      {"link to a folder on the way", "linkdir/real.log", false, true},
      {"named pipe", "sub/fifo.log", false, false},
      {"folder", "sub", false, false},
      {"escape upwards", fs::path("..") / ("file-io-" + std::to_string(getpid())) / "secret", false,
       true},
      {"missing", "sub/none.log", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File::OpenRegularBeneath(dir_, c.relative).ok(), c.beneathOk);
    EXPECT_EQ(File::OpenRegular(dir_ / c.relative).ok(), c.plainOk);
  }
}

TEST_F(FileIoTest, CreateNewRefusesAnythingInTheWay) {
  // The link points at a name that does not exist. CreateNew must fail on it and must not create
  // the target, which the exists check confirms.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(File::CreateNew(dir_ / "secret").error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_FALSE(File::CreateNew(dir_ / "dangling").ok());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  auto f = File::CreateNew(dir_ / "new", 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Write("hello"));
  ASSERT_TRUE(f->Sync());
  auto info = f->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5u);
  // Masked to 0777 because Stat also reports the special bits.
  EXPECT_EQ(info->mode & 0777, 0600u);
  ASSERT_TRUE(f->Close());

  auto r = File::OpenRegular(dir_ / "new");
  ASSERT_TRUE(r.ok());
  char buf[8];
  // Reading 8 bytes at offset 1 of "hello" returns the 4 left, "ello". At offset 5, the end, it
  // returns 0.
  EXPECT_EQ(r->ReadAt(1, buf).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(r->ReadAt(5, buf).value(), 0u);
}

TEST_F(FileIoTest, CreationTimeCanBeSetAndDiesWithTheFile) {
  auto path = dir_ / "sub" / "real.log";
  auto& times = SystemFileTimes();
  auto before = times.CreationTime(path);
  ASSERT_TRUE(before.ok()) << before.error().Text();

  // The extra microseconds check that the value survives below whole seconds.
  WallTime set(std::chrono::seconds(1600000000) + std::chrono::microseconds(250));
  Status st = times.SetCreationTime(path, set);
  // Setting needs user extended attributes, so filesystems without them skip instead of failing.
  if (!st) GTEST_SKIP() << "no user extended attributes here: " << st.error().Text();
  EXPECT_EQ(times.CreationTime(path).value(), set);

  fs::create_symlink(path, dir_ / "link");
  // The link's own time is read, not its target's, so it differs from the value set.
  EXPECT_NE(times.CreationTime(dir_ / "link").value(), set) << "the link was followed";

  fs::remove(path);
  EXPECT_EQ(times.CreationTime(path).error().kind(), ErrorKind::kNotFound);
  std::ofstream(path) << "again";
  // A new file under the same name does not get the old time, which shows the time belongs to the
  // file, not to its name.
  EXPECT_NE(times.CreationTime(path).value(), set);
}

}  // namespace

// Outside the anonymous namespace: only exported symbols have names in the trace.
[[gnu::noinline]] std::string TraceFromNamedFunction(int skip) {
  std::string trace = CurrentStackTrace(skip);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

namespace {

TEST(StackTraceTest, StartsAtTheCaller) {
  std::string trace = TraceFromNamedFunction(0);
  // No CurrentStackTrace frame appears, because the trace starts at its caller.
  EXPECT_EQ(trace.rfind("CurrentStackTrace"), std::string::npos) << trace;
  auto first = trace.substr(0, trace.find('\n'));
  EXPECT_NE(first.find("TraceFromNamedFunction"), std::string::npos) << trace;
  // With skip 1 the helper's own frame is dropped too, so its name appears nowhere in the trace.
  EXPECT_EQ(TraceFromNamedFunction(1).find("TraceFromNamedFunction"), std::string::npos);
}

}  // namespace
}  // namespace qn::platform
