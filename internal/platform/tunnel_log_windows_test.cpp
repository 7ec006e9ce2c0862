// The adapter's log lines, as the adapter DLL hands them to the tunnel-service library, in
// the ring log: against the stand-in DLL (the test program's own resource "WIREGUARD.DLL"),
// which logs a line when it creates an adapter.
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/platform/ring_log.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/platform/wireguard_device.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

TEST(TunnelLogTest, TheAdaptersLinesGoToTheRingLog) {
  fs::path dir = fs::temp_directory_path() / ("qn-tunnel-log-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // What an older build left: lines appended as text.
  {
    auto old = SharedFile::OpenOrCreate(dir / "log.bin");
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old->WriteAt(0, "133000000000000000 info adapter created\n").ok());
  }

  TunnelInterfaceConfig cfg;
  cfg.privateKey.fill(7);
  for (int start = 0; start < 2; ++start) {
    auto tunnel = StartTunnel("qntunnel", cfg, {.logFile = (dir / "log.bin").string()});
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    (*tunnel)->Stop();
  }

  EXPECT_EQ(fs::file_size(dir / "log.bin"), 1024u * 1024u);
  auto records = ReadRingLog(dir / "log.bin");
  ASSERT_TRUE(records.ok()) << records.error().Text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].text, "ring log log.bin started afresh: not a ring log");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ((*records)[i].sequence, i);
    EXPECT_EQ((*records)[i].text, "adapter created");
    EXPECT_EQ((*records)[i].level, RingLogLevel::kInfo);
    // The stand-in gives no time (0 ticks since 1601), which is before the epoch.
    EXPECT_EQ((*records)[i].time, WallTime());
  }
  // The library keeps its log open for the rest of the process: the folder stays behind in
  // the test prefix's temporary folder.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qn::platform
