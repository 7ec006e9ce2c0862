// The system's registry through the Reg* calls, always in the 64-bit view.
#include <cstring>
#include <vector>

#include "internal/platform/registry.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform {
namespace {

using win::Utf8;
using win::Wide;

// The model's errors, so that callers compare the same values on every system.
Error regError(std::string_view what, LSTATUS code) {
  // Three Win32 codes map to the shared registry errors, so a missing value, a missing path and a
  // missing key all compare equal to RegistryErrNotExist() on every system; any other code keeps
  // its number inside a system error labelled with what.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RegistryErrNotExist();
    case ERROR_ACCESS_DENIED:
      return RegistryErrAccessDenied();
    case ERROR_KEY_DELETED:
      return RegistryErrKeyDeleted();
    default:
      return win::SystemError(what, static_cast<DWORD>(code));
  }
}

// A KeyImpl that owns one open HKEY: the destructor closes it, so the handle stays open as long as
// some shared_ptr to this object lives.
class SystemKey : public detail::KeyImpl {
 public:
  explicit SystemKey(HKEY key) : key_(key) {}
  ~SystemKey() override { ::RegCloseKey(key_); }

  // REG_SZ and REG_EXPAND_SZ both read back as text; %...% references in an expandable string come
  // back unexpanded, since text() only trims at the first NUL.
  Result<std::string> GetString(std::string_view name) const override {
    auto v = query(name);
    if (!v) return v.error();
    if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) return RegistryErrUnexpectedType();
    return Utf8(text(v->data));
  }

  // Splits the data at each NUL: for "a\0b\0\0" the loop takes "a" at 0-1 and "b" at 2-3, then
  // meets end == start at 4 and stops. Data that lacks its final terminators still yields its last
  // string, because a missing NUL ends it at all.size().
  Result<std::vector<std::string>> GetStrings(std::string_view name) const override {
    auto v = query(name);
    if (!v) return v.error();
    if (v->type != REG_MULTI_SZ) return RegistryErrUnexpectedType();
    std::vector<std::string> out;
    std::wstring all = wideOf(v->data);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(L'\0', start);
      if (end == std::wstring::npos) end = all.size();
      if (end == start) break;  // the empty string that ends the list
      out.push_back(Utf8(std::wstring_view(all).substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // A DWORD is widened to 64 bits, so callers read either width through one method; data shorter
  // than its type claims falls through to the type error.
  Result<std::uint64_t> GetInteger(std::string_view name) const override {
    auto v = query(name);
    if (!v) return v.error();
    if (v->type == REG_DWORD && v->data.size() >= 4) {
      DWORD d = 0;
      std::memcpy(&d, v->data.data(), 4);
      return static_cast<std::uint64_t>(d);
    }
    if (v->type == REG_QWORD && v->data.size() >= 8) {
      std::uint64_t q = 0;
      std::memcpy(&q, v->data.data(), 8);
      return q;
    }
    return RegistryErrUnexpectedType();
  }

  Status SetString(std::string_view name, std::string_view value, bool expandable) override {
    std::wstring w = Wide(value);
    // The size counts the terminating NUL, so "ab" is stored as 6 bytes: two UTF-16 units and the
    // terminator.
    return set(name, expandable ? REG_EXPAND_SZ : REG_SZ, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  }

  // Each string gets its own NUL and the list one more, so {"a", "b"} becomes a\0b\0\0: 5 units,
  // 10 bytes. An empty element would put a double NUL early, and GetStrings would stop reading
  // there.
  Status SetStrings(std::string_view name, const std::vector<std::string>& values) override {
    std::wstring all;
    for (const auto& v : values) {
      all += Wide(v);
      all.push_back(L'\0');
    }
    all.push_back(L'\0');
    return set(name, REG_MULTI_SZ, all.data(), all.size() * sizeof(wchar_t));
  }

  // Without qword only the low 32 bits are kept: 2^32 + 5 is stored as 5.
  Status SetInteger(std::string_view name, std::uint64_t value, bool qword) override {
    if (qword) return set(name, REG_QWORD, &value, 8);
    DWORD d = static_cast<DWORD>(value);
    return set(name, REG_DWORD, &d, 4);
  }

  Status DeleteValue(std::string_view name) override {
    LSTATUS rc = ::RegDeleteValueW(key_, Wide(name).c_str());
    if (rc != ERROR_SUCCESS) return regError("delete registry value", rc);
    return Ok();
  }

  // Enumerates by index until ERROR_NO_MORE_ITEMS. len is reset to the buffer size before each
  // call, because the call overwrites it with the length of the name it returned.
  Result<std::vector<std::string>> SubKeyNames() const override {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];  // the longest key name the registry allows is 255 characters
      DWORD len = 256;
      LSTATUS rc = ::RegEnumKeyExW(key_, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return regError("enumerate registry keys", rc);
      out.push_back(Utf8(std::wstring_view(name, len)));
    }
    return out;
  }

 private:
  // A value's type and bytes, as RegQueryValueExW returned them.
  struct Raw {
    DWORD type = 0;
    std::vector<BYTE> data;
  };

  // Reads the bytes as UTF-16 units; an odd trailing byte is dropped by the integer division.
  static std::wstring wideOf(const std::vector<BYTE>& data) {
    std::wstring w(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
    return w;
  }
  // A stored string need not end with its terminator, and may carry several.
  static std::wstring text(const std::vector<BYTE>& data) {
    std::wstring w = wideOf(data);
    if (auto nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
    return w;
  }

  // The first call passes no buffer and only learns the type and size; the next call reads into a
  // buffer of that size. If the value grew in between, ERROR_MORE_DATA reports the new size and
  // the loop tries again, 8 times at most.
  Result<Raw> query(std::string_view name) const {
    std::wstring w = Wide(name);
    Raw raw;
    DWORD size = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      LSTATUS rc = ::RegQueryValueExW(key_, w.c_str(), nullptr, &raw.type,
                                      raw.data.empty() ? nullptr : raw.data.data(), &size);
      if (rc == ERROR_SUCCESS && !raw.data.empty()) {
        // The value may also have shrunk since its size was learned; size now holds the bytes
        // actually written, so the buffer is trimmed to it.
        raw.data.resize(size);
        return raw;
      }
      if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        // An empty value ends here with no data; going on would leave the buffer empty and repeat
        // the sizing call.
        if (size == 0) return raw;
        raw.data.resize(size);  // the value may grow between the two calls: ask again
        continue;
      }
      return regError("read registry value", rc);
    }
    return Error("read registry value: it keeps changing size", ErrorKind::kIo);
  }

  // Every setter goes through here, so each write failure is mapped by regError in the same way.
  Status set(std::string_view name, DWORD type, const void* data, std::size_t size) {
    LSTATUS rc = ::RegSetValueExW(key_, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                                  static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return regError("write registry value", rc);
    return Ok();
  }

  HKEY key_;
};

// Every handle asks for the 64-bit view, so a 32-bit build sees the same keys. A kRead handle
// lacks KEY_WRITE, and its writes fail with access denied.
REGSAM samOf(RegistryAccess access) {
  return (access == RegistryAccess::kReadWrite ? KEY_READ | KEY_WRITE : KEY_READ) | KEY_WOW64_64KEY;
}

// A HiveImpl over one predefined root such as HKEY_LOCAL_MACHINE. Paths are relative to that root,
// and the root handle is never closed.
class SystemHive : public detail::HiveImpl {
 public:
  explicit SystemHive(HKEY root) : root_(root) {}

  Result<std::shared_ptr<detail::KeyImpl>> Open(std::string_view path, RegistryAccess access) const override {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(root_, Wide(path).c_str(), 0, samOf(access), &key);
    if (rc != ERROR_SUCCESS) return regError("open registry key", rc);
    return std::shared_ptr<detail::KeyImpl>(std::make_shared<SystemKey>(key));
  }

  Result<std::shared_ptr<detail::KeyImpl>> Create(std::string_view path, RegistryAccess access,
                                                  bool* existed) const override {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = ::RegCreateKeyExW(root_, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   samOf(access), nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return regError("create registry key", rc);
    // existed is optional; REG_OPENED_EXISTING_KEY is what tells an opened key from one just
    // created.
    if (existed != nullptr) *existed = disposition == REG_OPENED_EXISTING_KEY;
    return std::shared_ptr<detail::KeyImpl>(std::make_shared<SystemKey>(key));
  }

  Status Delete(std::string_view path) const override {
    std::wstring w = Wide(path);
    // RegDeleteKeyEx removes a key with subkeys too on some systems: refuse that first, as
    // the model does.
    HKEY key = nullptr;
    // Opened only to count subkeys; the handle is closed before the count decides anything.
    LSTATUS rc = ::RegOpenKeyExW(root_, w.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (rc != ERROR_SUCCESS) return regError("delete registry key", rc);
    DWORD subkeys = 0;
    rc = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return regError("delete registry key", rc);
    // The refusal reuses RegistryErrAccessDenied, so callers see the same error for a key with
    // subkeys on every system.
    if (subkeys != 0) return RegistryErrAccessDenied();
    rc = ::RegDeleteKeyExW(root_, w.c_str(), KEY_WOW64_64KEY, 0);
    if (rc != ERROR_SUCCESS) return regError("delete registry key", rc);
    return Ok();
  }

 private:
  HKEY root_;
};

}  // namespace

// The one public constructor here: a Registry over HKEY_LOCAL_MACHINE.
Registry LocalMachine() { return Registry(std::make_shared<SystemHive>(HKEY_LOCAL_MACHINE)); }

}  // namespace qn::platform
