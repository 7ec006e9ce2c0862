// The condition monitor: conditions checked at a fixed interval; when one no longer holds,
// its action is announced to the session loop, which carries it out ("RestartTunnel",
// "ReconnectClient"). One per process; each authenticated session starts one watch. Nothing
// in this system registers a condition, so a watch ticks and announces nothing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::monitor {

using ActionEvent = client::ActionEvent;
// The kind of a condition: the key of the registry.
using NominalCondition = std::string;

class Condition {
 public:
  virtual ~Condition() = default;
  // What to announce once the condition fails.
  virtual ActionEvent GetAction() = 0;
  virtual NominalCondition GetType() = 0;
  // True while the condition holds.
  virtual bool Verify(interfaces::ClientLogger& logger) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::shared_ptr<Queue<ActionEvent>> GetChannel() = 0;
  virtual NominalCondition GetType() = 0;
};

inline constexpr Duration kListenInterval = std::chrono::seconds(5);

class Monitor : public client::ConditionMonitor {
 public:
  // conditions: the registry, by type (the client gives none).
  Monitor(Duration interval, interfaces::ClientLogger* logger, std::vector<std::shared_ptr<Condition>> conditions = {});
  ~Monitor() override;

  // Starts a watch that lives as long as the scope; its actions are handed over, one per
  // tick at most, on the returned queue.
  std::shared_ptr<Queue<ActionEvent>> Listen(const Scope& scope) override;

 private:
  std::map<NominalCondition, std::shared_ptr<Condition>> getConditions();
  void watch(Scope scope, std::shared_ptr<Queue<ActionEvent>> events);

  std::mutex mu_;  // the registries and the watches' scopes
  Duration listenInterval_;
  std::map<NominalCondition, std::shared_ptr<Condition>> conditions_;
  std::map<NominalCondition, std::shared_ptr<Notifier>> notifier_;  // nothing reads it
  interfaces::ClientLogger* logger_;
  std::vector<Scope> watches_;
  TaskGroup tasks_;
};

}  // namespace qn::monitor
