// The Windows registry as this system uses it: keys of the local machine hive, opened for
// reading or for reading and writing, holding string, multi-string and integer values.
//
// Key and value names compare without regard to letter case and keep the case they were
// created with, as on Windows. A key handle stays bound to the key it opened: once that key
// is deleted, even if one of the same name is created again, the handle's operations fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform {

enum class RegistryAccess : std::uint8_t { kRead, kReadWrite };

// The registry's own failures, compared by value.
Error RegistryErrNotExist();        // key or value not found
Error RegistryErrAccessDenied();    // a write through a read-only key; deleting a key with subkeys
Error RegistryErrUnexpectedType();  // the value exists with another type
Error RegistryErrKeyDeleted();      // the handle's key was deleted

namespace detail {
class HiveStore;
struct RegValue;
}

class RegistryKey {
 public:
  Result<std::string> GetStringValue(std::string_view name) const;
  Result<std::vector<std::string>> GetStringsValue(std::string_view name) const;
  // A DWORD or QWORD value.
  Result<std::uint64_t> GetIntegerValue(std::string_view name) const;

  Status SetStringValue(std::string_view name, std::string_view value);
  Status SetStringsValue(std::string_view name, const std::vector<std::string>& values);
  Status SetDWordValue(std::string_view name, std::uint32_t value);
  Status SetQWordValue(std::string_view name, std::uint64_t value);
  Status DeleteValue(std::string_view name);

  // Names of the direct subkeys, in the stored case, sorted without regard to case.
  Result<std::vector<std::string>> ReadSubKeyNames() const;

  const std::string& Path() const { return path_; }

 private:
  friend class Registry;
  RegistryKey(std::shared_ptr<detail::HiveStore> store, std::string path, std::uint64_t id,
              RegistryAccess access)
      : store_(std::move(store)), path_(std::move(path)), id_(id), access_(access) {}
  Status setValue(std::string_view name, const detail::RegValue& value);

  std::shared_ptr<detail::HiveStore> store_;
  std::string path_;
  std::uint64_t id_;
  RegistryAccess access_;
};

// One hive. Paths are relative to it, with backslashes: "SOFTWARE\Quenloft".
class Registry {
 public:
  explicit Registry(std::shared_ptr<detail::HiveStore> store) : store_(std::move(store)) {}

  Result<RegistryKey> OpenKey(std::string_view path, RegistryAccess access) const;
  // Opens the key, creating it and missing parents first; existed (when given) tells
  // whether it was already there.
  Result<RegistryKey> CreateKey(std::string_view path,
                                RegistryAccess access = RegistryAccess::kReadWrite,
                                bool* existed = nullptr) const;
  // Deletes a key that has no subkeys.
  Status DeleteKey(std::string_view path) const;

 private:
  std::shared_ptr<detail::HiveStore> store_;
};

// The local machine hive: on Linux a file below MachineRoot()/registry, shared by every
// process that uses the same machine root.
Registry LocalMachine();
// The local machine hive of the stand-in machine at root.
Registry LocalMachineAt(const std::filesystem::path& root);
// A hive that lives in memory only, for unit tests.
Registry MemoryRegistry();

}  // namespace qn::platform
