/*
 * Carries out each decoded desktop command against the API client and the options store held in a
 * CommandContext, and answers on the command's own connection when the command has a reply.
 * Commands that change the user or the configuration first call stopClient, then update the store
 * and the client's options, then call restart. restart gives the client a new child of the
 * background scope, and the old run scope was cancelled, so the previous main loop has ended
 * before the options change. Replies are written with a time limit. A connection whose write fails
 * is closed, so later replies to it are dropped at once instead of waiting out the limit again.
 * SendLogs paths pass CheckLogPath before any upload.
 */
#include "internal/client/ipc/commands.h"

#include <filesystem>

#include "internal/platform/file_io.h"
#include "internal/platform/utf8_path.h"

namespace qn::ipc {

namespace fs = std::filesystem;

namespace {

// The new scope is stored through the context's reference, so the next stopClient cancels this run
// and no other.
void restart(CommandContext& ctx) {
  ctx.runScope = ctx.background.Child();
  ctx.client.Run(ctx.runScope);
}

// Logout runs while the old scope is still live. Cancelling and then waiting makes sure the main
// loop is gone before callers touch the store.
void stopClient(CommandContext& ctx) {
  ctx.client.Logout(ctx.background);
  ctx.runScope.Cancel();
  ctx.client.WaitMainLoop();
}

// A desktop program that does not take its reply would hold up the handler loop again on
// every later reply: after one failed write it loses the connection.
Status sendReply(const Connection& reply, std::string_view bytes, std::chrono::milliseconds limit) {
  Status s = reply->Write(bytes, limit);
  // After Close, the Closed() checks in writeReply and ReplyActiveConfig skip this connection, so
  // no later reply waits out the limit on it.
  if (!s) reply->Close();
  return s;
}

void writeReply(CommandContext& ctx, const Connection& reply, std::string_view bytes) {
  // A null or ended connection is only logged; the command's own outcome is unaffected.
  if (!reply || reply->Closed()) {
    ctx.client.Error("reply dropped: the command's connection has ended");
    return;
  }
  if (auto s = sendReply(reply, bytes, ctx.replyLimit); !s) ctx.client.Error("{}", s.error().Text());
}

}  // namespace

std::pair<std::string, std::string> SplitUserParam(const std::string& param) {
  auto semi = param.find(';');
  if (semi == std::string::npos) return {param, ""};
  std::string email = param.substr(0, semi);
  std::string domain = param.substr(semi + 1);
  if (email.ends_with("@" + domain)) domain.clear();
  return {email, domain};
}

namespace {

// Whether real lies below folder, whose elements "*" match any one element. The part of the
// folder before its first "*" is taken as the system resolves it.
bool below(const fs::path& real, const std::string& folderText) {
  const fs::path folder = platform::Utf8Path(folderText);
  fs::path base, pattern;
  bool wild = false;
  for (const auto& e : folder) {
    if (e.empty()) continue;  // a trailing separator
    wild = wild || e == "*";
    (wild ? pattern : base) /= e;
  }
  std::error_code ec;
  // The prefix without wildcards is resolved through links, so it compares like the already
  // resolved real path. A failure or an empty result matches nothing.
  base = fs::weakly_canonical(base, ec);
  if (ec || base.empty()) return false;
  auto r = real.begin();
  for (const auto& e : base / pattern) {
    if (e.empty()) continue;
    // Each folder element must equal real's element at the same place, or be "*".
    if (r == real.end() || (e != "*" && e != *r)) return false;
    ++r;
  }
  // real must have at least one element beyond the folder, so a folder never lies below itself.
  return r != real.end();
}

}  // namespace

Status CheckLogPath(const std::string& path, const std::vector<std::string>& folders) {
  auto refused = [&](std::string_view why) {
    return Error("refusing to upload " + path + ": " + std::string(why), ErrorKind::kPermission);
  };
  const auto kNoLinks = "not a regular file reached without links";
  // Every element is judged as the system meets it, before anything folds "x/.." away: a
  // link or a missing folder in front of ".." would otherwise pass unseen. A NUL would cut
  // the path short for the system.
  if (path.empty() || path.find('\0') != std::string::npos) return refused(kNoLinks);
  std::error_code ec;
  // absolute only prefixes the current directory and resolves nothing, so the walk below sees ".."
  // and links exactly as given.
  fs::path p = fs::absolute(platform::Utf8Path(path), ec);
  if (ec) return refused(kNoLinks);
  const fs::path rel = p.relative_path();
  std::vector<fs::path> elements(rel.begin(), rel.end());
  // A trailing separator leaves an empty last element, so "install/" is refused as a folder.
  if (elements.empty() || elements.back().empty()) return refused(kNoLinks);  // a folder
  fs::path at = p.root_path();
  // Each prefix, ".." elements included, is looked up as it stands. Every prefix before the last
  // must be kFolder and the last must be kFile; no result, or any other kind, refuses. For
  // "install/outlink/../qnService.log", "install/outlink" is judged here before anything folds it
  // away.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    at /= elements[i];
    auto kind = platform::PathKindOf(at);
    bool last = i + 1 == elements.size();
    if (!kind || *kind != (last ? platform::PathKind::kFile : platform::PathKind::kFolder)) return refused(kNoLinks);
  }
  // Without links, folding ".." names what the system opens.
  fs::path real = p.lexically_normal();
  // canonical resolves links and "..", and fails on a missing entry. Any difference from the
  // lexically folded path means the system opens something other than the path's text names.
  if (fs::canonical(p, ec) != real || ec) return refused(kNoLinks);
  // The first matching folder accepts; an empty folder list refuses every path.
  for (const auto& f : folders) {
    if (below(real, f)) return Ok();
  }
  return refused("outside the installation and log folders");
}

// A marshal failure returns before the connection is checked. A closed or null connection returns
// kClosed and nothing is written.
Status ReplyActiveConfig(const Connection& reply, options::OptionsStore& store, std::chrono::milliseconds limit) {
  ActiveConfig ac{store.GetConsoleURI(), store.GetAuthMode(), store.GetEmail(), store.GetDomain()};
  auto text = json::Marshal(ac);
  if (!text) return text.error();
  if (!reply || reply->Closed()) return Error("no connection for the reply", ErrorKind::kClosed);
  return sendReply(reply, *text, limit);
}

void ParseSetUserMessage(const std::string& param, CommandContext& ctx) {
  ctx.client.Info("SetUser received with email: {}", param);
  auto [email, domain] = SplitUserParam(param);
  // The client is stopped before the lookup, so when the lookup fails it stays stopped with its
  // run scope cancelled, and no restart follows.
  stopClient(ctx);
  if (auto s = ctx.store->SelectByEmail(email, domain); !s) {
    ctx.client.Error("{}", s.error().Text());
    ctx.client.ReportErrorStatus(interfaces::ClientError{s.error().Text(), ""});
    return;
  }
  (void)ctx.store->Save();
  if (auto s = ctx.client.SetOptions(*ctx.store); !s) ctx.client.Error("{}", s.error().Text());
  restart(ctx);
}

void ParseLoginMessage(CommandContext& ctx) {
  ctx.client.Info("Login Received from user");
  // Run may return with the client still not running, so IsRunning is checked again below before
  // any Login.
  if (!ctx.client.IsRunning()) {
    ctx.client.Debug("apiClient not running. calling run");
    restart(ctx);
  }
  if (!ctx.client.IsRunning()) {
    ctx.client.Error("apiClient did not start. ignoring login");
    return;
  }
  ctx.client.Debug("apiClient running. calling login");
  ctx.client.Login(ctx.background);
}

void ParseMessageFromUI(const CommandMessage& message, const Connection& reply, CommandContext& ctx) {
  ctx.client.Debug("Message received from command pipe");
  switch (message.Command_) {
    case kGetActiveConfig:
      ctx.client.Debug("GetActiveConfig received");
      if (auto s = ReplyActiveConfig(reply, *ctx.store, ctx.replyLimit); !s) ctx.client.Error("{}", s.error().Text());
      break;
    case kDisconnectClient:
      ctx.client.Debug("DisconnectClient received");
      // Other auth modes ignore DisconnectClient.
      if (ctx.store->GetAuthMode() == models::AuthMode::User) ctx.client.Logout(ctx.background);
      break;
    case kSetUser:
      ParseSetUserMessage(message.Param, ctx);
      break;
    case kLogin:
      ParseLoginMessage(ctx);
      break;
    case kLogout:
      ctx.client.Info("Logout received from user");
      ctx.client.Logout(ctx.background);
      break;
    case kSendLogs: {
      ctx.client.Debug("SendLogs received");
      Status s = CheckLogPath(message.Param, ctx.logFolders);
      // A refused path never reaches SendLogs.
      if (s) s = ctx.client.SendLogs(message.Param);
      if (!s) ctx.client.Error("{}", s.error().Text());
      // The single raw byte is 0 only when both the check and the upload succeeded, and 1
      // otherwise.
      std::uint8_t result = s ? 0 : 1;
      writeReply(ctx, reply, std::string_view(reinterpret_cast<char*>(&result), 1));
      break;
    }
    case kInstallConfig:
      ctx.client.Info("InstallConfig received");
      stopClient(ctx);
      // InstallConfig's outcome is not checked; whatever options stand afterwards are applied and
      // the client is restarted.
      ctx.store->InstallConfig(message.Param);
      ctx.client.Debug("{}", ctx.store->String());
      if (auto s = ctx.client.SetOptions(*ctx.store); !s) ctx.client.Error("{}", s.error().Text());
      restart(ctx);
      break;
    default:
      // An unknown command gets no reply.
      ctx.client.Info("received unexpected command: {}", message.Command_);
  }
}

}  // namespace qn::ipc
