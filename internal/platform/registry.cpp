/*
 * Models a registry hive in memory as a JSON tree and builds the Registry and RegistryKey front
 * ends on it. Each key is an object with a numeric id, its name as first spelled, and "keys" and
 * "values" maps indexed by lower-cased names, so lookups ignore ASCII case. The memory store runs
 * each Read callback under a lock and lets a Write callback edit a copy that replaces the tree
 * only when the callback returns Ok. ModelKey records the path and id it opened and looks its node
 * up again on every call, so a key deleted, or deleted and recreated with a new id, reports
 * KeyDeleted. CheckHive validates a tree's shape, ids, names and depth.
 */
#include "internal/platform/registry.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <variant>

#include "internal/platform/registry_store.h"

namespace qn::platform {

// Message and system code 2 match the Windows file-not-found error, returned here for a missing
// key or value.
Error RegistryErrNotExist() {
  Error e("The system cannot find the file specified.", ErrorKind::kNotFound);
  e.WithSysError(2);
  return e;
}
// Code 5, returned for writes through a read-only key and for deleting a key that has subkeys or
// is the root.
Error RegistryErrAccessDenied() {
  Error e("Access is denied.", ErrorKind::kPermission);
  e.WithSysError(5);
  return e;
}
Error RegistryErrUnexpectedType() {
  return Error("unexpected key value type", ErrorKind::kInvalidArgument);
}
// Code 1018, returned by every operation on a handle whose key is gone or has been replaced.
Error RegistryErrKeyDeleted() {
  Error e("Illegal operation attempted on a registry key that has been marked for deletion.",
          ErrorKind::kNotFound);
  e.WithSysError(1018);
  return e;
}

namespace detail {

struct RegValue {
  std::string type;  // REG_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD
  // data is a string, an array of strings or an unsigned number, matching type as checkValue
  // requires.
  nlohmann::json data;
};

// A fresh hive is an empty root with id 1. nextId 2 is the id the first created key receives.
nlohmann::json EmptyHive() {
  return {{"nextId", 2},
          {"root", {{"id", 1}, {"name", ""}, {"keys", nlohmann::json::object()},
                    {"values", nlohmann::json::object()}}}};
}

namespace {

// Lower-case ASCII, as the model files names under.
std::string lowerName(std::string_view s) {
  std::string out(s);
  // Only A–Z change. Bytes of multibyte UTF-8 characters pass through, so non-ASCII letters stay
  // case-sensitive.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// key is the map key the entry is stored under. The entry's own name must lower-case to it, so a
// lookup by lower(name) finds it.
Status checkValue(const nlohmann::json& entry, const std::string& key) {
  if (!entry.is_object()) return Error("value is not an object");
  auto name = entry.find("name");
  auto type = entry.find("type");
  auto data = entry.find("data");
  if (name == entry.end() || !name->is_string() || lowerName(name->get_ref<const std::string&>()) != key) {
    return Error("value without its name");
  }
  if (type == entry.end() || !type->is_string() || data == entry.end()) return Error("value without type or data");
  const auto& t = type->get_ref<const std::string&>();
  bool ok = false;
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    ok = data->is_string();
  } else if (t == "REG_MULTI_SZ") {
    ok = data->is_array() && std::all_of(data->begin(), data->end(), [](const auto& v) { return v.is_string(); });
  } else if (t == "REG_DWORD") {
    // A DWORD must fit in 32 bits, so 4294967296 is rejected. Negative and fractional numbers fail
    // is_number_unsigned.
    ok = data->is_number_unsigned() && data->get<std::uint64_t>() <= 0xffffffffu;
  } else if (t == "REG_QWORD") {
    ok = data->is_number_unsigned();
  }
  // Any type not listed above, such as REG_BINARY, leaves ok false.
  return ok ? Ok() : Error("value whose data is not of its type");
}

}  // namespace

// Every problem is reported as kDecode. The rest of this file reads nodes with at() and get<>
// without checks, so it relies on a tree that passes here.
Status CheckHive(const nlohmann::json& hive) {
  auto damaged = [](std::string_view why) { return Error(std::string(why), ErrorKind::kDecode); };
  if (!hive.is_object()) return damaged("not an object");
  auto next = hive.find("nextId");
  auto root = hive.find("root");
  if (next == hive.end() || !next->is_number_unsigned() || root == hive.end()) return damaged("no nextId or root");
  const std::uint64_t nextId = next->get<std::uint64_t>();
  // nextId at the maximum would leave no id to hand out. Create also refuses to reach it.
  if (nextId == std::numeric_limits<std::uint64_t>::max()) return damaged("no key ids left");
  // Walked without recursion: the depth is what is being checked.
  struct At {
    const nlohmann::json* node;
    std::string key;  // lower-case name under the parent; the root has none
    std::size_t depth;
  };
  // An explicit stack of (node, map key, depth). The root is depth 0 and is the only key whose
  // name is not checked.
  std::vector<At> todo{{&*root, "", 0}};
  std::vector<std::uint64_t> ids;
  while (!todo.empty()) {
    At at = std::move(todo.back());
    todo.pop_back();
    const auto& node = *at.node;
    if (!node.is_object()) return damaged("key is not an object");
    auto id = node.find("id");
    auto name = node.find("name");
    auto keys = node.find("keys");
    auto values = node.find("values");
    // Each id must be below nextId, so the next created key cannot take an existing id.
    if (id == node.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() >= nextId) {
      return damaged("key without a valid id");
    }
    // Below the root, the stored name must lower-case to the map key, just as for values.
    if (name == node.end() || !name->is_string() ||
        (at.depth > 0 && lowerName(name->get_ref<const std::string&>()) != at.key)) {
      return damaged("key without its name");
    }
    if (keys == node.end() || !keys->is_object() || values == node.end() || !values->is_object()) {
      return damaged("key without keys or values");
    }
    // A nested key's name must be non-empty and free of backslashes, or splitPath could not reach
    // it as a single part.
    if (at.depth > 0 && (at.key.empty() || at.key.find('\\') != std::string::npos)) return damaged("key name");
    ids.push_back(id->get<std::uint64_t>());
    for (const auto& [key, value] : values->items()) {
      if (Status st = checkValue(value, key); !st) return damaged(st.error().message());
    }
    // A key at kMaxKeyDepth may exist but may not have subkeys, so no key sits deeper than that
    // limit.
    if (!keys->empty() && at.depth >= kMaxKeyDepth) return damaged("keys nested too deep");
    for (const auto& [key, child] : keys->items()) todo.push_back({&child, key, at.depth + 1});
  }
  // Sorting puts any repeated id next to its twin. For example, ids 1, 3, 2, 3 sort to 1, 2, 3, 3
  // and fail.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return damaged("two keys with one id");
  return Ok();
}

namespace {

// One mutex covers reads and writes, so each callback sees a consistent tree. A callback must not
// call back into the same store, since the mutex is not recursive.
class MemoryStore : public HiveStore {
 public:
  Status Read(const std::function<Status(const nlohmann::json&)>& fn) override {
    std::lock_guard lk(mu_);
    return fn(hive_);
  }
  Status Write(const std::function<Status(nlohmann::json&)>& fn) override {
    std::lock_guard lk(mu_);
    // The callback edits a copy, and on error the copy is dropped, so a failed Write leaves the
    // hive as it was. Every write copies the whole tree.
    nlohmann::json copy = hive_;
    Status st = fn(copy);
    if (st) hive_ = std::move(copy);
    return st;
  }

 private:
  std::mutex mu_;
  nlohmann::json hive_ = EmptyHive();
};

}  // namespace

std::shared_ptr<HiveStore> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace detail

namespace {

using nlohmann::json;

// The same ASCII-only folding as lowerName. Going through unsigned char leaves bytes above 127
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Leading, trailing and doubled backslashes make no parts, so "\a\\b\" gives a and b. An empty
// path gives no parts, which the callers treat as the root.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Walks from the root one lower-cased part at a time. An empty path yields the root, and a missing
// part yields nullptr.
const json* findNode(const json& hive, std::string_view path) {
  const json* node = &hive.at("root");
  for (const auto& part : splitPath(path)) {
    const auto& keys = node->at("keys");
    auto it = keys.find(lower(part));
    if (it == keys.end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Reuses the const walk. The pointer returned points into the caller's non-const tree.
json* findNode(json& hive, std::string_view path) {
  return const_cast<json*>(findNode(static_cast<const json&>(hive), path));
}

// The node the handle opened, or KeyDeleted when it is gone or was replaced.
Result<const json*> boundNode(const json& hive, std::string_view path, std::uint64_t id) {
  const json* node = findNode(hive, path);
  // Comparing ids catches a key deleted and recreated at the same path: the new node has a fresh
  // id, so the old handle still reports KeyDeleted.
  if (node == nullptr || node->at("id").get<std::uint64_t>() != id) return RegistryErrKeyDeleted();
  return node;
}

// Only embedded NUL is refused. Any other text passes, including an empty one.
Status checkName(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error("registry text contains a NUL character", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

// Copies type and data out while the store's lock is held, so the callers convert them after it is
// released.
Result<detail::RegValue> readValue(detail::HiveStore& store, std::string_view path,
                                   std::uint64_t id, std::string_view name) {
  detail::RegValue out;
  Status st = store.Read([&](const json& hive) -> Status {
    auto node = boundNode(hive, path, id);
    if (!node) return node.error();
    const auto& values = (*node)->at("values");
    auto it = values.find(lower(name));
    if (it == values.end()) return RegistryErrNotExist();
    out.type = it->at("type").get<std::string>();
    out.data = it->at("data");
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

// A key of the model: bound to the node id it opened.
class ModelKey : public detail::KeyImpl {
 public:
  ModelKey(std::shared_ptr<detail::HiveStore> store, std::string path, std::uint64_t id)
      : store_(std::move(store)), path_(std::move(path)), id_(id) {}

  // REG_SZ and REG_EXPAND_SZ both read as plain strings, and no variables are expanded.
  Result<std::string> GetString(std::string_view name) const override {
    auto v = readValue(*store_, path_, id_, name);
    if (!v) return v.error();
    if (v->type != "REG_SZ" && v->type != "REG_EXPAND_SZ") return RegistryErrUnexpectedType();
    return v->data.get<std::string>();
  }
  Result<std::vector<std::string>> GetStrings(std::string_view name) const override {
    auto v = readValue(*store_, path_, id_, name);
    if (!v) return v.error();
    if (v->type != "REG_MULTI_SZ") return RegistryErrUnexpectedType();
    return v->data.get<std::vector<std::string>>();
  }
  Result<std::uint64_t> GetInteger(std::string_view name) const override {
    auto v = readValue(*store_, path_, id_, name);
    if (!v) return v.error();
    // Both integer widths read as uint64, so a DWORD comes back zero-extended.
    if (v->type != "REG_DWORD" && v->type != "REG_QWORD") return RegistryErrUnexpectedType();
    return v->data.get<std::uint64_t>();
  }
  Status SetString(std::string_view name, std::string_view value, bool expandable) override {
    return set(name, {expandable ? "REG_EXPAND_SZ" : "REG_SZ", std::string(value)});
  }
  Status SetStrings(std::string_view name, const std::vector<std::string>& values) override {
    return set(name, {"REG_MULTI_SZ", values});
  }
  Status SetInteger(std::string_view name, std::uint64_t value, bool qword) override {
    return set(name, {qword ? "REG_QWORD" : "REG_DWORD", value});
  }
  Status DeleteValue(std::string_view name) override {
    return store_->Write([&](json& hive) -> Status {
      auto node = boundNode(hive, path_, id_);
      if (!node) return node.error();
      // The const_cast applies to a node found in the mutable tree this Write callback received.
      auto& values = const_cast<json*>(*node)->at("values");
      // erase returns how many entries it removed, so 0 means the value did not exist.
      if (values.erase(lower(name)) == 0) return RegistryErrNotExist();
      return Ok();
    });
  }
  Result<std::vector<std::string>> SubKeyNames() const override {
    std::vector<std::string> names;
    Status st = store_->Read([&](const json& hive) -> Status {
      auto node = boundNode(hive, path_, id_);
      if (!node) return node.error();
      // Returns the names as first spelled, not the lower-cased map keys. ReadSubKeyNames sorts
      // them.
      for (const auto& [lowerName, child] : (*node)->at("keys").items()) {
        names.push_back(child.at("name").get<std::string>());
      }
      return Ok();
    });
    if (!st) return st.error();
    return names;
  }

 private:
  // Inserts or overwrites by lower-cased name and stores the name as given. Setting "Foo" after
  // "foo" therefore leaves one value, now spelled Foo, whatever type it had before.
  Status set(std::string_view name, const detail::RegValue& value) {
    return store_->Write([&](json& hive) -> Status {
      auto node = boundNode(hive, path_, id_);
      if (!node) return node.error();
      auto& values = const_cast<json*>(*node)->at("values");
      values[lower(name)] = {{"name", std::string(name)}, {"type", value.type}, {"data", value.data}};
      return Ok();
    });
  }

  std::shared_ptr<detail::HiveStore> store_;
  std::string path_;
  std::uint64_t id_;
};

class ModelHive : public detail::HiveImpl {
 public:
  explicit ModelHive(std::shared_ptr<detail::HiveStore> store) : store_(std::move(store)) {}

  // The access argument is not used here. RegistryKey checks it on writes, and the path is kept as
  // given so later calls can walk it again.
  Result<std::shared_ptr<detail::KeyImpl>> Open(std::string_view path, RegistryAccess) const override {
    std::uint64_t id = 0;
    Status st = store_->Read([&](const json& hive) -> Status {
      const json* node = findNode(hive, path);
      if (node == nullptr) return RegistryErrNotExist();
      id = node->at("id").get<std::uint64_t>();
      return Ok();
    });
    if (!st) return st.error();
    // Opening only records the id. The key is not held, so it can be deleted under the handle and
    // will then report KeyDeleted.
    return std::shared_ptr<detail::KeyImpl>(std::make_shared<ModelKey>(store_, std::string(path), id));
  }

  Result<std::shared_ptr<detail::KeyImpl>> Create(std::string_view path, RegistryAccess,
                                                  bool* existed) const override {
    auto parts = splitPath(path);
    std::uint64_t id = 0;
    // found stays true only when every part already existed. Creating even one part makes *existed
    // false.
    bool found = true;
    Status st = store_->Write([&](json& hive) -> Status {
      json* node = &hive.at("root");
      for (const auto& part : parts) {
        auto& keys = node->at("keys");
        auto key = lower(part);
        if (!keys.contains(key)) {
          found = false;
          // The id that would set nextId to the maximum is refused, since CheckHive rejects that;
          // with next = max−1, next+1 is the maximum.
          auto next = hive.at("nextId").get<std::uint64_t>();
          // The last id would leave a hive that no load accepts.
          if (next + 1 == std::numeric_limits<std::uint64_t>::max()) {
            return Error("registry hive has no key ids left", ErrorKind::kIo);
          }
          hive["nextId"] = next + 1;
          // A new key keeps the part's spelling as its name and starts with no subkeys or values.
          keys[key] = {{"id", next}, {"name", part}, {"keys", json::object()},
                       {"values", json::object()}};
        }
        // One Write may create several parts. With the memory store, a failure part way discards
        // all of them along with the copy.
        node = &keys[key];
      }
      id = node->at("id").get<std::uint64_t>();
      return Ok();
    });
    if (!st) return st.error();
    if (existed != nullptr) *existed = found;
    return std::shared_ptr<detail::KeyImpl>(std::make_shared<ModelKey>(store_, std::string(path), id));
  }

  // Only a key without subkeys can be deleted, and its values go with it. Registry::DeleteKey
  // rejects an empty path first, since parts.back() needs at least one part.
  Status Delete(std::string_view path) const override {
    auto parts = splitPath(path);
    return store_->Write([&](json& hive) -> Status {
      std::string parentPath;
      // Rebuilds the parent's path from all parts but the last: "a\b\c" gives "a\b\", and the
      // trailing backslash is dropped by splitPath.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) parentPath += parts[i] + "\\";
      json* parent = findNode(hive, parentPath);
      if (parent == nullptr) return RegistryErrNotExist();
      auto& keys = parent->at("keys");
      auto it = keys.find(lower(parts.back()));
      if (it == keys.end()) return RegistryErrNotExist();
      if (!it->at("keys").empty()) return RegistryErrAccessDenied();
      keys.erase(it);
      return Ok();
    });
  }

 private:
  std::shared_ptr<detail::HiveStore> store_;
};

// Orders by ASCII-lowered text, so "beta" sorts before "Gamma".
bool lessIgnoringCase(const std::string& a, const std::string& b) { return lower(a) < lower(b); }

}  // namespace

namespace detail {
std::shared_ptr<HiveImpl> NewModelHive(std::shared_ptr<HiveStore> store) {
  return std::make_shared<ModelHive>(std::move(store));
}
}  // namespace detail

// Access is checked before the name, so a read-only key reports AccessDenied even for a bad name.
Status RegistryKey::writable(std::string_view name) const {
  if (access_ != RegistryAccess::kReadWrite) return RegistryErrAccessDenied();
  return checkName(name);
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const { return key_->GetString(name); }

Result<std::vector<std::string>> RegistryKey::GetStringsValue(std::string_view name) const {
  return key_->GetStrings(name);
}

Result<std::uint64_t> RegistryKey::GetIntegerValue(std::string_view name) const {
  return key_->GetInteger(name);
}

Status RegistryKey::SetStringValue(std::string_view name, std::string_view value) {
  // The value text is checked before access and the name, so a NUL in the value is reported even
  // on a read-only key.
  if (Status st = checkName(value); !st) return st;
  if (Status st = writable(name); !st) return st;
  return key_->SetString(name, value, false);
}

Status RegistryKey::SetExpandStringValue(std::string_view name, std::string_view value) {
  if (Status st = checkName(value); !st) return st;
  if (Status st = writable(name); !st) return st;
  return key_->SetString(name, value, true);
}

Status RegistryKey::SetStringsValue(std::string_view name, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (Status st = checkName(v); !st) return st;
    // An empty element would end the stored list early on Windows.
    if (v.empty()) return Error("registry multi-string with an empty element", ErrorKind::kInvalidArgument);
  }
  if (Status st = writable(name); !st) return st;
  return key_->SetStrings(name, values);
}

Status RegistryKey::SetDWordValue(std::string_view name, std::uint32_t value) {
  if (Status st = writable(name); !st) return st;
  // The 32-bit value widens to uint64, and the false flag stores it as REG_DWORD.
  return key_->SetInteger(name, value, false);
}

Status RegistryKey::SetQWordValue(std::string_view name, std::uint64_t value) {
  if (Status st = writable(name); !st) return st;
  return key_->SetInteger(name, value, true);
}

Status RegistryKey::DeleteValue(std::string_view name) {
  if (access_ != RegistryAccess::kReadWrite) return RegistryErrAccessDenied();
  return key_->DeleteValue(name);
}

Result<std::vector<std::string>> RegistryKey::ReadSubKeyNames() const {
  auto names = key_->SubKeyNames();
  if (!names) return names.error();
  // Sorting here gives a case-insensitive order, whatever order the store's map returns.
  std::sort(names->begin(), names->end(), lessIgnoringCase);
  return names;
}

Result<RegistryKey> Registry::OpenKey(std::string_view path, RegistryAccess access) const {
  auto key = hive_->Open(path, access);
  if (!key) return key.error();
  // The handle keeps the path as it was passed in, without normalizing it.
  return RegistryKey(std::move(*key), std::string(path), access);
}

Result<RegistryKey> Registry::CreateKey(std::string_view path, RegistryAccess access, bool* existed) const {
  auto parts = splitPath(path);
  // An empty path, or one made only of backslashes, names the root, which cannot be created.
  if (parts.empty()) return Error("registry key path is empty", ErrorKind::kInvalidArgument);
  // The same depth bound that CheckHive enforces, so created trees still pass that check.
  if (parts.size() > detail::kMaxKeyDepth) {
    return Error("registry key path is deeper than 512 levels", ErrorKind::kInvalidArgument);
  }
  for (const auto& p : parts) {
    if (Status st = checkName(p); !st) return st.error();
  }
  auto key = hive_->Create(path, access, existed);
  if (!key) return key.error();
  return RegistryKey(std::move(*key), std::string(path), access);
}

Status Registry::DeleteKey(std::string_view path) const {
  if (splitPath(path).empty()) return RegistryErrAccessDenied();  // the hive's root cannot go
  return hive_->Delete(path);
}

// Each call gets its own empty hive, so registries made separately share nothing.
Registry MemoryRegistry() { return Registry(detail::NewModelHive(detail::NewMemoryStore())); }

}  // namespace qn::platform
