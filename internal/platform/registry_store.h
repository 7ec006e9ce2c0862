// The storage behind a registry hive. Both stores hold the same JSON model, so that the
// in-memory hive of unit tests behaves exactly like the file-backed one.
//
// Hive: {"nextId": n, "root": node}
// node: {"id": n, "name": "Quenloft", "keys": {"<lower-case name>": node, ...},
//        "values": {"<lower-case name>": {"name": "ConfigPath", "type": "REG_SZ", "data": ...}}}
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/util/errors/error.h"

namespace qn::platform::detail {

class HiveStore {
 public:
  virtual ~HiveStore() = default;
  virtual Status Read(const std::function<Status(const nlohmann::json&)>& fn) = 0;
  // fn changes a copy of the hive; the copy replaces the hive only when fn returns Ok.
  virtual Status Write(const std::function<Status(nlohmann::json&)>& fn) = 0;
};

class HiveImpl;

nlohmann::json EmptyHive();
// Whether hive has the shape above throughout (every node and value complete and of its type,
// keys under their lower-case names, ids unique and below "nextId", at most kMaxKeyDepth
// levels), so that no operation on it meets a missing or mistyped member.
Status CheckHive(const nlohmann::json& hive);
// Windows keeps a registry tree to 512 levels.
inline constexpr std::size_t kMaxKeyDepth = 512;
// The registry model over a store.
std::shared_ptr<HiveImpl> NewModelHive(std::shared_ptr<HiveStore> store);
std::shared_ptr<HiveStore> NewMemoryStore();
// The hive in `file`, guarded against other processes by an advisory lock on file + ".lock".
std::shared_ptr<HiveStore> NewFileStore(std::filesystem::path file);

}  // namespace qn::platform::detail
