/*
 * Tests the registry model on both the in-memory and the file-backed hive, then the file store
 * alone. The shared suite covers case-insensitive names, type checks on reads, read-only handles,
 * missing keys, leaf-only deletion, handles of deleted keys, unstorable text and the nesting
 * limit. The file suite checks that concurrent processes lose no write, that a damaged or
 * misshapen hive fails every operation and stays byte for byte as it was, and that LocalMachine
 * follows the root set in the environment.
 */
#include "internal/platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

// Every semantic test runs on both hives, so the in-memory one stays a faithful stand-in.
class RegistryModelTest : public ::testing::TestWithParam<bool> {
 protected:
  // The file hive lives in a folder named after the process and the current test, removed first so
  // a leftover from an earlier run cannot seed it.
  void SetUp() override {
    if (GetParam()) {
      root_ = std::filesystem::path(::testing::TempDir()) /
              ("registry-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(root_);
    }
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  Registry hive() { return GetParam() ? LocalMachineAt(root_) : MemoryRegistry(); }

  std::filesystem::path root_;
};

TEST_P(RegistryModelTest, ValuesRoundTripAndRefuseOtherTypes) {
  Registry reg = hive();
  auto key = reg.CreateKey("SOFTWARE\\Quenloft");
  ASSERT_TRUE(key.ok()) << key.error().Text();
  ASSERT_TRUE(key->SetStringValue("ConfigPath", "C:\\Program Files\\Quenloft\\"));
  ASSERT_TRUE(key->SetStringsValue("Search", {"a.example", "b.example"}));
  ASSERT_TRUE(key->SetDWordValue("Level", 5));
  // 1 << 40 does not fit in 32 bits, so its round trip shows that a QWORD keeps its full width.
  ASSERT_TRUE(key->SetQWordValue("Big", 1ULL << 40));

  // The path and value names differ in case from how they were created, and must still match.
  auto reader = reg.OpenKey("software\\QUENLOFT", RegistryAccess::kRead);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->GetStringValue("configpath").value(), "C:\\Program Files\\Quenloft\\");
  EXPECT_EQ(reader->GetStringsValue("Search").value(),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(reader->GetIntegerValue("Level").value(), 5u);
  EXPECT_EQ(reader->GetIntegerValue("Big").value(), 1ULL << 40);

  // Each case turns the failed read's error into a Status; every one must equal the expected
  // registry error by value.
  struct Case {
    const char* name;
    std::function<Status(const RegistryKey&)> read;
    Error want;
  } cases[] = {
      {"string read of a DWORD", [](auto& k) { return k.GetStringValue("Level").error(); },
       RegistryErrUnexpectedType()},
      {"integer read of a string", [](auto& k) { return k.GetIntegerValue("ConfigPath").error(); },
       RegistryErrUnexpectedType()},
      {"multi-string read of a string",
       [](auto& k) { return k.GetStringsValue("ConfigPath").error(); }, RegistryErrUnexpectedType()},
      {"missing value", [](auto& k) { return k.GetStringValue("Nothing").error(); },
       RegistryErrNotExist()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.read(*reader);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.want);
  }
}

TEST_P(RegistryModelTest, ReadOnlyKeyRefusesEveryWrite) {
  Registry reg = hive();
  ASSERT_TRUE(reg.CreateKey("SOFTWARE\\Quenloft").value().SetStringValue("ConfigPath", "x"));
  auto key = reg.OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead).value();
  // New names and an existing value are refused alike; the value read back afterwards shows that
  // nothing changed.
  std::function<Status()> writes[] = {
      [&] { return key.SetStringValue("ConfigPath", "y"); },
      [&] { return key.SetStringsValue("M", {"y"}); },
      [&] { return key.SetDWordValue("D", 1); },
      [&] { return key.SetQWordValue("Q", 1); },
      [&] { return key.DeleteValue("ConfigPath"); },
  };
  for (auto& write : writes) {
    Status st = write();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), RegistryErrAccessDenied());
  }
  EXPECT_EQ(key.GetStringValue("ConfigPath").value(), "x");
}

TEST_P(RegistryModelTest, MissingKeysAndValues) {
  Registry reg = hive();
  // Before any key exists, opening it and deleting it both report not found.
  EXPECT_EQ(reg.OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead).error(), RegistryErrNotExist());
  EXPECT_EQ(reg.DeleteKey("SOFTWARE\\Quenloft").error(), RegistryErrNotExist());
  auto key = reg.CreateKey("SOFTWARE\\Quenloft").value();
  EXPECT_EQ(key.DeleteValue("ConfigPath").error(), RegistryErrNotExist());
  ASSERT_TRUE(key.SetStringValue("ConfigPath", "x"));
  ASSERT_TRUE(key.DeleteValue("CONFIGPATH"));
  EXPECT_EQ(key.GetStringValue("ConfigPath").error(), RegistryErrNotExist());
}

TEST_P(RegistryModelTest, SubkeysKeepTheirCaseAndDeletionNeedsALeaf) {
  Registry reg = hive();
  bool existed = true;
  ASSERT_TRUE(reg.CreateKey("SYSTEM\\Tcpip\\Interfaces\\{B}", RegistryAccess::kReadWrite, &existed));
  EXPECT_FALSE(existed);
  // The middle part is spelled interfaces here; it matches the existing Interfaces key, so only
  // {a} is new.
  ASSERT_TRUE(reg.CreateKey("SYSTEM\\Tcpip\\interfaces\\{a}", RegistryAccess::kReadWrite, &existed));
  EXPECT_FALSE(existed);
  // Going through CreateKey to a key that is already there reports existed, even with read-only
  // access.
  ASSERT_TRUE(reg.CreateKey("system\\TCPIP", RegistryAccess::kRead, &existed));
  EXPECT_TRUE(existed);

  auto parent = reg.OpenKey("SYSTEM\\Tcpip\\Interfaces", RegistryAccess::kRead).value();
  // Sorted without regard to case, {a} comes before {B}, though in byte order B (0x42) precedes a
  // (0x61).
  EXPECT_EQ(parent.ReadSubKeyNames().value(), (std::vector<std::string>{"{a}", "{B}"}));
  // The key still has subkeys, so deleting it is refused.
  EXPECT_EQ(reg.DeleteKey("SYSTEM\\Tcpip\\Interfaces").error(), RegistryErrAccessDenied());
  ASSERT_TRUE(reg.DeleteKey("SYSTEM\\Tcpip\\Interfaces\\{A}"));
  // The handle opened before the deletion sees the change.
  EXPECT_EQ(parent.ReadSubKeyNames().value(), (std::vector<std::string>{"{B}"}));
}

TEST_P(RegistryModelTest, HandleOfADeletedKeyStaysDeadAfterRecreation) {
  Registry reg = hive();
  auto old = reg.CreateKey("SOFTWARE\\Quenloft").value();
  ASSERT_TRUE(reg.DeleteKey("SOFTWARE\\Quenloft"));
  ASSERT_TRUE(reg.CreateKey("SOFTWARE\\Quenloft").value().SetStringValue("ConfigPath", "new"));
  // Reads and writes through the old handle both fail with key deleted, though a key at the same
  // path exists again.
  EXPECT_EQ(old.GetStringValue("ConfigPath").error(), RegistryErrKeyDeleted());
  EXPECT_EQ(old.SetStringValue("ConfigPath", "old").error(), RegistryErrKeyDeleted());
  EXPECT_EQ(reg.OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead)->GetStringValue("ConfigPath").value(),
            "new");
}

TEST_P(RegistryModelTest, RefusesTextThatWindowsCannotStore) {
  Registry reg = hive();
  auto key = reg.CreateKey("SOFTWARE\\Quenloft").value();
  // An embedded NUL, or an empty string inside a multi-string, cannot be kept in Windows strings
  // that end at NUL and lists that end at an empty string.
  EXPECT_FALSE(key.SetStringValue("ConfigPath", std::string("a\0b", 3)).ok());
  EXPECT_FALSE(key.SetStringsValue("List", {"a", ""}).ok());
  EXPECT_EQ(key.GetStringValue("ConfigPath").error(), RegistryErrNotExist());
}

TEST_P(RegistryModelTest, KeysNestDownTo512Levels) {
  Registry reg = hive();
  std::string path = "SOFTWARE";
  // SOFTWARE plus 511 parts named k makes a path 512 levels deep, the deepest allowed; one level
  // more is an invalid argument.
  for (int i = 1; i < 512; ++i) path += "\\k";
  ASSERT_TRUE(reg.CreateKey(path).ok());
  EXPECT_TRUE(reg.OpenKey(path, RegistryAccess::kRead).ok());
  auto deeper = reg.CreateKey(path + "\\k");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().kind(), ErrorKind::kInvalidArgument);
}

INSTANTIATE_TEST_SUITE_P(Hives, RegistryModelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

class FileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("registry-file-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// Six processes each write 15 DWORDs into their own key, each through a separate create and set,
// so every write is a load, change and save of the shared file; a write made from a stale load
// would drop another child's key or values.
TEST_F(FileRegistryTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kChildren = 6;
  constexpr int kWrites = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Registry reg = LocalMachineAt(root_);
      for (int i = 0; i < kWrites; ++i) {
        auto key = reg.CreateKey("SOFTWARE\\Quenloft\\Child" + std::to_string(c));
        // A child reports failure only through its exit status; _exit skips the atexit handlers
        // and static destructors it inherited from the test process.
        if (!key || !key->SetDWordValue("V" + std::to_string(i), static_cast<std::uint32_t>(i))) {
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Registry reg = LocalMachineAt(root_);
  // All six child keys must exist, each holding all its values; value_or turns a missing value
  // into 999, which fails the comparison.
  EXPECT_EQ(reg.OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead)->ReadSubKeyNames()->size(),
            static_cast<std::size_t>(kChildren));
  for (int c = 0; c < kChildren; ++c) {
    auto key = reg.OpenKey("SOFTWARE\\Quenloft\\Child" + std::to_string(c), RegistryAccess::kRead);
    ASSERT_TRUE(key.ok());
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(key->GetIntegerValue("V" + std::to_string(i)).value_or(999), static_cast<std::uint64_t>(i));
    }
  }
}

TEST_F(FileRegistryTest, DamagedHiveIsReportedAndLeftAlone) {
  std::filesystem::create_directories(root_ / "registry");
  auto file = root_ / "registry" / "HKLM.json";
  { std::ofstream(file) << "{\"root\": tru"; }
  Registry reg = LocalMachineAt(root_);
  auto created = reg.CreateKey("SOFTWARE\\Quenloft");
  ASSERT_FALSE(created.ok());
  // CreateKey would have to save the hive; instead it fails with a decode error, and the file
  // keeps the truncated text.
  EXPECT_EQ(created.error().kind(), ErrorKind::kDecode);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"root\": tru");
}

// A hive that parses but lacks a part, or holds one of another type, fails every operation
// with the same error as unreadable text: none may end the process.
TEST_F(FileRegistryTest, HiveOfTheWrongShapeFailsEveryOperation) {
  auto file = root_ / "registry" / "HKLM.json";
  const std::string node = R"("id":2,"name":"SOFTWARE","keys":{},"values":{})";
  // rootWith builds an otherwise valid hive around the given subkeys and values of the root key,
  // with nextId 5 and root id 1.
  auto rootWith = [](const std::string& keys, const std::string& values = "{}") {
    return R"({"nextId":5,"root":{"id":1,"name":"","keys":)" + keys + R"(,"values":)" + values + "}}";
  };
  // Each text parses as JSON but breaks the layout the checks enforce, for example a subkey filed
  // under a name not its own, an id repeated or not below nextId (9 against 5), a DWORD of
  // 4294967296, one past 32 bits, or the unknown type REG_BINARY.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"root without members", R"({"nextId":5,"root":{}})"},
      {"root that is a list", R"({"nextId":5,"root":[]})"},
      {"nextId that is text", R"({"nextId":"5","root":{"id":1,"name":"","keys":{},"values":{}}})"},
      {"key without values", rootWith(R"({"software":{"id":2,"name":"SOFTWARE","keys":{}}})")},
      {"key whose id is text", rootWith(R"({"software":{"id":"2","name":"SOFTWARE","keys":{},"values":{}}})")},
      {"key that is a number", rootWith(R"({"software":7})")},
      {"key filed under another name", rootWith(R"({"hardware":{)" + node + "}}")},
      {"two keys with one id",
       rootWith(R"({"software":{)" + node + R"(},"system":{"id":2,"name":"System","keys":{},"values":{}}})")},
      {"id not below nextId", rootWith(R"({"software":{"id":9,"name":"SOFTWARE","keys":{},"values":{}}})")},
      {"string value holding a number",
       rootWith("{}", R"({"configpath":{"name":"ConfigPath","type":"REG_SZ","data":5}})")},
      {"DWORD past 32 bits", rootWith("{}", R"({"level":{"name":"Level","type":"REG_DWORD","data":4294967296}})")},
      {"negative QWORD", rootWith("{}", R"({"big":{"name":"Big","type":"REG_QWORD","data":-1}})")},
      {"multi-string with a number",
       rootWith("{}", R"({"search":{"name":"Search","type":"REG_MULTI_SZ","data":["a",1]}})")},
      {"value without data", rootWith("{}", R"({"configpath":{"name":"ConfigPath","type":"REG_SZ"}})")},
      {"value of an unknown type", rootWith("{}", R"({"x":{"name":"X","type":"REG_BINARY","data":"AA=="}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no hive, so the handle below comes from a whole one.
    std::filesystem::remove_all(root_);
    Registry reg = LocalMachineAt(root_);
    auto before = reg.CreateKey("SOFTWARE\\Quenloft");  // a handle opened while the hive was whole
    ASSERT_TRUE(before.ok()) << before.error().Text();
    ASSERT_TRUE(before->SetStringValue("ConfigPath", "x"));
    { std::ofstream(file, std::ios::trunc) << c.text; }
    std::vector<Error> errors;
    auto opened = reg.OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead);
    if (!opened) errors.push_back(opened.error());
    auto rootKey = reg.OpenKey("", RegistryAccess::kRead);
    if (!rootKey) errors.push_back(rootKey.error());
    auto created = reg.CreateKey("SOFTWARE\\Quenloft\\New");
    if (!created) errors.push_back(created.error());
    if (auto v = before->GetStringValue("ConfigPath"); !v) errors.push_back(v.error());
    if (auto v = before->GetIntegerValue("Level"); !v) errors.push_back(v.error());
    if (auto v = before->GetStringsValue("Search"); !v) errors.push_back(v.error());
    if (auto v = before->ReadSubKeyNames(); !v) errors.push_back(v.error());
    // before is a read-write handle, so this write passes the access check and can only fail in
    // loading the hive.
    if (auto v = before->SetDWordValue("Level", 1); !v) errors.push_back(v.error());
    if (auto v = reg.DeleteKey("SOFTWARE\\Quenloft"); !v) errors.push_back(v.error());
    // Only failures are collected, so nine means no operation succeeded; Level and Search do not
    // exist, so a not-found error would surface in the kind check below.
    ASSERT_EQ(errors.size(), 9u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind(), ErrorKind::kDecode) << e.Text();
      EXPECT_NE(e.Text().find("is damaged"), std::string::npos) << e.Text();
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.text);
  }
}

TEST_F(FileRegistryTest, MachineRootComesFromTheEnvironment) {
  // LocalMachine must put its hive under QN_PLATFORM_ROOT; reading it back through LocalMachineAt,
  // with the variable already unset, shows both name the same file.
  ASSERT_EQ(setenv("QN_PLATFORM_ROOT", root_.c_str(), 1), 0);
  ASSERT_TRUE(LocalMachine().CreateKey("SOFTWARE\\Quenloft").value().SetStringValue("ConfigPath", "x"));
  unsetenv("QN_PLATFORM_ROOT");
  auto key = LocalMachineAt(root_).OpenKey("SOFTWARE\\Quenloft", RegistryAccess::kRead);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetStringValue("ConfigPath").value(), "x");
}

}  // namespace
}  // namespace qn::platform
