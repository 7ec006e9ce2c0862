/*
 * Checks ReadHostFactsFrom on Linux against an in-memory registry. Required values are read,
 * optional ones default when absent and are picked up once set, and a missing or malformed
 * required value fails the whole read.
 */
#include "internal/platform/host_facts.h"

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

TEST(HostFactsTest, WindowsValuesComeFromTheRegistryAndTheNameFromTheHost) {
  // Only the host name comes from the real host; every other value comes from this in-memory hive.
  auto hive = MemoryRegistry();
  auto cv = hive.CreateKey(kCurrentVersionKey);
  ASSERT_TRUE(cv.ok());
  ASSERT_TRUE(cv->SetStringValue("ProductName", "Windows 10 Pro").ok());
  ASSERT_TRUE(cv->SetStringValue("CurrentBuildNumber", "22631").ok());
  ASSERT_TRUE(cv->SetDWordValue("CurrentMajorVersionNumber", 10).ok());
  ASSERT_TRUE(cv->SetDWordValue("CurrentMinorVersionNumber", 0).ok());
  auto env = hive.CreateKey(kProcessorEnvironmentKey);
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(env->SetStringValue("PROCESSOR_ARCHITECTURE", "AMD64").ok());

  auto f = ReadHostFactsFrom(hive);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->hostname.empty());
  EXPECT_EQ(f->hostname.find('.'), std::string::npos);
  EXPECT_EQ(f->productName, "Windows 10 Pro");
  EXPECT_FALSE(f->csdVersion);
  EXPECT_EQ(f->buildNumber, 22631u);
  EXPECT_EQ(f->updateBuildRevision, 0u);  // older builds have none
  EXPECT_EQ(f->processorArchitecture, kProcessorArchitectureAmd64);

  ASSERT_TRUE(cv->SetDWordValue("UBR", 3296).ok());
  ASSERT_TRUE(cv->SetStringValue("CSDVersion", "Service Pack 1").ok());
  ASSERT_TRUE(env->SetStringValue("PROCESSOR_ARCHITECTURE", "x86").ok());
  ASSERT_TRUE(env->SetStringValue("PROCESSOR_LEVEL", "6").ok());
  // Values changed in the same hive show up here, so each call reads the registry afresh.
  f = ReadHostFactsFrom(hive);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->updateBuildRevision, 3296u);
  EXPECT_EQ(f->csdVersion.value_or(""), "Service Pack 1");
  EXPECT_EQ(f->processorArchitecture, kProcessorArchitectureIntel);
  EXPECT_EQ(f->processorLevel, 6);

  // What a Windows always has cannot be missing.
  for (const char* value : {"ProductName", "CurrentBuildNumber"}) {
    SCOPED_TRACE(value);
    // Each fresh hive holds just one of the two required values and no Environment key, so the
    // read fails on the other value.
    auto copy = MemoryRegistry();
    auto k = copy.CreateKey(kCurrentVersionKey);
    ASSERT_TRUE(k->SetStringValue(value, "x").ok());
    EXPECT_FALSE(ReadHostFactsFrom(copy).ok());
  }
  // Trailing text makes ParseNumber fail, and that fails the whole read.
  ASSERT_TRUE(cv->SetStringValue("CurrentBuildNumber", "22631a").ok());
  EXPECT_FALSE(ReadHostFactsFrom(hive).ok());
}

}  // namespace
}  // namespace qn::platform
