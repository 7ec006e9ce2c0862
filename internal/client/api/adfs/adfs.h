// Directory group reporting: the security groups of the Active Directory domain, and which
// of given users belong to given groups, read through PowerShell on computers that can query
// the domain. The session loop posts the results when the heartbeat asks for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/models/adfs/adfs.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/errors/error.h"

namespace qn::adfs {

inline constexpr const char* kGroupsCommand =
    "Get-ADGroup -Filter 'GroupCategory -eq \"Security\"' -Properties Name,SID,Description | "
    "Select-Object Name,SID,Description | ConvertTo-Json -Depth 1 -Compress";

// A security identifier in its text form: "S-1-" and sub-authorities in decimal.
bool IsWellFormedSid(std::string_view sid);

// The membership script for the lists. The lists travel as base64 of their UTF-8 JSON, which
// the script decodes, so no name can change what the script does.
std::string SyncScript(const std::vector<std::string>& users, const std::vector<std::string>& groups);

// The command's output as groups: a JSON list, one object (PowerShell's form of a single
// result), or nothing or null (no group), which is the empty list.
Result<std::vector<models::adfs::ADGroup>> parseADGroups(interfaces::ClientLogger& logger, std::string_view output);

class DirectoryGroups : public client::DirectoryGroups {
 public:
  explicit DirectoryGroups(clientos::CommandRunner run = clientos::RunPowershellCommand) : run_(std::move(run)) {}

  Result<std::vector<models::adfs::ADGroup>> GetADGroups(interfaces::ClientLogger& logger) override;
  // Identifiers that are not well-formed SIDs are left out; with no user or no group left
  // the memberships are empty without asking the directory.
  Result<std::vector<models::adfs::ADGroup>> SyncADGroups(interfaces::ClientLogger& logger,
                                                          const std::vector<std::string>& users,
                                                          const std::vector<std::string>& groups) override;

 private:
  clientos::CommandRunner run_;
};

}  // namespace qn::adfs
