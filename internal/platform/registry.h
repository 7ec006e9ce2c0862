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
// One open key, of the file-backed or in-memory model or of the system's registry. The
// checks that every hive shares (access, text Windows cannot store) happen in RegistryKey.
class KeyImpl {
 public:
  virtual ~KeyImpl() = default;
  // REG_SZ and REG_EXPAND_SZ alike, the latter left unexpanded.
  virtual Result<std::string> GetString(std::string_view name) const = 0;
  virtual Result<std::vector<std::string>> GetStrings(std::string_view name) const = 0;
  virtual Result<std::uint64_t> GetInteger(std::string_view name) const = 0;
  virtual Status SetString(std::string_view name, std::string_view value, bool expandable) = 0;
  virtual Status SetStrings(std::string_view name, const std::vector<std::string>& values) = 0;
  virtual Status SetInteger(std::string_view name, std::uint64_t value, bool qword) = 0;
  virtual Status DeleteValue(std::string_view name) = 0;
  virtual Result<std::vector<std::string>> SubKeyNames() const = 0;
};

class HiveImpl {
 public:
  virtual ~HiveImpl() = default;
  virtual Result<std::shared_ptr<KeyImpl>> Open(std::string_view path, RegistryAccess access) const = 0;
  virtual Result<std::shared_ptr<KeyImpl>> Create(std::string_view path, RegistryAccess access,
                                                  bool* existed) const = 0;
  virtual Status Delete(std::string_view path) const = 0;
};
}  // namespace detail

class RegistryKey {
 public:
  // REG_SZ and REG_EXPAND_SZ values; an expandable one is returned as stored, unexpanded.
  Result<std::string> GetStringValue(std::string_view name) const;
  Result<std::vector<std::string>> GetStringsValue(std::string_view name) const;
  // A DWORD or QWORD value.
  Result<std::uint64_t> GetIntegerValue(std::string_view name) const;

  Status SetStringValue(std::string_view name, std::string_view value);
  // A REG_EXPAND_SZ value: "%SystemRoot%" and the like are expanded by its reader.
  Status SetExpandStringValue(std::string_view name, std::string_view value);
  Status SetStringsValue(std::string_view name, const std::vector<std::string>& values);
  Status SetDWordValue(std::string_view name, std::uint32_t value);
  Status SetQWordValue(std::string_view name, std::uint64_t value);
  Status DeleteValue(std::string_view name);

  // Names of the direct subkeys, in the stored case, sorted without regard to case.
  Result<std::vector<std::string>> ReadSubKeyNames() const;

  const std::string& Path() const { return path_; }

 private:
  friend class Registry;
  RegistryKey(std::shared_ptr<detail::KeyImpl> key, std::string path, RegistryAccess access)
      : key_(std::move(key)), path_(std::move(path)), access_(access) {}
  Status writable(std::string_view name) const;

  std::shared_ptr<detail::KeyImpl> key_;
  std::string path_;
  RegistryAccess access_;
};

// One hive. Paths are relative to it, with backslashes: "SOFTWARE\Quenloft".
class Registry {
 public:
  explicit Registry(std::shared_ptr<detail::HiveImpl> hive) : hive_(std::move(hive)) {}

  Result<RegistryKey> OpenKey(std::string_view path, RegistryAccess access) const;
  // Opens the key, creating it and missing parents first; existed (when given) tells
  // whether it was already there.
  Result<RegistryKey> CreateKey(std::string_view path,
                                RegistryAccess access = RegistryAccess::kReadWrite,
                                bool* existed = nullptr) const;
  // Deletes a key that has no subkeys.
  Status DeleteKey(std::string_view path) const;

 private:
  std::shared_ptr<detail::HiveImpl> hive_;
};

// The local machine hive: the system's on Windows; on Linux a file below
// MachineRoot()/registry, shared by every process that uses the same machine root.
Registry LocalMachine();
// The local machine hive of the Linux stand-in machine at root.
Registry LocalMachineAt(const std::filesystem::path& root);
// A hive that lives in memory only, for unit tests.
Registry MemoryRegistry();

}  // namespace qn::platform
