/*
 * Runs MachineID against a fresh in-memory registry for each case and checks both its result and
 * the text left under kMachineIDValue. Upper-case identifier text is accepted and left as stored.
 * A missing or non-string value is replaced by a new identifier. Text that is no identifier is
 * kept and fails the call. A missing key fails the call and is not created.
 */
#include "internal/client/info/machine_id.h"

#include <gtest/gtest.h>

#include <functional>

namespace qn::info {
namespace {

constexpr const char* kStored = "6f1d3a52-2b7e-4f0c-8e61-5a9d2c4b7e10";

TEST(MachineIdTest, ReadsOrMakesTheIdentifierAndKeepsWhatItCannotUse) {
  struct Case {
    const char* what;
    bool key;
    std::function<void(platform::RegistryKey&)> stored;
    bool wantId;
    const char* want;           // the identifier expected, or "" for a new one
    const char* keptValueText;  // the stored text afterwards ("" when not a string)
  } cases[] = {
      {"stored text in another form", true,
       [](auto& k) { (void)k.SetStringValue(kMachineIDValue, "6F1D3A52-2B7E-4F0C-8E61-5A9D2C4B7E10"); }, true, kStored,
       "6F1D3A52-2B7E-4F0C-8E61-5A9D2C4B7E10"},
      {"missing value is made", true, [](auto&) {}, true, "", nullptr},
      {"value of another type is replaced", true, [](auto& k) { (void)k.SetDWordValue(kMachineIDValue, 7); }, true, "",
       nullptr},
      {"text that is no identifier is kept", true, [](auto& k) { (void)k.SetStringValue(kMachineIDValue, "garbage"); },
       false, "", "garbage"},
      {"no key: nothing is created", false, [](auto&) {}, false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hive = platform::MemoryRegistry();
    if (c.key) {
      auto k = hive.CreateKey(kQuenloftKey);
      ASSERT_TRUE(k.ok());
      c.stored(*k);
    }
    auto id = MachineID(hive);
    EXPECT_EQ(id.ok(), c.wantId);
    // Without the key, only the failed result and the key's continued absence are checked.
    if (!c.key) {
      EXPECT_FALSE(hive.OpenKey(kQuenloftKey, platform::RegistryAccess::kRead).ok());
      continue;
    }
    auto text = hive.OpenKey(kQuenloftKey, platform::RegistryAccess::kRead)->GetStringValue(kMachineIDValue);
    // A null keptValueText skips this comparison; for a new identifier the branch below compares
    // the stored text with the result instead.
    if (c.keptValueText) {
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, c.keptValueText);
    }
    if (!c.wantId) continue;
    if (*c.want) {
      EXPECT_EQ(id->String(), c.want);
    } else {
      // A new identifier is a version-4 UUID, stored in canonical text and found again.
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, id->String());
      // In canonical 8-4-4-4-12 text, index 14 is the first digit of the third group, which holds
      // the UUID version.
      EXPECT_EQ(text->at(14), '4');
      // A second call must find the stored value and return the same identifier instead of making
      // another.
      EXPECT_EQ(MachineID(hive).value_or(Uuid()), *id);
    }
  }
}

}  // namespace
}  // namespace qn::info
