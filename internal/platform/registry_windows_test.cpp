/*
 * Exercises the Windows registry backend against the real local machine hive. The tests cover
 * values that round-trip with their types, wrong-type and missing reads that yield the shared
 * errors, read-only handles that refuse writes, case-insensitive names, keys with children that
 * refuse deletion, and text that cannot be stored. The fixture gives each test a base key named
 * from the process id and the test name, and deletes the whole tree afterwards, so concurrent
 * processes and earlier failures do not collide.
 */
#include "internal/platform/registry.h"

#include <windows.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

// Each test works below a key of its own in the system's local machine hive.
class SystemRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For example, process 1234 running ValuesRoundTripWithTheirTypes works under
    // SOFTWARE\QuenloftTest1234-ValuesRoundTripWithTheirTypes.
    base_ = "SOFTWARE\\QuenloftTest" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Removes the base key and all it holds. The result is ignored, so a base that was never created
  // is no failure.
  void TearDown() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, base_.c_str()); }
  std::string at(const std::string& path) const { return base_ + "\\" + path; }

  Registry reg_ = LocalMachine();
  std::string base_;
};

TEST_F(SystemRegistryTest, ValuesRoundTripWithTheirTypes) {
  auto key = reg_.CreateKey(at("Quenloft"));
  ASSERT_TRUE(key.ok()) << key.error().Text();
  ASSERT_TRUE(key->SetStringValue("ConfigPath", "C:\\Program Files\\Quenloft\\"));
  ASSERT_TRUE(key->SetExpandStringValue("Message", "%SystemRoot%\\System32\\EventCreate.exe"));
  ASSERT_TRUE(key->SetStringsValue("Search", {"a.example", "b.example"}));
  ASSERT_TRUE(key->SetDWordValue("Level", 5));
  ASSERT_TRUE(key->SetQWordValue("Big", 1ULL << 40));

  // Opens with other case and reads "configpath" in lower case, checking that names match
  // regardless of case.
  auto reader = reg_.OpenKey(at("QUENLOFT"), RegistryAccess::kRead);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->GetStringValue("configpath").value(), "C:\\Program Files\\Quenloft\\");
  EXPECT_EQ(reader->GetStringValue("Message").value(), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(reader->GetStringsValue("Search").value(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(reader->GetIntegerValue("Level").value(), 5u);
  EXPECT_EQ(reader->GetIntegerValue("Big").value(), 1ULL << 40);

  // The expandable type really is stored as such.
  DWORD type = 0;
  HKEY raw = nullptr;
  // Opens the key through the raw API, bypassing the wrapper, so the type check sees what is
  // actually stored.
  ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, at("Quenloft").c_str(), 0, KEY_READ, &raw), ERROR_SUCCESS);
  ASSERT_EQ(::RegQueryValueExA(raw, "Message", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  ::RegCloseKey(raw);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));

  // Each case reads through the wrapper and must fail with exactly the listed error; SCOPED_TRACE
  // names the case that fails.
  struct Case {
    const char* name;
    std::function<Status(const RegistryKey&)> read;
    Error want;
  } cases[] = {
      {"string read of a DWORD", [](auto& k) { return k.GetStringValue("Level").error(); }, RegistryErrUnexpectedType()},
      {"integer read of a string", [](auto& k) { return k.GetIntegerValue("ConfigPath").error(); },
       RegistryErrUnexpectedType()},
      {"multi-string read of a string", [](auto& k) { return k.GetStringsValue("ConfigPath").error(); },
       RegistryErrUnexpectedType()},
      {"missing value", [](auto& k) { return k.GetStringValue("Nothing").error(); }, RegistryErrNotExist()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.read(*reader);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.want);
  }
}

TEST_F(SystemRegistryTest, ReadOnlyKeysMissingKeysAndLeafDeletion) {
  ASSERT_TRUE(reg_.CreateKey(at("Quenloft")).value().SetStringValue("ConfigPath", "x"));
  auto ro = reg_.OpenKey(at("Quenloft"), RegistryAccess::kRead).value();
  // The handle was opened with kRead, so the write and the delete come back as access denied,
  // while the read still works.
  EXPECT_EQ(ro.SetStringValue("ConfigPath", "y").error(), RegistryErrAccessDenied());
  EXPECT_EQ(ro.DeleteValue("ConfigPath").error(), RegistryErrAccessDenied());
  EXPECT_EQ(ro.GetStringValue("ConfigPath").value(), "x");

  EXPECT_EQ(reg_.OpenKey(at("Missing"), RegistryAccess::kRead).error(), RegistryErrNotExist());
  EXPECT_EQ(reg_.DeleteKey(at("Missing")).error(), RegistryErrNotExist());

  bool existed = true;
  // existed starts true, so the expectation proves that CreateKey cleared it; the intermediate
  // keys Tcpip and Interfaces are created along the way.
  ASSERT_TRUE(reg_.CreateKey(at("Tcpip\\Interfaces\\{B}"), RegistryAccess::kReadWrite, &existed));
  EXPECT_FALSE(existed);
  ASSERT_TRUE(reg_.CreateKey(at("Tcpip\\interfaces\\{a}"), RegistryAccess::kReadWrite, &existed));
  // "interfaces" and "TCPIP" reach the keys created above, so existed is set to true.
  ASSERT_TRUE(reg_.CreateKey(at("TCPIP"), RegistryAccess::kRead, &existed));
  EXPECT_TRUE(existed);
  auto parent = reg_.OpenKey(at("Tcpip\\Interfaces"), RegistryAccess::kRead).value();
  // {a} comes before {B}, which is the order when case is ignored.
  EXPECT_EQ(parent.ReadSubKeyNames().value(), (std::vector<std::string>{"{a}", "{B}"}));
  // Interfaces still has children, so deleting it is refused; {A} in other case then deletes the
  // leaf {a}.
  EXPECT_EQ(reg_.DeleteKey(at("Tcpip\\Interfaces")).error(), RegistryErrAccessDenied());
  ASSERT_TRUE(reg_.DeleteKey(at("Tcpip\\Interfaces\\{A}")));
  EXPECT_EQ(parent.ReadSubKeyNames().value(), (std::vector<std::string>{"{B}"}));
}

TEST_F(SystemRegistryTest, TextWindowsCannotStoreIsRefused) {
  auto key = reg_.CreateKey(at("Quenloft")).value();
  // An embedded NUL and an empty list element cannot be stored without changing their meaning; the
  // refused write must leave no value behind.
  EXPECT_FALSE(key.SetStringValue("ConfigPath", std::string("a\0b", 3)).ok());
  EXPECT_FALSE(key.SetStringsValue("List", {"a", ""}).ok());
  EXPECT_EQ(key.GetStringValue("ConfigPath").error(), RegistryErrNotExist());
  // Non-ASCII text round-trips through the UTF-8 to UTF-16 conversion.
  ASSERT_TRUE(key.SetStringValue("Name", "Grüße"));
  EXPECT_EQ(key.GetStringValue("Name").value(), "Grüße");
}

}  // namespace
}  // namespace qn::platform
