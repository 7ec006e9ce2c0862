// The service handler of qnService: sets the process up and runs the handler loop on which
// service requests, new command-pipe connections and commands are carried out one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/interfaces/api_client.h"
#include "internal/client/ipc/pipes.h"
#include "internal/client/ipc/records.h"
#include "internal/client/options/options.h"
#include "internal/platform/file_times.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/util/logbundle/logbundle.h"

namespace qn::service {

// The control-plane client as the service host drives it.
class HostedClient : public interfaces::ApiClient {
 public:
  // A Windows session event (0 logon, 1 logoff, 4 lock, 5 unlock) with the current run
  // scope's cancel function.
  virtual void OSSessionUpdate(int event, std::function<void()> cancelRun) = 0;
  // The information records for the desktop program, drained by the info-pipe writer.
  virtual Queue<ipc::Information>& InfoChannel() = 0;
};

// The parts of the set-up that differ between the real service and tests.
struct HostParts {
  Clock* clock = nullptr;
  std::function<Result<std::string>()> getInstallPath;
  std::function<void(const std::string& folder)> startLogging;
  options::ApiLookup lookup;
  std::function<std::shared_ptr<HostedClient>(std::shared_ptr<options::OptionsStore>, const std::string& version,
                                              std::shared_ptr<logbundle::LogCollector>)>
      newClient;
  // The log collector handed to the client; the service's own WinCollector when empty.
  std::function<std::shared_ptr<logbundle::LogCollector>()> newCollector;
  // The info-pipe task: drains the client's information queue until scope ends (InfoPipe).
  std::function<void(const Scope&, HostedClient&)> infoPipe;
  // The command-pipe task; tests feed the queues themselves.
  std::function<void(const Scope&, Queue<ipc::QueuedCommand>&, Queue<ipc::Connection>&)> commandPipe;
  // Writes an error event for the service.
  std::function<void(const std::string&)> reportFailure;
  // How long a stop waits for the run task's exit handling.
  Duration stopWait = std::chrono::seconds(15);
};

class QnService : public platform::ServiceHandler {
 public:
  explicit QnService(HostParts parts);
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                         Queue<platform::ChangeRequest>& requests,
                                         Queue<platform::StatusReport>& changes) override;

  // Gives tests the command queues the handler loop waits on (valid during Execute).
  Queue<ipc::QueuedCommand>* Commands() { return commands_.get(); }
  Queue<ipc::Connection>* Connections() { return connections_.get(); }

 private:
  std::pair<bool, std::uint32_t> run(Queue<platform::ChangeRequest>& requests, Queue<platform::StatusReport>& changes);
  HostParts parts_;
  std::shared_ptr<Queue<ipc::QueuedCommand>> commands_;
  std::shared_ptr<Queue<ipc::Connection>> connections_;
};

// The session event number for a session-change event type; -1 for types not passed on.
int SessionEventNumber(std::uint32_t eventType);

// The environment lookup of the deployment's lookup service, for SelectByEmail.
options::ApiLookup EnvironmentLookup();

// Rotates "qnService.log" in the folder when it is 3 or more days old, then sends the
// process log there.
void StartLogging(const std::string& folder);
// The size at which the process log is rotated while the service runs, into the same
// archive as the rotation at start. A departure: the log was rotated only at start, and at
// debug level with many peers it filled the disk within weeks of running.
inline constexpr std::uint64_t kLogRotationBytes = 10 * 1024 * 1024;
// times and clock serve every later rotation too: they outlive the process's log.
void StartLoggingWith(const std::string& folder, platform::FileTimes& times, Clock& clock,
                      std::uint64_t rotateAt = kLogRotationBytes);

// The info-pipe writer on "\\.\pipe\qnInfoPipe" over the client's information queue.
void InfoPipe(const Scope& scope, HostedClient& client);

}  // namespace qn::service
