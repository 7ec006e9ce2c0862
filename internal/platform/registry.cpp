#include "internal/platform/registry.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "internal/platform/registry_store.h"

namespace qn::platform {

Error RegistryErrNotExist() {
  Error e("The system cannot find the file specified.", ErrorKind::kNotFound);
  e.WithSysError(2);
  return e;
}
Error RegistryErrAccessDenied() {
  Error e("Access is denied.", ErrorKind::kPermission);
  e.WithSysError(5);
  return e;
}
Error RegistryErrUnexpectedType() {
  return Error("unexpected key value type", ErrorKind::kInvalidArgument);
}
Error RegistryErrKeyDeleted() {
  Error e("Illegal operation attempted on a registry key that has been marked for deletion.",
          ErrorKind::kNotFound);
  e.WithSysError(1018);
  return e;
}

namespace detail {

struct RegValue {
  std::string type;  // REG_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD
  nlohmann::json data;
};

nlohmann::json EmptyHive() {
  return {{"nextId", 2},
          {"root", {{"id", 1}, {"name", ""}, {"keys", nlohmann::json::object()},
                    {"values", nlohmann::json::object()}}}};
}

namespace {

class MemoryStore : public HiveStore {
 public:
  Status Read(const std::function<Status(const nlohmann::json&)>& fn) override {
    std::lock_guard lk(mu_);
    return fn(hive_);
  }
  Status Write(const std::function<Status(nlohmann::json&)>& fn) override {
    std::lock_guard lk(mu_);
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

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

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

json* findNode(json& hive, std::string_view path) {
  return const_cast<json*>(findNode(static_cast<const json&>(hive), path));
}

// The node the handle opened, or KeyDeleted when it is gone or was replaced.
Result<const json*> boundNode(const json& hive, std::string_view path, std::uint64_t id) {
  const json* node = findNode(hive, path);
  if (node == nullptr || node->at("id").get<std::uint64_t>() != id) return RegistryErrKeyDeleted();
  return node;
}

Status checkName(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error("registry text contains a NUL character", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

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

}  // namespace

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  auto v = readValue(*store_, path_, id_, name);
  if (!v) return v.error();
  if (v->type != "REG_SZ") return RegistryErrUnexpectedType();
  return v->data.get<std::string>();
}

Result<std::vector<std::string>> RegistryKey::GetStringsValue(std::string_view name) const {
  auto v = readValue(*store_, path_, id_, name);
  if (!v) return v.error();
  if (v->type != "REG_MULTI_SZ") return RegistryErrUnexpectedType();
  return v->data.get<std::vector<std::string>>();
}

Result<std::uint64_t> RegistryKey::GetIntegerValue(std::string_view name) const {
  auto v = readValue(*store_, path_, id_, name);
  if (!v) return v.error();
  if (v->type != "REG_DWORD" && v->type != "REG_QWORD") return RegistryErrUnexpectedType();
  return v->data.get<std::uint64_t>();
}

Status RegistryKey::setValue(std::string_view name, const detail::RegValue& value) {
  if (access_ != RegistryAccess::kReadWrite) return RegistryErrAccessDenied();
  if (Status st = checkName(name); !st) return st;
  return store_->Write([&](json& hive) -> Status {
    auto node = boundNode(hive, path_, id_);
    if (!node) return node.error();
    auto& values = const_cast<json*>(*node)->at("values");
    values[lower(name)] = {{"name", std::string(name)}, {"type", value.type}, {"data", value.data}};
    return Ok();
  });
}

Status RegistryKey::SetStringValue(std::string_view name, std::string_view value) {
  if (Status st = checkName(value); !st) return st;
  return setValue(name, {"REG_SZ", std::string(value)});
}

Status RegistryKey::SetStringsValue(std::string_view name, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (Status st = checkName(v); !st) return st;
    // An empty element would end the stored list early on Windows.
    if (v.empty()) return Error("registry multi-string with an empty element", ErrorKind::kInvalidArgument);
  }
  return setValue(name, {"REG_MULTI_SZ", values});
}

Status RegistryKey::SetDWordValue(std::string_view name, std::uint32_t value) {
  return setValue(name, {"REG_DWORD", value});
}

Status RegistryKey::SetQWordValue(std::string_view name, std::uint64_t value) {
  return setValue(name, {"REG_QWORD", value});
}

Status RegistryKey::DeleteValue(std::string_view name) {
  if (access_ != RegistryAccess::kReadWrite) return RegistryErrAccessDenied();
  return store_->Write([&](json& hive) -> Status {
    auto node = boundNode(hive, path_, id_);
    if (!node) return node.error();
    auto& values = const_cast<json*>(*node)->at("values");
    if (values.erase(lower(name)) == 0) return RegistryErrNotExist();
    return Ok();
  });
}

Result<std::vector<std::string>> RegistryKey::ReadSubKeyNames() const {
  std::vector<std::string> names;
  Status st = store_->Read([&](const json& hive) -> Status {
    auto node = boundNode(hive, path_, id_);
    if (!node) return node.error();
    // Keys are stored under their lower-case names, so this is already case-blind order.
    for (const auto& [lowerName, child] : (*node)->at("keys").items()) {
      names.push_back(child.at("name").get<std::string>());
    }
    return Ok();
  });
  if (!st) return st.error();
  return names;
}

Result<RegistryKey> Registry::OpenKey(std::string_view path, RegistryAccess access) const {
  std::uint64_t id = 0;
  Status st = store_->Read([&](const json& hive) -> Status {
    const json* node = findNode(hive, path);
    if (node == nullptr) return RegistryErrNotExist();
    id = node->at("id").get<std::uint64_t>();
    return Ok();
  });
  if (!st) return st.error();
  return RegistryKey(store_, std::string(path), id, access);
}

Result<RegistryKey> Registry::CreateKey(std::string_view path, RegistryAccess access,
                                        bool* existed) const {
  auto parts = splitPath(path);
  if (parts.empty()) return Error("registry key path is empty", ErrorKind::kInvalidArgument);
  for (const auto& p : parts) {
    if (Status st = checkName(p); !st) return st.error();
  }
  std::uint64_t id = 0;
  bool found = true;
  Status st = store_->Write([&](json& hive) -> Status {
    json* node = &hive.at("root");
    for (const auto& part : parts) {
      auto& keys = node->at("keys");
      auto key = lower(part);
      if (!keys.contains(key)) {
        found = false;
        auto next = hive.at("nextId").get<std::uint64_t>();
        hive["nextId"] = next + 1;
        keys[key] = {{"id", next}, {"name", part}, {"keys", json::object()},
                     {"values", json::object()}};
      }
      node = &keys[key];
    }
    id = node->at("id").get<std::uint64_t>();
    return Ok();
  });
  if (!st) return st.error();
  if (existed != nullptr) *existed = found;
  return RegistryKey(store_, std::string(path), id, access);
}

Status Registry::DeleteKey(std::string_view path) const {
  auto parts = splitPath(path);
  if (parts.empty()) return RegistryErrAccessDenied();  // the hive's root cannot go
  return store_->Write([&](json& hive) -> Status {
    std::string parentPath;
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

Registry MemoryRegistry() { return Registry(detail::NewMemoryStore()); }

}  // namespace qn::platform
