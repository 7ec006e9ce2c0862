/*
 * Gives the service host a HostedClient that does no control-plane work. Its logging calls print
 * each message with the caller's position. Run records its scope and sets the running flag, and
 * IsRunning stays true only until that scope is done. Login, logout, shutdown and session updates
 * do nothing, and SendLogs always fails. NewIdleClient hands out a fresh instance.
 */
#include "cmd/qnManagerService/service/idle_client.h"

#include <condition_variable>
#include <mutex>

#include "internal/util/debug/log.h"

namespace qn::service {

namespace {

class IdleClient : public HostedClient {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location loc, std::string_view m) override { line(loc, m); }
  void DebugObjectMessage(std::source_location loc, std::string_view m) override { line(loc, m); }
  // Only the response's target is written, not its body.
  void DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& r) override {
    line(loc, r.target);
  }
  void ErrorMessage(std::source_location loc, std::string_view m) override { line(loc, "[ERROR] " + std::string(m)); }
  void InfoMessage(std::source_location loc, std::string_view m) override { line(loc, m); }
  void InfoObjectMessage(std::source_location loc, std::string_view m) override { line(loc, m); }

  // mu_ guards running_ and scope_, which Run writes and IsRunning reads.
  bool IsRunning() override {
    std::lock_guard lk(mu_);
    return running_ && !scope_.Done();
  }
  void Login(const Scope&) override {}
  void Logout(const Scope&) override {}
  void ReportErrorStatus(const interfaces::ClientError& e) override { debug::Log(e); }
  void Run(const Scope& runScope) override {
    std::lock_guard lk(mu_);
    running_ = true;
    scope_ = runScope;
  }
  Status SendLogs(const std::string&) override { return qn::Error("log upload is not available"); }
  Status SetOptions(interfaces::Options&) override { return Ok(); }
  void Shutdown() override {}
  void WaitMainLoop() override {}
  void OSSessionUpdate(int, std::function<void()>) override {}
  Queue<ipc::Information>& InfoChannel() override { return infos_; }

 private:
  static void line(std::source_location loc, std::string_view m) {
    debug::Print(debug::CallerPosition(loc) + ": " + std::string(m));
  }
  // The class never sends to this queue, so a reader draining it only waits.
  Queue<ipc::Information> infos_{100};
  std::mutex mu_;
  bool running_ = false;
  Scope scope_;
};

}  // namespace

std::shared_ptr<HostedClient> NewIdleClient() { return std::make_shared<IdleClient>(); }

}  // namespace qn::service
