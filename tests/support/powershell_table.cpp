// PowerShell for tests. Speaks both forms of the PowerShell runner: commands on standard input
// ended by the runner's marker lines, and one command given with -EncodedCommand (base64 of
// UTF-16LE text). A command is answered, in this order:
//
//   from a table, the JSON file named by QN_PS_TABLE, read afresh for every command, so a test
//   can change an answer between two commands:
//     {"record": "<file>", "answers": {"<command>": {"stdout": "...", "stderr": "...", "exit": 0}}}
//   Every command received is appended to the record file as one JSON text per line.
//
//   the NRPT listing (Get-DnsClientNrptPolicy), read from the stand-in machine's registry
//   (QN_PLATFORM_ROOT); namespaces listed in the DNS Server model's "nrptHidden" are left out,
//   as rules that are not (yet) in force;
//
//   the DNS Server cmdlets, on a small model of one DNS Server kept in
//   $QN_PLATFORM_ROOT/dns-server.json (zones with zone scopes and A records, client subnets,
//   query resolution policies, the socket pool's excluded port ranges, service restarts).
//   Values must be single-quoted, with quotes doubled inside, as PowerShell reads them; an
//   unquoted value is an error.
//
// Anything else writes "unknown command" on standard error. When QN_PLATFORM_ROOT is set, every
// command but the runner's initial line is also appended to $QN_PLATFORM_ROOT/powershell.log
// (line breaks written as \n).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"
#include "internal/platform/registry.h"
#include "internal/util/types/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The runner's first line: answer() returns an empty answer for it and does not log it, and an
// encoded command must begin with it, the rest being the command.
constexpr std::string_view kInitialLine =
    "$OutputEncoding = [Console]::OutputEncoding = [Text.UTF8Encoding]::UTF8; "
    "$ProgressPreference='SilentlyContinue'; $WarningPreference = 'SilentlyContinue';";

// Local NRPT rules; nrpt() reads this key before the group policy key, so local rows come first in
// the listing.
constexpr std::string_view kLocalRules = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// Model errors fill err but keep exit at 0; only an unknown command exits with 1.
struct Answer {
  std::string out, err;
  int exit = 0;
};

fs::path modelPath() { return qn::platform::MachineRoot() / "dns-server.json"; }

// A missing file, or one that fails to parse, gives an empty model; keys already present keep
// their values, and only absent ones get defaults (no zones, no subnets, no excluded ranges, zero
// restarts, installed).
json loadModel() {
  std::ifstream in(modelPath());
  json m = json::object();
  if (in) {
    try {
      in >> m;
    } catch (...) {
      // Starts over from an empty object rather than keeping whatever a failed parse left behind.
      m = json::object();
    }
  }
  for (const char* k : {"zones", "subnets"}) {
    if (!m.contains(k)) m[k] = k == std::string("zones") ? json::object() : json::array();
  }
  if (!m.contains("excludedPortRanges")) m["excludedPortRanges"] = json::array();
  if (!m.contains("restarts")) m["restarts"] = 0;
  if (!m.contains("installed")) m["installed"] = true;
  return m;
}

// Rewrites the whole file; dnsServer calls it only once a command has gone through, so a failed
// command leaves the file as it was.
void saveModel(const json& m) {
  std::ofstream(modelPath()) << m.dump(2);
}

// The single-quoted value right after the text `before`, unquoted; none when missing.
std::optional<std::string> quotedAfter(const std::string& cmd, const std::string& before, std::string& error) {
  auto at = cmd.find(before);
  if (at == std::string::npos) {
    error = "missing " + before;
    return std::nullopt;
  }
  std::size_t i = at + before.size();
  if (i >= cmd.size() || cmd[i] != '\'') {
    error = before + " is not followed by a single-quoted value";
    return std::nullopt;
  }
  std::string v;
  for (++i; i < cmd.size(); ++i) {
    if (cmd[i] == '\'') {
      if (i + 1 < cmd.size() && cmd[i + 1] == '\'') {
        v += '\'';
        ++i;
        continue;
      }
      return v;
    }
    v += cmd[i];
  }
  error = "unterminated value after " + before;
  return std::nullopt;
}

// Turns a subnets value that is not an array into an empty listing.
json rowsOr(const json& rows) { return rows.is_array() ? rows : json::array(); }

// Never creates a zone: an unknown one sets the server's error text. A known zone gets a default
// scope named after itself and an empty policy list, so zone "corp.test" always lists scope
// "corp.test".
json* zoneOf(json& m, const std::string& zone, Answer& a) {
  if (!m["zones"].contains(zone)) {
    a.err = "Failed to get the zone information for " + zone + " on server: ZONE_DOES_NOT_EXIST";
    return nullptr;
  }
  json& z = m["zones"][zone];
  if (!z.contains("scopes")) z["scopes"] = json::object();
  if (!z["scopes"].contains(zone)) z["scopes"][zone] = json::array();
  if (!z.contains("policies")) z["policies"] = json::array();
  return &z;
}

// A rule contributes only when it has both a Name list and a GenericDNSServers string; it yields
// one row per namespace, all with that same server.
Answer nrpt() {
  auto hive = qn::platform::LocalMachine();
  json rows = json::array();
  json hidden = loadModel().value("nrptHidden", json::array());
  for (std::string_view base : {kLocalRules, std::string_view("SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig")}) {
    auto key = hive.OpenKey(base, qn::platform::RegistryAccess::kRead);
    if (!key) continue;
    auto names = key->ReadSubKeyNames();
    if (!names) continue;
    for (const auto& n : *names) {
      auto rule = hive.OpenKey(std::string(base) + "\\" + n, qn::platform::RegistryAccess::kRead);
      if (!rule) continue;
      auto spaces = rule->GetStringsValue("Name");
      auto server = rule->GetStringValue("GenericDNSServers");
      if (!spaces || !server) continue;
      for (const auto& ns : *spaces) {
        // Hidden entries are compared as JSON values, so only a string equal to the namespace
        // hides it.
        if (std::find(hidden.begin(), hidden.end(), ns) != hidden.end()) continue;
        rows.push_back({{"Namespace", ns}, {"NameServers", {{"IPAddressToString", *server}}}});
      }
    }
  }
  return {rows.dump() + "\r\n", ""};
}

// Each branch reads its quoted parameters first, then checks the model, then changes it; every
// error returns before saveModel.
Answer dnsServer(const std::string& cmd) {
  json m = loadModel();
  Answer a;
  // With the role marked uninstalled, every DNS Server command fails and the model stays
  // unchanged.
  if (!m["installed"].get<bool>()) {
    a.err = "The term is not recognized as the name of a cmdlet: the DNS Server role is not installed.";
    return a;
  }
  std::string error;
  // The appended space makes "-Name" match only "-Name '...'"; on failure it returns an empty
  // string and leaves error set for failed().
  auto need = [&](const char* param) -> std::string {
    auto v = quotedAfter(cmd, std::string(param) + " ", error);
    return v ? *v : std::string();
  };
  auto failed = [&] {
    if (error.empty()) return false;
    a.err = "model: " + error;
    return true;
  };
  // A range is recorded once; "added" is printed only when it is new and the command asks for it,
  // so repeating the same range prints nothing.
  if (cmd.find("Get-DnsServerSetting -All") != std::string::npos) {
    auto range = quotedAfter(cmd, "Contains(", error).value_or("");
    if (failed()) return a;
    auto& list = m["excludedPortRanges"];
    if (std::find(list.begin(), list.end(), range) == list.end()) {
      list.push_back(range);
      if (cmd.find("'added'") != std::string::npos) a.out = "added\r\n";
    }
  } else if (cmd == "Restart-Service DNS") {
    m["restarts"] = m["restarts"].get<int>() + 1;
  } else if (cmd.starts_with("$subnets=Get-DnsServerClientSubnet")) {
    a.out = rowsOr(m["subnets"]).dump(2) + "\r\n";
  } else if (cmd.starts_with("Set-DnsServerClientSubnet ") || cmd.starts_with("Add-DnsServerClientSubnet ")) {
    // Add refuses an existing name and Set a missing one; both leave the subnet as a list holding
    // just the given value.
    std::string name = need("-Name"), subnet = need("-IPv4Subnet");
    if (failed()) return a;
    bool add = cmd.starts_with("Add");
    auto& subnets = m["subnets"];
    auto it = std::find_if(subnets.begin(), subnets.end(), [&](const json& s) { return s["Name"] == name; });
    if (add && it != subnets.end()) {
      a.err = "Add-DnsServerClientSubnet : The client subnet " + name + " already exists on server.";
      return a;
    }
    if (!add && it == subnets.end()) {
      a.err = "Set-DnsServerClientSubnet : The client subnet " + name + " was not found on server.";
      return a;
    }
    if (add) {
      subnets.push_back({{"Name", name}, {"IPV4Subnet", json::array({subnet})}});
    } else {
      (*it)["IPV4Subnet"] = json::array({subnet});
    }
  } else if (cmd.starts_with("$scopes=Get-DnsServerZoneScope ")) {
    // Lists every scope of the zone, the default one included.
    std::string zone = need("-ZoneName");
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    json rows = json::array();
    for (const auto& [scope, records] : (*z)["scopes"].items()) rows.push_back({{"ZoneScope", scope}});
    a.out = rows.dump(2) + "\r\n";
  } else if (cmd.starts_with("Add-DnsServerZoneScope ")) {
    // A scope name may be added once per zone; it starts with no records.
    std::string zone = need("-ZoneName"), scope = need("-Name");
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    if ((*z)["scopes"].contains(scope)) {
      a.err = "Add-DnsServerZoneScope : The zone scope " + scope + " already exists for zone " + zone + ".";
      return a;
    }
    (*z)["scopes"][scope] = json::array();
  } else if (cmd.starts_with("$records=Get-DnsServerResourceRecord ")) {
    // Both the zone and the scope must exist; the records are printed as stored.
    std::string zone = need("-ZoneName"), scope = need("-ZoneScope");
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    if (!(*z)["scopes"].contains(scope)) {
      a.err = "Get-DnsServerResourceRecord : The zone scope " + scope + " was not found.";
      return a;
    }
    a.out = (*z)["scopes"][scope].dump(2) + "\r\n";
  } else if (cmd.starts_with("Remove-DnsServerResourceRecord ") || cmd.starts_with("Add-DnsServerResourceRecord ")) {
    bool add = cmd.starts_with("Add");
    std::string zone = need("-ZoneName"), scope = need("-ZoneScope"), name = need("-Name");
    std::string address = add ? need("-IPv4Address") : need("-RecordData");
    // A missing -RRType gives an empty value, which also ends in this message.
    if (!add && need("-RRType") != "A") error = "only A records are modelled";
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    if (!(*z)["scopes"].contains(scope)) {
      a.err = "The zone scope " + scope + " was not found.";
      return a;
    }
    auto& records = (*z)["scopes"][scope];
    json record = {{"HostName", name}, {"IPAddressToString", address}};
    auto it = std::find(records.begin(), records.end(), record);
    if (add && it != records.end()) {
      a.err = "Add-DnsServerResourceRecord : Resource record in OnAddResourceRecord() already exists.";
      return a;
    }
    if (!add && it == records.end()) {
      a.err = "Remove-DnsServerResourceRecord : The resource record was not found.";
      return a;
    }
    if (add) {
      records.push_back(record);
    } else {
      records.erase(it);
    }
  } else if (cmd.starts_with("$policy=Get-DnsServerQueryResolutionPolicy ")) {
    // Lists only the policy names.
    std::string zone = need("-ZoneName");
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    json rows = json::array();
    for (const auto& p : (*z)["policies"]) rows.push_back({{"Name", p["Name"]}});
    a.out = rows.dump(2) + "\r\n";
  } else if (cmd.starts_with("Add-DnsServerQueryResolutionPolicy ")) {
    // Policy names are unique within a zone; the printed line is the only output of a successful
    // add.
    std::string zone = need("-ZoneName"), name = need("-Name"), subnet = need("-ClientSubnet"),
                scope = need("-ZoneScope");
    if (failed()) return a;
    json* z = zoneOf(m, zone, a);
    if (!z) return a;
    for (const auto& p : (*z)["policies"]) {
      if (p["Name"] == name) {
        a.err = "Add-DnsServerQueryResolutionPolicy : The policy " + name + " already exists.";
        return a;
      }
    }
    (*z)["policies"].push_back({{"Name", name}, {"ClientSubnet", subnet}, {"ZoneScope", scope}});
    a.out = "Name : " + name + "\r\n";
  } else {
    a.err = "model: unknown command: " + cmd;
    return a;
  }
  saveModel(m);
  return a;
}

// Read on every command; an unset variable, an unreadable file or a text that is not an object
// gives no table, so every command goes to the built-in answers.
nlohmann::json table() {
  const char* path = std::getenv("QN_PS_TABLE");
  if (path == nullptr) return nlohmann::json::object();
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Line breaks become the two characters \n, so a command of several lines takes one log line.
void logCommand(const std::string& command) {
  if (std::getenv("QN_PLATFORM_ROOT") == nullptr) return;
  std::string logged;
  for (char c : command) logged += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::ofstream(qn::platform::MachineRoot() / "powershell.log", std::ios::app) << logged << "\n";
}

// The record is written before the empty and initial commands are set aside, so it holds those
// too, while powershell.log does not.
Answer answer(const std::string& command) {
  auto t = table();
  if (t.contains("record") && t["record"].is_string()) {
    std::ofstream(t["record"].get<std::string>(), std::ios::app) << nlohmann::json(command).dump() << "\n";
  }
  if (command.empty() || command == kInitialLine) return {};
  logCommand(command);
  auto answers = t.value("answers", nlohmann::json::object());
  // The table matches the whole command text exactly, line breaks included; missing fields answer
  // empty with exit 0.
  if (answers.contains(command)) {
    const auto& a = answers[command];
    return {a.value("stdout", ""), a.value("stderr", ""), a.value("exit", 0)};
  }
  if (command.find("Get-DnsClientNrptPolicy") != std::string::npos) return nrpt();
  // Any command mentioning DnsServer goes to the model; the restart only as that exact text.
  if (command.find("DnsServer") != std::string::npos || command == "Restart-Service DNS") return dnsServer(command);
  return {"", "unknown command", 1};
}

// UTF-16LE to UTF-8.
std::string utf8(const qn::Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t cp = b[i] | (b[i + 1] << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < b.size()) {
      std::uint32_t lo = b[i + 2] | (b[i + 3] << 8);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

// The encoded form needs -EncodedCommand as the third argument and the text as the fourth; base64
// that fails to decode, or text not starting with the initial line, exits with 9.
int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[3]) == "-EncodedCommand") {
    auto bytes = qn::Base64Decode(argv[4]);
    if (!bytes) return 9;
    std::string text = utf8(*bytes);
    if (text.rfind(kInitialLine, 0) != 0) return 9;
    auto a = answer(text.substr(kInitialLine.size()));
    std::cout << a.out;
    std::cerr << a.err;
    return a.exit;
  }
  // The runner ends a command's last line with "; echo '<marker>'; [Console]::Error.WriteLine('<marker>')".
  const std::string echo = "; echo '";
  // Collects the lines of a command until the line that carries the marker.
  std::string pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Drops a carriage return so lines ended with CRLF match the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The last "; echo '" on the line is the runner's, so an echo inside the command itself does
    // not end it; the text after it must start with qnCommandFinished.
    auto at = line.rfind(echo);
    std::string tail = at == std::string::npos ? "" : line.substr(at + echo.size());
    if (at == std::string::npos || tail.rfind("qnCommandFinished", 0) != 0) {
      pending += line + "\n";
      continue;
    }
    // For "Get-X; echo 'qnCommandFinished7'; ..." the marker is qnCommandFinished7 and the command
    // is Get-X, after any pending lines.
    std::string marker = tail.substr(0, tail.find('\''));
    auto a = answer(pending + line.substr(0, at));
    pending.clear();
    // The marker follows the answer on both streams and each is flushed, so the runner can tell
    // where this command's output ends; the exit code is not passed on in this form.
    std::cout << a.out << marker << "\r\n" << std::flush;
    std::cerr << a.err << marker << "\r\n" << std::flush;
  }
  // Ends when standard input closes; a command without its marker line is never answered.
  return 0;
}
