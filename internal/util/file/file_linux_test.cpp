// Process-level faults during a save, which need fork and resource limits.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/util/file/file.h"

namespace qn::file {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class FileLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("file-linux-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileLinuxTest, ProcessDyingMidWriteLeavesTheOldFileIntact) {
  auto target = dir_ / "options.json";
  ASSERT_TRUE(WriteFile(target, "old content"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file size limit kills the process (SIGXFSZ) in the middle of the write.
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    rlimit size{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &size);
    (void)WriteFile(target, std::string(1 << 20, 'n'));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(readAll(target), "old content");
}

}  // namespace
}  // namespace qn::file
