/*
 * Checks directory user identifiers and reads Active Directory security groups and group
 * memberships by running PowerShell commands and parsing their JSON output. GetADGroups runs the
 * fixed group query. SyncADGroups first keeps only well-formed SIDs, then runs the script built by
 * SyncScript. Both pass the runner's text to parseADGroups, which accepts a JSON list, a single
 * object, or empty/null output. The user and group lists reach the script only as base64 of a
 * marshalled SyncRequest, so their text never appears in the script itself.
 */
#include "internal/client/api/adfs/adfs.h"

#include <tuple>

#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"

namespace qn::adfs {

namespace {

// The JSON body the membership script decodes; JsonFields maps the field names the script reads as
// $request.users and $request.groups.
struct SyncRequest {
  std::vector<std::string> users;
  std::vector<std::string> groups;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("users", &SyncRequest::users), F("groups", &SyncRequest::groups)};
  }
};

// Accepts 1 to 10 ASCII decimal digits. The length cap makes an 11-digit part such as
// "99999999999" fail, and an empty part (from "--" or a trailing dash) fail too.
bool isDigits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Strips only space, tab, CR and LF from both ends. It is used to recognise empty or "null"
// output, for example "null\r\n" becomes "null".
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsWellFormedSid(std::string_view sid) {
  // Requires the exact upper-case prefix "S-1-" and caps the whole text at 184 characters before
  // any splitting.
  if (!sid.starts_with("S-1-") || sid.size() > 184) return false;
  std::string_view rest = sid.substr(4);
  int parts = 0;
  // Splits the rest on dashes; every piece, including the last, must pass isDigits. For
  // "S-1-5-32-544" the pieces "5", "32" and "544" give parts = 3. For "S-1-5" only "5" is found,
  // so parts = 1 and the check fails.
  while (true) {
    auto dash = rest.find('-');
    // When dash is npos, substr(0, npos) is the whole remaining text, so the final piece is
    // checked the same way.
    if (!isDigits(rest.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // The identifier authority and at least one sub-authority.
  return parts >= 2;
}

std::string SyncScript(const std::vector<std::string>& users, const std::vector<std::string>& groups) {
  // If marshalling fails, the script gets "{}", which gives empty user and group lists, so no
  // member matches.
  auto request = json::Marshal(SyncRequest{users, groups});
  // Base64 keeps quotes, dollar signs and line breaks in names from ending the single-quoted
  // PowerShell literal below.
  std::string encoded = Base64Encode(request ? *request : std::string("{}"));
  // Each line a whole statement: the shared process runs lines as they come.
  return "\n$request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + encoded +
         "')) | ConvertFrom-Json\n"
         "$users = @($request.users)\n"
         "$output = @(foreach ($name in @($request.groups)) { $group = Get-ADGroup -Identity $name -Properties "
         "Name,SID,Description; $members = @(Get-ADGroupMember -Identity $group | Where-Object { $users -contains "
         "$_.SID.Value } | ForEach-Object { $_.SID.Value }); if ($members.Count -gt 0) { [PSCustomObject]@{ Name = "
         "$group.Name; SID = $group.SID.Value; Description = $group.Description; Members = $members } } })\n"
         "ConvertTo-Json -Compress -Depth 3 -InputObject @($output)\n";
}

Result<std::vector<models::adfs::ADGroup>> parseADGroups(interfaces::ClientLogger& logger, std::string_view output) {
  std::vector<models::adfs::ADGroup> groups;
  // The original text, not the trimmed view, is what gets unmarshalled; trimming only detects the
  // "no group" forms.
  if (auto t = trimmed(output); t.empty() || t == "null") return groups;
  // The list form is tried first. Only if it fails is the output read as one object, which is how
  // PowerShell prints a single result.
  if (json::Unmarshal(output, groups).ok()) return groups;
  models::adfs::ADGroup one;
  auto s = json::Unmarshal(output, one);
  if (!s.ok()) {
    logger.Error("unmarshalling adGroups '{}' failed: {} ", output, s.error().message());
    return s.error();
  }
  // Starts from an empty vector, whatever the failed list attempt may have left in it.
  groups.clear();
  groups.push_back(std::move(one));
  return groups;
}

Result<std::vector<models::adfs::ADGroup>> DirectoryGroups::GetADGroups(interfaces::ClientLogger& logger) {
  // run_ is the injected CommandRunner; by default it runs PowerShell. A runner error is logged
  // and returned unchanged.
  auto out = run_(kGroupsCommand);
  if (!out) {
    logger.Error("{}", out.error().Text());
    return out.error();
  }
  return parseADGroups(logger, *out);
}

Result<std::vector<models::adfs::ADGroup>> DirectoryGroups::SyncADGroups(interfaces::ClientLogger& logger,
                                                                         const std::vector<std::string>& users,
                                                                         const std::vector<std::string>& groups) {
  // Example: four identifiers of which two are well-formed give sids of size 2. The log then reads
  // "2 of 4 user identifiers ...".
  std::vector<std::string> sids;
  for (const auto& u : users) {
    if (IsWellFormedSid(u)) sids.push_back(u);
  }
  if (sids.size() != users.size()) {
    logger.Error("{} of {} user identifiers are not security identifiers and are left out", users.size() - sids.size(),
                 users.size());
  }
  // Returns an empty list without running PowerShell when nothing is left to ask about, so no
  // script is built for empty lists.
  if (sids.empty() || groups.empty()) return std::vector<models::adfs::ADGroup>{};
  auto out = run_(SyncScript(sids, groups));
  if (!out) {
    logger.Error("{}", out.error().Text());
    return out.error();
  }
  return parseADGroups(logger, *out);
}

}  // namespace qn::adfs
