// Carrying out the desktop program's commands, one at a time on the service's handler loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/interfaces/api_client.h"
#include "internal/client/ipc/pipes.h"
#include "internal/client/options/options.h"

namespace qn::ipc {

struct CommandContext {
  interfaces::ApiClient& client;
  std::shared_ptr<options::OptionsStore>& store;
  Scope background;
  // The current run scope; commands that restart the client replace it.
  Scope& runScope;
  // Folders a SendLogs path may lie in (the installation folder and the log folders); an
  // element "*" stands for any one folder.
  std::vector<std::string> logFolders;
  // How long a reply may wait for the desktop program to take it.
  std::chrono::milliseconds replyLimit = kInfoWriteLimit;
};

void ParseMessageFromUI(const CommandMessage& message, const Connection& reply, CommandContext& ctx);
void ParseSetUserMessage(const std::string& param, CommandContext& ctx);
void ParseLoginMessage(CommandContext& ctx);
Status ReplyActiveConfig(const Connection& reply, options::OptionsStore& store,
                         std::chrono::milliseconds limit = kInfoWriteLimit);

// Splits "address;domain"; the domain is dropped when it is the address's own.
std::pair<std::string, std::string> SplitUserParam(const std::string& param);
// A SendLogs path is acceptable when it names a regular file, reached through no link and
// no missing folder (each element as given, ".." included, is looked at before any is folded
// away), inside one of the folders (an element "*" of a folder matches any one folder).
Status CheckLogPath(const std::string& path, const std::vector<std::string>& folders);

}  // namespace qn::ipc
