#include "internal/client/info/machine_id.h"

#include <gtest/gtest.h>

#include "internal/models/device.h"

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
    Collector collector(hive);
    models::ClientInfo info;
    collector.UpdateInfo(info);
    EXPECT_EQ(!info.HostID.IsNil(), c.wantId);
    EXPECT_TRUE(info.Updated);  // a new lifetime's report is always sent
    if (!c.key) {
      EXPECT_FALSE(hive.OpenKey(kQuenloftKey, platform::RegistryAccess::kRead).ok());
      continue;
    }
    auto text = hive.OpenKey(kQuenloftKey, platform::RegistryAccess::kRead)->GetStringValue(kMachineIDValue);
    if (c.keptValueText) {
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, c.keptValueText);
    }
    if (!c.wantId) continue;
    if (*c.want) {
      EXPECT_EQ(info.HostID.String(), c.want);
    } else {
      // A new identifier is a version-4 UUID, stored in canonical text and found again.
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, info.HostID.String());
      EXPECT_EQ(text->at(14), '4');
      models::ClientInfo again;
      Collector(hive).UpdateInfo(again);
      EXPECT_EQ(again.HostID, info.HostID);
    }
  }
}

TEST(MachineIdTest, UpdatedIsSetAfreshOncePerTick) {
  auto hive = platform::MemoryRegistry();
  ASSERT_TRUE(hive.CreateKey(kQuenloftKey).ok());
  Collector collector(hive);
  models::ClientInfo info;
  collector.UpdateInfo(info);
  ASSERT_TRUE(info.Updated);
  struct Step {
    std::uint32_t uptime;
    bool hostIdCleared;  // as if the record had lost its identifier
    bool updatedBefore;
    bool want;
  } steps[] = {
      {3, false, true, false},   // unchanged on a new tick: nothing to send
      {3, false, true, true},    // same tick again: left as it is
      {6, true, false, true},    // changed record: to be sent
      {0, false, false, true},   // new lifetime: always sent
  };
  for (const auto& s : steps) {
    info.Uptime = s.uptime;
    info.Updated = s.updatedBefore;
    if (s.hostIdCleared) info.HostID = Uuid();
    collector.UpdateInfo(info);
    EXPECT_EQ(info.Updated, s.want) << "uptime " << s.uptime;
    EXPECT_FALSE(info.HostID.IsNil());
  }
}

}  // namespace
}  // namespace qn::info
