/*
 * Tests source registration against an in-memory registry, and the Linux log format in a temp root
 * named after the process id. The test sets QN_PLATFORM_ROOT to that root and removes both
 * afterwards.
 */
#include "internal/platform/event_log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qn::platform {
namespace {

TEST(EventLogTest, SourceRegistrationWritesTheValuesAndRemovesThem) {
  Registry reg = MemoryRegistry();
  ASSERT_TRUE(InstallAsEventCreate(reg, "qnService", 7).ok());
  auto key = reg.OpenKey(EventSourceKey("qnService"), RegistryAccess::kRead);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetStringValue("EventMessageFile").value_or(""), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(key->GetIntegerValue("TypesSupported").value_or(0), 7u);
  // Installing the same source again fails with kAlreadyExists instead of overwriting its values.
  EXPECT_TRUE(InstallAsEventCreate(reg, "qnService", 7).error().HasKind(ErrorKind::kAlreadyExists));
  ASSERT_TRUE(RemoveEventSource(reg, "qnService").ok());
  EXPECT_FALSE(reg.OpenKey(EventSourceKey("qnService"), RegistryAccess::kRead).ok());
  // Removing a source that is already gone fails rather than succeeding quietly.
  EXPECT_FALSE(RemoveEventSource(reg, "qnService").ok());
}

TEST(EventLogTest, EventsAppendOneLineEachWithTypeAndText) {
  auto root = std::filesystem::temp_directory_path() / ("qn-evt-" + std::to_string(::getpid()));
  ::setenv("QN_PLATFORM_ROOT", root.c_str(), 1);
  auto log = EventLog::Open("qnTunnelService");
  ASSERT_TRUE(log.ok());
  // The embedded newline checks that a multi-line message still reads back as one line, because
  // getline splits the file at newlines.
  ASSERT_TRUE((*log)->Error(1, "tunnel failed:\nline two").ok());
  ASSERT_TRUE((*log)->Info(2, "started").ok());
  std::ifstream in(EventLogPath());
  std::string line;
  std::vector<nlohmann::json> events;
  while (std::getline(in, line)) events.push_back(nlohmann::json::parse(line));
  // Two events give exactly two lines, which holds only if the per-process root started empty.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["source"], "qnTunnelService");
  EXPECT_EQ(events[0]["type"], kEventTypeError);
  EXPECT_EQ(events[0]["message"], "tunnel failed:\nline two");
  EXPECT_EQ(events[1]["type"], kEventTypeInformation);
  ::unsetenv("QN_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qn::platform
