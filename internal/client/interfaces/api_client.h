// The control-plane client as the user-interface commands and the service host see it.
#pragma once

#include <string>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/interfaces/options.h"
#include "internal/client/interfaces/status.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::interfaces {

class ApiClient : public ClientLogger {
 public:
  // Whether the run task holds the running lock.
  virtual bool IsRunning() = 0;
  // Sends the login signal.
  virtual void Login(const Scope& scope) = 0;
  // Sends the logout signal when running.
  virtual void Logout(const Scope& scope) = 0;
  // Shows an error status.
  virtual void ReportErrorStatus(const ClientError& error) = 0;
  // Starts the run task in the run scope; the running lock is held when it returns.
  virtual void Run(const Scope& runScope) = 0;
  // Uploads that file to the log receiver.
  virtual Status SendLogs(const std::string& path) = 0;
  // Accepts new options while stopped; fails for anything but the options store's kind.
  virtual Status SetOptions(Options& options) = 0;
  // Shuts the tunnel down.
  virtual void Shutdown() = 0;
  // Waits until the run task has ended.
  virtual void WaitMainLoop() = 0;
};

}  // namespace qn::interfaces
