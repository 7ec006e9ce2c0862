// The control-plane client as the user-interface commands and the service host see it.
#pragma once

#include <string>
#include <tuple>

#include "internal/client/interfaces/client_logger.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/json/codec.h"

namespace qn::interfaces {

// The option an error concerns; the one value in use is "email".
using OptionField = std::string;

// An error for the desktop program.
struct ClientError {
  std::string Message;
  OptionField Field;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Message", &ClientError::Message),
                      json::F("Field", &ClientError::Field, json::kOmitEmpty)};
  }
};

// Options handed to SetOptions: the client accepts only an options store.
class Options {
 public:
  virtual ~Options() = default;
};

class ApiClient : public ClientLogger {
 public:
  virtual bool IsRunning() = 0;
  virtual void Login(const Scope& scope) = 0;
  virtual void Logout(const Scope& scope) = 0;
  virtual void ReportErrorStatus(const ClientError& error) = 0;
  // Starts the run task in the run scope; the running lock is held when it returns.
  virtual void Run(const Scope& runScope) = 0;
  virtual Status SendLogs(const std::string& path) = 0;
  virtual Status SetOptions(Options& options) = 0;
  virtual void Shutdown() = 0;
  virtual void WaitMainLoop() = 0;
};

}  // namespace qn::interfaces
