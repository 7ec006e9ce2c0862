/*
 * Runs one watch task per Listen call. Each watch ticks at listenInterval_ on its scope's clock
 * and checks a copy of the registry in key order. It sends the action of the first condition that
 * fails and stops checking for that tick. The destructor cancels every remembered watch scope
 * under mu_ and then joins all tasks.
 */
#include "internal/client/monitor/monitor.h"

#include <algorithm>

#include "internal/util/ipc/ticker.h"

namespace qn::monitor {

Monitor::Monitor(Duration interval, interfaces::ClientLogger* logger,
                 std::vector<std::shared_ptr<Condition>> conditions)
    : listenInterval_(interval), logger_(logger) {
  // Conditions of the same type overwrite one another, so the last one given stays.
  for (auto& c : conditions) conditions_[c->GetType()] = std::move(c);
}

Monitor::~Monitor() {
  {
    std::lock_guard lock(mu_);
    // Cancelling first lets each watch's tick wait return false, so the join below can finish.
    for (const auto& w : watches_) w.Cancel();
  }
  tasks_.Join();
}

std::shared_ptr<Queue<ActionEvent>> Monitor::Listen(const Scope& scope) {
  auto events = std::make_shared<Queue<ActionEvent>>(0);
  Scope w = scope.Child();
  {
    std::lock_guard lock(mu_);
    // Watches of ended sessions leave the list as new ones come.
    std::erase_if(watches_, [](const Scope& s) { return s.Done(); });
    watches_.push_back(w);
  }
  tasks_.Go([this, w, events] { watch(w, events); });
  return events;
}

std::map<NominalCondition, std::shared_ptr<Condition>> Monitor::getConditions() {
  std::lock_guard lock(mu_);
  // A copy is returned so that Verify and Send run without holding mu_.
  return conditions_;
}

void Monitor::watch(Scope scope, std::shared_ptr<Queue<ActionEvent>> events) {
  Ticker ticker(scope.GetClock(), listenInterval_);
  while (ticker.Ticks().Receive(scope)) {
    for (const auto& [type, condition] : getConditions()) {
      if (condition->Verify(*logger_)) continue;
      auto action = condition->GetAction();
      logger_->Info("Condition: {} not met any longer announcing: {}", type, action);
      (void)events->Send(scope, action);
      // At most one action is announced per tick, even when several conditions fail.
      break;
    }
  }
}

}  // namespace qn::monitor
