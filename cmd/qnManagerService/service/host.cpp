/*
 * Runs qnService as a service handler: it reports running, reads the install folder, starts
 * logging there, builds the options store, log collector and client, and forks the info-pipe and
 * command-pipe tasks. A single loop then carries out one thing per pass: a service request, a new
 * command-pipe connection or a queued command. The loop is entered only after the client and
 * queues exist. On every way out, a guard closes the reply connection, cancels the pipes, closes
 * both queues and joins the tasks. The loop ends on stop or shutdown, after a bounded wait for the
 * client's main loop.
 */
#include "cmd/qnManagerService/service/host.h"

#include <atomic>
#include <thread>

#include "cmd/qnManagerService/service/control.h"
#include "internal/client/ipc/commands.h"
#include "internal/client/qnsa/qnsa.h"
#include "internal/client/util/simple_logger.h"
#include "internal/platform/machine_root.h"
#include "internal/util/debug/log.h"
#include "internal/util/debug/panic.h"
#include "internal/util/file/file.h"
#include "internal/util/ipc/task_group.h"

namespace qn::service {

using platform::ServiceControl;
using platform::ServiceState;
using platform::StatusReport;

// Only logon, logoff, lock and unlock are passed on, as 0, 1, 4 and 5; any other type, such as 3,
// gives -1 and the caller drops it.
int SessionEventNumber(std::uint32_t eventType) {
  switch (eventType) {
    case platform::kSessionLogon: return 0;
    case platform::kSessionLogoff: return 1;
    case platform::kSessionLock: return 4;
    case platform::kSessionUnlock: return 5;
    default: return -1;
  }
}

// Every lookup made through the returned function shares the one logger, and each call runs under
// a fresh default Scope.
options::ApiLookup EnvironmentLookup() {
  auto logger = std::make_shared<clientutil::simpleLogger>();
  return [logger](const std::string& email, const std::string& domain) {
    return qnsa::GetApiWithTimeout(Scope(), logger, email, domain);
  };
}

void StartLogging(const std::string& folder) { StartLoggingWith(folder, platform::SystemFileTimes(), SystemClock()); }

// The rotate callback captures times and clock by reference, so both must outlive the process log.
// A log that grows to rotateAt bytes goes into the same archive as the rotation at start.
void StartLoggingWith(const std::string& folder, platform::FileTimes& times, Clock& clock, std::uint64_t rotateAt) {
  file::RotateFile(folder, "qnService.log", 3, times, clock);
  debug::SetLogFile(folder + "qnService.log",
                    {.limit = rotateAt, .rotate = [folder, &times, &clock] {
                       file::RotateNow(folder, "qnService.log", times, clock);
                     }});
}

void InfoPipe(const Scope& scope, HostedClient& client) { ipc::LoopInfoPipe(scope, client, client.InfoChannel()); }

// run builds its root scope from this clock, so a null clock falls back to the system clock here.
QnService::QnService(HostParts parts) : parts_(std::move(parts)) {
  if (parts_.clock == nullptr) parts_.clock = &SystemClock();
}

std::pair<bool, std::uint32_t> QnService::Execute(const std::vector<std::string>&,
                                                  Queue<platform::ChangeRequest>& requests,
                                                  Queue<StatusReport>& changes) {
  std::pair<bool, std::uint32_t> result{false, 0};
  // A panic inside run reaches the panic handler, which ends the process; run's Finish guard must
  // not block unwinding before that point.
  debug::PrintPanicAndExit([&] { result = run(requests, changes); });
  return result;
}

std::pair<bool, std::uint32_t> QnService::run(Queue<platform::ChangeRequest>& requests,
                                              Queue<StatusReport>& changes) {
  // Running is reported, with no accepted controls, before the folder is read, so even the failure
  // path below reports running first.
  Scope background = Scope::Root(*parts_.clock);
  (void)changes.Send(background, StatusReport{ServiceState::kRunning, 0});

  auto folder = parts_.getInstallPath();
  if (!folder) {
    // Without its folder the service cannot work: say so rather than stop quietly.
    std::string text = "failed reading ConfigPath: " + folder.error().Text();
    debug::Logf("{}", text);
    if (parts_.reportFailure) parts_.reportFailure(text);
    // The failure test expects exactly {true, 1} together with one reported failure.
    return {true, 1};
  }
  if (parts_.startLogging) parts_.startLogging(*folder);

  // The store keeps its options under folder + "config/".
  auto store = options::OptionsStore::DefaultStore(*folder, parts_.lookup);
  Scope runScope = background.Child();
  debug::Log("creating logs collector");
  std::shared_ptr<logbundle::LogCollector> collector =
      parts_.newCollector ? parts_.newCollector() : std::make_shared<logbundle::WinCollector>();
  debug::Log("Creating apiClient");
  std::shared_ptr<HostedClient> client = parts_.newClient(store, kVersion, collector);

  // The pipes get their own child scope, so a session event that cancels runScope leaves the pipes
  // up.
  Scope pipes = background.Child();
  TaskGroup tasks;
  debug::Log("Forking info pipe...");
  // The task captures pipes and parts_ by reference; this is sound only because Finish joins the
  // task before run's locals go.
  if (parts_.infoPipe) tasks.Go([&, client] { parts_.infoPipe(pipes, *client); });
  commands_ = std::make_shared<Queue<ipc::QueuedCommand>>(10);
  connections_ = std::make_shared<Queue<ipc::Connection>>(0);
  debug::Log("Forking command pipe...");
  if (parts_.commandPipe) {
    // The task holds its own shared pointers, so the queues live as long as the task even after
    // commands_ is replaced.
    tasks.Go([&, c = commands_, n = connections_] { parts_.commandPipe(pipes, *c, *n); });
  }
  // A store with an empty auth secret, such as fresh options, never starts the client.
  if (!store->GetAuthSecret().empty()) client->Run(runScope);

  ipc::Connection reply;
  ipc::CommandContext ctx{*client, store, background, runScope,
                          logbundle::LogFolders(*folder, platform::UsersFolder())};
  // Runs on every way out, a panic's unwinding included: the group joins its tasks when it
  // goes, and they end only once the pipes do, so the panic handler would never be reached.
  struct Finish {
    std::function<void()> steps;
    ~Finish() { steps(); }
  } finish{[&] {
    // Order matters: cancelling the pipes and closing both queues is what lets the tasks return,
    // so Join must come last.
    if (reply) reply->Close();
    pipes.Cancel();
    commands_->Close();
    connections_->Close();
    tasks.Join();
  }};

  while (true) {
    debug::Log("Main Loop Iteration");
    // Each pass sleeps one second on the clock, then reports running while accepting stop,
    // shutdown and session change (0x85 in the tests). Tests watch for this sleep to know a
    // command is done.
    SleepWithContext(background, std::chrono::seconds(1));
    (void)changes.Send(background, StatusReport{ServiceState::kRunning, platform::kAcceptStop |
                                                                            platform::kAcceptShutdown |
                                                                            platform::kAcceptSessionChange});
    // Select waits on three sources, and the variant index says which one answered: 0 is requests,
    // 1 is connections, 2 is commands.
    auto event = Select(background, requests, *connections_, *commands_);
    if (!event) continue;
    if (event->index() == 0) {
      auto& r = std::get<0>(*event);
      if (!r) continue;
      if (r->control == ServiceControl::kStop || r->control == ServiceControl::kShutdown) {
        debug::Logf("Received service command: {}\n", static_cast<std::uint32_t>(r->control));
        // The client's main loop is awaited on a detached thread that holds client and done. A
        // main loop that never ends then costs only stopWait.
        runScope.Cancel();
        client->Shutdown();
        // The run task's exit handling (tunnel down, services stopped) gets a bounded time.
        auto done = std::make_shared<Queue<bool>>(1);
        std::thread([client, done] {
          client->WaitMainLoop();
          done->TrySend(true);
        }).detach();
        // If the wait times out, the stop still goes ahead after the log line.
        if (!done->Receive(background.WithTimeout(parts_.stopWait))) {
          debug::Log("run task did not end in time; stopping anyway");
        }
        return {false, 0};
      }
      if (r->control == ServiceControl::kSessionChange) {
        int number = SessionEventNumber(r->eventType);
        if (number >= 0) {
          // The copy of runScope gives the client a cancel function bound to the current run
          // scope.
          Scope current = runScope;
          client->OSSessionUpdate(number, [current] { current.Cancel(); });
        }
      }
    } else if (event->index() == 1) {
      auto& conn = std::get<1>(*event);
      if (!conn) continue;
      // Only the newest command-pipe connection is kept, and the previous one is closed first.
      if (reply) reply->Close();
      reply = *conn;
    } else {
      auto& cmd = std::get<2>(*event);
      if (!cmd) continue;
      // Commands run here on the loop, one per pass, with the shared context.
      ipc::ParseMessageFromUI(cmd->message, cmd->from, ctx);
    }
  }
}

}  // namespace qn::service
