#include <gtest/gtest.h>

#include "internal/models/adfs/adfs.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/models/relay/relay.h"
#include "tests/support/nested_json.h"

namespace qn::models {
namespace {

template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

TEST(ClientConfigJsonTest, AbsentSubRecordsStayAbsentAndAreLeftOut) {
  ClientConfig c;
  ASSERT_TRUE(json::Unmarshal(R"({"Enabled":true,"IpAddress":"100.64.0.2","ListenPort":51820,"Unknown":{"x":1}})", c).ok());
  EXPECT_TRUE(c.Enabled);
  EXPECT_FALSE(c.Security || c.Network || c.DNSProvider || c.Logging || c.ServerControl);
  EXPECT_EQ(encode(c), R"({"Enabled":true,"IpAddress":"100.64.0.2","ListenPort":51820})");
  EXPECT_EQ(encode(ClientConfig{}), "{}");
}

TEST(ClientConfigJsonTest, NullPeersBecomeAbsentEntriesAndRoundTrip) {
  ClientConfig c;
  ASSERT_TRUE(json::Unmarshal(R"({"Peers":[null,{"Id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","PubKey":"k"},null],
                                  "policies":[null,{"id":"{6ba7b8109dad11d180b400c04fd430c8}","peer_ids":[]}]})",
                              c)
                  .ok());
  ASSERT_EQ(c.Peers.size(), 3u);
  EXPECT_FALSE(c.Peers[0]);
  ASSERT_TRUE(c.Peers[1]);
  EXPECT_EQ(c.Peers[1]->Id.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_FALSE(c.Peers[2]);
  ASSERT_EQ(c.Policies.size(), 2u);
  ASSERT_TRUE(c.Policies[1]);
  EXPECT_EQ(encode(c),
            R"({"policies":[null,{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}],)"
            R"("Peers":[null,{"Id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","PubKey":"k"},null]})");
  ClientConfig back;
  ASSERT_TRUE(json::Unmarshal(encode(c), back).ok());
  EXPECT_EQ(back, c);
}

TEST(ClientConfigJsonTest, PeerIdentifierRules) {
  struct Case {
    const char* peers;
    bool ok;
    const char* id;
  } cases[] = {
      {R"([{"Hostname":"a"}])", true, "00000000-0000-0000-0000-000000000000"},
      {R"([{"Id":null}])", true, "00000000-0000-0000-0000-000000000000"},
      {R"([{"Id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}])", true, "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {R"([{"Id":""}])", false, ""},
      {R"([{"Id":"6ba7b810"}])", false, ""},
      {R"([{"Id":42}])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peers);
    ClientConfig cfg;
    Status st = json::Unmarshal(std::string(R"({"Peers":)") + c.peers + "}", cfg);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_NE(st.error().message().find("Peers[0].Id"), std::string::npos) << st.error().message();
      continue;
    }
    ASSERT_EQ(cfg.Peers.size(), 1u);
    EXPECT_EQ(cfg.Peers[0]->Id.String(), c.id);
  }
  // A peer's identifier is written even when all-zero; the rest is left out when empty.
  EXPECT_EQ(encode(PeerConfig{}), R"({"Id":"00000000-0000-0000-0000-000000000000"})");
}

TEST(ClientConfigJsonTest, KeysInOtherLetterCaseReadIntoTheSameFields) {
  ClientConfig c;
  ASSERT_TRUE(json::Unmarshal(R"({"enabled":true,"listenport":4242,"MTU":1420,"mtu":1380,"POLICIES":[{"ID":null}],
                                  "network":{"dnsservers":[{"DNS_SERVER":"10.0.0.53","Exclude_Hosts":true}]}})",
                              c)
                  .ok());
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.ListenPort, 4242);
  EXPECT_EQ(c.MTU, 1380);  // the later key wins
  ASSERT_EQ(c.Policies.size(), 1u);
  ASSERT_TRUE(c.Network);
  ASSERT_EQ(c.Network->DNSServers.size(), 1u);
  EXPECT_EQ(c.Network->DNSServers[0].DNSServer, "10.0.0.53");
  EXPECT_TRUE(c.Network->DNSServers[0].ExcludeHosts);
}

TEST(ClientConfigJsonTest, WrongKindsAndWidthsFail) {
  const char* inputs[] = {
      R"({"ListenPort":70000})", R"({"ListenPort":-1})", R"({"Enabled":1})",
      R"({"Peers":{}})",         R"({"Peers":[{"Port":65536}]})", R"({"Peers":[{"NatType":256}]})",
      R"({"Security":[]})",      R"({"Hosts":[{"DNSNames":"a"}]})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    ClientConfig c;
    EXPECT_FALSE(json::Unmarshal(in, c).ok());
  }
}

TEST(ClientConfigTest, TunnelSettingsThatTheTunnelFileCannotCarryAreRefused) {
  struct Case {
    const char* address;
    std::int64_t netmask, mtu;
    bool ok;
  } cases[] = {
      {"100.64.0.2", 10, 1420, true},
      {"100.64.0.2", 0, 0, true},  // neither sent
      {"fd00::2", 64, 1280, true},
      {"100.64.0.2", 32, 65535, true},
      {"", 10, 0, false},
      {"100.64.0.2/10", 10, 0, false},
      {"100.64.0.2\nPostUp = calc.exe", 10, 0, false},
      {"fe80::2%eth0", 64, 0, false},
      {"100.64.0.2", 33, 0, false},
      {"fd00::2", 129, 0, false},
      {"100.64.0.2", -1, 0, false},
      {"100.64.0.2", 10, -1, false},
      {"100.64.0.2", 10, 65536, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " /" + std::to_string(c.netmask) + " mtu " + std::to_string(c.mtu));
    ClientConfig config;
    config.IpAddress = c.address;
    config.Netmask = c.netmask;
    config.MTU = c.mtu;
    EXPECT_EQ(CheckTunnelSettings(config).ok(), c.ok);
  }
}

TEST(PeerConfigTest, TunnelAddressIsTheFirstAllowedIpAloneOrWithAHostPrefix) {
  struct Case {
    const char* allowed;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"100.96.0.3", "100.96.0.3"},
      {"100.96.0.3,10.1.0.0/16", "100.96.0.3"},
      {"100.96.0.3/32", "100.96.0.3"},
      {"100.96.0.3/32,10.1.0.0/16", "100.96.0.3"},
      {"fd00::3/128", "fd00::3"},
      {"fd00::3", "fd00::3"},
      {"100.96.0.0/24,10.1.0.0/16", nullptr},
      {"100.96.0.3/128", nullptr},
      {"fd00::3/32", nullptr},
      {"100.96.0.3/032", nullptr},
      {"100.96.0.3/", nullptr},
      {" 100.96.0.3", nullptr},
      {"", nullptr},
      {",100.96.0.3", nullptr},
      {"pc1/32", nullptr},
  };
  PeerConfig peer;
  peer.Id = *Uuid::Parse("0b6d7e8a-1111-4c2e-9a55-000000000007");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    peer.AllowedIps = c.allowed;
    auto got = PeerTunnelAddress(peer);
    if (c.address) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      std::string first = std::string(c.allowed).substr(0, std::string(c.allowed).find(','));
      EXPECT_EQ(got.error().Text(), "peer 0b6d7e8a-1111-4c2e-9a55-000000000007: tunnel address \"" + first +
                                        "\" is not an address (a prefix must be /32 or /128)");
    }
  }
}

TEST(ServicesJsonTest, EmbeddedServiceFieldsComeFirst) {
  SubnetServiceConfig s{{"80:90", "tcp"}, "10.1.0.0/16", true};
  EXPECT_EQ(encode(s), R"({"port_range":"80:90","protocol":"tcp","network":"10.1.0.0/16","no_nat":true})");
  ExternalServiceConfig e{{"", "all"}, "1.2.3.4", "10.0.0.1", "h"};
  EXPECT_EQ(encode(e), R"({"protocol":"all","external_ip":"1.2.3.4","ip_address":"10.0.0.1","hostname":"h"})");
  ExternalServiceConfig back;
  ASSERT_TRUE(json::Unmarshal(R"({"PORT_RANGE":"53","protocol":"udp","hostname":"x"})", back).ok());
  EXPECT_EQ(back.LocalService.PortRange, "53");
  EXPECT_EQ(back.Hostname, "x");
}

TEST(LoggingConfigJsonTest, LevelNames) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
    const char* written;
  } cases[] = {
      {"panic", true, LogLevel::Panic, "panic"},   {"FATAL", true, LogLevel::Fatal, "fatal"},
      {"Error", true, LogLevel::Error, "error"},   {"warning", true, LogLevel::Warning, "warning"},
      {"WARN", true, LogLevel::Warning, "warning"}, {"warn", true, LogLevel::Warning, "warning"},
      {"info", true, LogLevel::Info, "info"},      {"Debug", true, LogLevel::Debug, "debug"},
      {"trace", true, LogLevel::Trace, "trace"},   {"verbose", false, {}, ""},
      {"", false, {}, ""},                         {"warnings", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClientLoggingConfig l;
    Status st = json::Unmarshal(std::string(R"({"log_level":")") + c.text + R"(","send_errors":true})", l);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      // The rejected text stays out of the error.
      if (*c.text) {
        EXPECT_EQ(st.error().message().find(c.text), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(l.LogLevel, c.level);
    EXPECT_EQ(encode(l), std::string(R"({"log_level":")") + c.written + R"(","send_errors":true})");
  }
  ClientLoggingConfig numeric;
  EXPECT_FALSE(json::Unmarshal(R"({"log_level":4})", numeric).ok());
  ClientLoggingConfig outside;
  outside.LogLevel = static_cast<LogLevel>(7);
  EXPECT_FALSE(json::Marshal(outside).ok());
}

TEST(LoggingConfigJsonTest, EqualWhenAllThreeFieldsAre) {
  ClientLoggingConfig a{LogLevel::Info, true, "https://x/errors"};
  ClientLoggingConfig b = a;
  EXPECT_EQ(a, b);
  b.SendErrorURI = "https://y/errors";
  EXPECT_NE(a, b);
  b = a;
  b.LogLevel = LogLevel::Debug;
  EXPECT_NE(a, b);
}

TEST(ServerUrisTest, RelayChoice) {
  struct Case {
    const char* json;
    std::vector<std::string> relays;
  } cases[] = {
      {R"({"RelayUrl":"r1:443","RelayUrls":[]})", {"r1:443"}},
      {R"({"RelayUrl":"r1:443","RelayUrls":null})", {"r1:443"}},
      {R"({"RelayUrl":"r1:443","RelayUrls":["r2:443","r3:443"]})", {"r2:443", "r3:443"}},
      {R"({"RelayUrl":"","RelayUrls":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ServerUris u;
    ASSERT_TRUE(json::Unmarshal(c.json, u).ok());
    EXPECT_EQ(RelayAddresses(u), c.relays);
  }
  EXPECT_EQ(encode(ServerUris{}), R"({"BrokerUrl":"","RelayUrl":"","RelayUrls":[],"LoggingUrl":""})");
}

TEST(SecretsTest, MaskedInLogFormOnly) {
  BasicClientConfig basic;
  basic.AuthSecret = "topsecret";
  ClientCertificate cert;
  cert.Key = "-----BEGIN PRIVATE KEY-----abc";
  for (const std::string& masked : {*json::Marshal(basic, {.maskSecrets = true}), *json::Marshal(cert, {.maskSecrets = true})}) {
    SCOPED_TRACE(masked);
    EXPECT_EQ(masked.find("topsecret"), std::string::npos);
    EXPECT_EQ(masked.find("PRIVATE"), std::string::npos);
  }
  EXPECT_NE(encode(basic).find("topsecret"), std::string::npos);
  EXPECT_EQ(encode(BasicClientConfig{}),
            R"({"TenantID":"00000000-0000-0000-0000-000000000000","AuthSecret":"","Enabled":false,"Port":0})");
}

TEST(ClientInfoJsonTest, WireFormWritten) {
  ClientInfo c;
  c.V4IPs = "192.168.1.10;10.0.0.5;";
  c.V6IPs = "";
  c.Hostname.Name = "-not-validated";
  c.PublicIP = "203.0.113.9";
  c.ConditionRelevantClientInfo.OS = "windows";
  c.ConditionRelevantClientInfo.PublicIP = "hidden";
  c.Port = 51820;
  c.Updated = true;
  c.LastUpdated = 12;
  std::string text = encode(c);
  EXPECT_EQ(text,
            R"({"v4_ips":["192.168.1.10","10.0.0.5"],"v6_ips":[],"country":"","os":"windows","platform":"",)"
            R"("platform_version":"","architecture":"","client_id":"00000000-0000-0000-0000-000000000000",)"
            R"("tenant_id":"00000000-0000-0000-0000-000000000000","host_info_id":"00000000-0000-0000-0000-000000000000",)"
            R"("host_id":"00000000-0000-0000-0000-000000000000","hostname":"-not-validated","pub_key":"",)"
            R"("public_ip":"203.0.113.9","port":51820,"nat_type":0,"virtualization":"","city":"","latitude":0.0,)"
            R"("longitude":0.0,"version":"","uptime":0,"serial_number":"","manufacturer":"","model":""})");
}

TEST(ClientInfoJsonTest, AddressTextsToLists) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  } cases[] = {
      {"", {}},
      {";", {}},
      {"1.2.3.4;", {"1.2.3.4"}},
      {"1.2.3.4;5.6.7.8;", {"1.2.3.4", "5.6.7.8"}},
      {"1.2.3.4;;5.6.7.8;;", {"1.2.3.4", "5.6.7.8"}},
      {";1.2.3.4", {"1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitAddressList(c.text), c.list);
  }
}

TEST(ClientInfoJsonTest, WireFormRead) {
  struct Case {
    const char* json;
    const char* v4;
    const char* v6;
    const char* hostname;
  } cases[] = {
      {R"({"v4_ips":[],"v6_ips":null})", ";", ";", ""},
      {R"({})", ";", ";", ""},
      {R"({"V4_IPS":["1.2.3.4","5.6.7.8"],"v6_ips":["2001:db8::1"],"HostName":"-lead"})", "1.2.3.4;5.6.7.8;",
       "2001:db8::1;", "-lead"},
      {R"({"hostname":"localhost"})", ";", ";", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientInfo info;
    ASSERT_TRUE(json::Unmarshal(c.json, info).ok());
    EXPECT_EQ(info.V4IPs, c.v4);
    EXPECT_EQ(info.V6IPs, c.v6);
    EXPECT_EQ(info.Hostname.Name, c.hostname);
  }
  // An empty list read stores ";" and is written again as an empty list.
  ClientInfo info;
  ASSERT_TRUE(json::Unmarshal(R"({"v4_ips":[]})", info).ok());
  EXPECT_TRUE(encode(info).starts_with(R"({"v4_ips":[],"v6_ips":[],")")) << encode(info);
  ClientInfo bad;
  EXPECT_FALSE(json::Unmarshal(R"({"v4_ips":"1.2.3.4;"})", bad).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"hostname":5})", bad).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"port":70000})", bad).ok());
}

TEST(ClientInfoJsonTest, DeepUnknownValuesOfAnAnswerFailToDecode) {
  for (const std::string& inner : {qn::testing::NestedArrays(qn::testing::kStackBreakingDepth),
                                   qn::testing::NestedObjects(qn::testing::kStackBreakingDepth)}) {
    ClientInfo info;
    Status st = json::Unmarshal(R"({"port":5,"extension":)" + inner + R"(,"v4_ips":["1.2.3.4"]})", info);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("nested deeper"), std::string::npos) << st.error().message();
  }
  ClientInfo info;
  ASSERT_TRUE(json::Unmarshal(R"({"port":5,"extension":)" + qn::testing::NestedArrays(32) + R"(,"v4_ips":["1.2.3.4"]})",
                              info)
                  .ok());
  EXPECT_EQ(info.Port, 5);
  EXPECT_EQ(info.V4IPs, "1.2.3.4;");
}

TEST(ClientInfoJsonTest, RoundTripKeepsEverySentField) {
  ClientInfo c;
  c.ClientID = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c.Hostname.Name = "pc-1";
  c.V4IPs = "10.0.0.1;";
  c.V6IPs = ";";
  c.Latitude = 52.5;
  c.Uptime = 99;
  c.ConditionRelevantClientInfo.Architecture = "amd64";
  c.ConditionRelevantClientInfo.WindowsClientInfo.WindowsSecurityProducts = {
      std::nullopt, conditions::WindowsSecurityProduct{.Type = "firewall", .State = 266240}};
  c.ConditionRelevantClientInfo.WindowsClientInfo.WindowsDomainInformation =
      conditions::WindowsDomainInformation{.Type = "workgroup", .Name = "WORKGROUP"};
  c.WindowsServerInfo = WindowsServerInfo{.DNS = {"running", "a,b", "51800-60000"}};
  c.SplitDnsState = SplitDnsState{.Status = 1, .ActualPolicies = ".corp,10.0.0.53"};
  ClientInfo back;
  ASSERT_TRUE(json::Unmarshal(encode(c), back).ok());
  EXPECT_EQ(back, c);
}

TEST(ClientInfoJsonTest, AbsentPostureAndStateRecordsCarryNoKeys) {
  ClientInfo c;
  std::string text = encode(c);
  for (const char* key : {"windows_server_info", "split_dns_state", "windows_security_products",
                          "windows_security_provider_health", "windows_domain_information"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text.find(key), std::string::npos);
  }
  c.ConditionRelevantClientInfo.WindowsClientInfo.WindowsSecurityProviderHealth.emplace();
  EXPECT_NE(encode(c).find(R"("architecture":"","windows_security_provider_health":{"firewall")"), std::string::npos);
}

TEST(DNSNameTest, Validation) {
  struct Case {
    const char* name;
    const char* error;  // "" when valid
  } cases[] = {
      {"pc-1", ""},
      {"a", ""},
      {"host.example.com", ""},
      {"LOCALHOST", ""},
      {"Localhost.localdomain", ""},
      {"9host", ""},
      {"", "not a valid dns name: ''"},
      {"-lead", "not a valid dns name: '-lead'"},
      {"trail-", "not a valid dns name: 'trail-'"},
      {"dot.", "not a valid dns name: 'dot.'"},
      {"a..b", "not a valid dns name: 'a..b'"},
      {"under_score", "not a valid dns name: 'under_score'"},
      {"localhost", "reserved host name: 'localhost'"},
      {"ip6-allhosts", "reserved host name: 'ip6-allhosts'"},
      {"localhost6.localdomain6", "reserved host name: 'localhost6.localdomain6'"},
      {"broadcasthost", "reserved host name: 'broadcasthost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateDNSName(c.name);
    if (!*c.error) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(st.error().httpStatus(), 400);
    }
    // Read on its own, a name goes through the same check.
    DNSName n;
    Status read = json::Unmarshal(json::Dump(json::Value(c.name), "", false), n);
    EXPECT_EQ(read.ok(), !*c.error);
    if (!read.ok()) {
      EXPECT_NE(read.error().message().find(c.error), std::string::npos);
    } else {
      EXPECT_EQ(n.Name, c.name);
    }
  }
  DNSName n{.Name = "pc", .Order = 3};
  EXPECT_EQ(encode(n), R"("pc")");
}

TEST(ProviderHealthTest, HashCoversTheReportedFactsOnly) {
  conditions::WindowsSecurityProviderHealth base{.Firewall = "good", .AutoUpdate = "good", .AntiVirus = "good",
                                                 .AntiSpyware = "poor", .InternetSettings = "good", .Uac = "good",
                                                 .SecurityCenterService = "good"};
  auto h = base.Hash();
  struct Case {
    const char* label;
    void (*change)(conditions::WindowsSecurityProviderHealth&);
    bool sameHash;
  } cases[] = {
      {"auto_update", [](auto& x) { x.AutoUpdate = "poor"; }, true},
      {"last_duration", [](auto& x) { x.LastDuration = std::chrono::seconds(3); }, true},
      {"internet_settings", [](auto& x) { x.InternetSettings = "snooze"; }, true},
      {"identifiers", [](auto& x) { x.ClientID = Uuid::New(); }, true},
      {"firewall", [](auto& x) { x.Firewall = "poor"; }, false},
      {"anti_virus", [](auto& x) { x.AntiVirus = "snooze"; }, false},
      {"anti_spyware", [](auto& x) { x.AntiSpyware = "good"; }, false},
      {"uac", [](auto& x) { x.Uac = "poor"; }, false},
      {"security_center_service", [](auto& x) { x.SecurityCenterService = "poor"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(changed.Hash() == h, c.sameHash);
    EXPECT_NE(changed, base);  // equality looks at every field
  }
  // SHA-256 of "goodpoorgoodgoodgood" (anti-virus, anti-spyware, firewall, uac, service).
  EXPECT_EQ(HexEncode(h.data(), h.size()), "52bf1e7016fa6cd3d05e0e34d7b08a258c8e77f326da0c952fb25ca9f5f33514");
}

TEST(AddressTest, TranslateAddress) {
  struct Case {
    const char* cidr;
    const char* json;
  } cases[] = {
      {"192.168.1.10/24", R"({"IP":"192.168.1.10","Network":{"IP":"192.168.1.0","Mask":"////AA=="}})"},
      {"10.1.2.3/32", R"({"IP":"10.1.2.3","Network":{"IP":"10.1.2.3","Mask":"/////w=="}})"},
      {"2001:db8::5/64", R"({"IP":"2001:db8::5","Network":{"IP":"2001:db8::","Mask":"//////////8AAAAAAAAAAA=="}})"},
      {"fe80::1%eth0/64", R"({"IP":"","Network":null})"},
      {"192.168.1.10", R"({"IP":"","Network":null})"},
      {"garbage/8", R"({"IP":"","Network":null})"},
      {"", R"({"IP":"","Network":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    EXPECT_EQ(encode(TranslateAddress(c.cidr)), c.json);
  }
}

TEST(InterfaceJsonTest, KeysOrderAndNulls) {
  Interface lo{.Index = 1, .MTU = 65536, .Name = "lo", .Flags = kFlagUp | kFlagLoopback | kFlagRunning};
  EXPECT_EQ(encode(lo), R"({"Index":1,"MTU":65536,"Name":"lo","HardwareAddr":null,"Flags":37,"Addresses":null})");
  Interface eth{.Index = 2, .MTU = 1500, .Name = "eth0", .HardwareAddr = Bytes{0, 0x1b, 0x44, 0x11, 0x3a, 0xb7},
                .Flags = kFlagUp | kFlagBroadcast | kFlagMulticast,
                .Addresses = std::vector<Address>{TranslateAddress("10.0.0.2/8")}};
  ClassificationRequest req{51820, {eth}};
  EXPECT_EQ(encode(req),
            R"({"Port":51820,"Interfaces":[{"Index":2,"MTU":1500,"Name":"eth0","HardwareAddr":"ABtEETq3","Flags":19,)"
            R"("Addresses":[{"IP":"10.0.0.2","Network":{"IP":"10.0.0.0","Mask":"/wAAAA=="}}]}]})");
  ClassificationRequest back;
  ASSERT_TRUE(json::Unmarshal(encode(req), back).ok());
  EXPECT_EQ(back, req);
}

TEST(SmallRecordsJsonTest, Forms) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {encode(relay::Request{}), "{}"},
      {encode(relay::Request{{relay::kCapabilityUdpRelay}}), R"({"capabilities":["udp-relay"]})"},
      {encode(adfs::ADGroup{"Admins", "S-1-5-32-544", "d", {"a", "b"}}),
       R"({"Name":"Admins","SID":"S-1-5-32-544","Description":"d","Members":["a","b"]})"},
      {encode(ClientBrokerStatus{.ClientID = Uuid::New(), .BrokerURL = "b:443", .State = "success"}),
       R"({"broker_url":"b:443","state":"success","error_message":"","certificate_issuer":""})"},
      {encode(SplitDnsState{.Status = 1, .ActualPolicies = "p"}),
       R"({"client_id":"00000000-0000-0000-0000-000000000000","tenant_id":"00000000-0000-0000-0000-000000000000",)"
       R"("status":1,"policies":"p"})"},
      {encode(conditions::WindowsDomainInformation{.ClientID = Uuid::New(), .Type = "domain", .Name = "CORP", .Sid = "S"}),
       R"({"type":"domain","name":"CORP","sid":"S"})"},
      {encode(conditions::WindowsSecurityProviderHealth{.Firewall = "good", .LastDuration = std::chrono::milliseconds(2)}),
       R"({"firewall":"good","auto_update":"","anti_virus":"","anti_spyware":"","internet_settings":"","uac":"",)"
       R"("security_center_service":"","last_duration":2000000})"},
      {encode(ErrorResponse{}), R"({"id":"00000000-0000-0000-0000-000000000000","message":""})"},
      {encode(ServerControlConfig{}), R"({"exclude_port_ranges":false,"configure_scope":false,"zones":""})"},
      {encode(HostConfig{}), R"({"DNSNames":[],"IpAddress":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(UpdateHistoryTest, DateReadFromRfc1123Text) {
  struct Case {
    const char* date;
    const char* rfc3339;
  } cases[] = {
      {"Tue, 10 Sep 2024 14:05:09 UTC", "2024-09-10T14:05:09Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    conditions::WindowsUpdateHistory h;
    ASSERT_TRUE(json::Unmarshal(std::string(R"({"Date":")") + c.date + R"(","Title":"KB1"})", h).ok());
    EXPECT_EQ(h.Date.Value.Rfc3339(), c.rfc3339);
    EXPECT_EQ(h.Title, "KB1");
  }
}

}  // namespace
}  // namespace qn::models
