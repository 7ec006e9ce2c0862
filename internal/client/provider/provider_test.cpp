/*
 * Exercises the service provider from the outside in three groups. LocalDnsTest builds a fresh
 * network namespace with two addresses on loopback, creates the provider with a FakeResolver, runs
 * each body inside that namespace and checks status, flags, answers and log lines from dig;
 * inNamespace always stops the services once the body returns. DnsServerTest and DnsMessageTest
 * drive the server, its zone multiplexer and the message codec directly, without the provider.
 * ServerControlTest points the PowerShell runner at a model program whose state is a JSON file
 * under a temporary root, so each RunServices call is judged by the resulting state and by the
 * commands logged since the previous check.
 */
#include "internal/client/provider/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/client/provider/dns_server.h"
#include "internal/models/config.h"
#include "internal/util/clientos/powershell.h"
#include "tests/support/recording_logger.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::RecordingLogger;

// The address dnsConfig gives the server by default; SetUp adds it to the namespace's loopback so
// the server can bind there.
constexpr const char* kTunnelAddress = "100.64.0.2";

// Nothing is overridden; an instance is passed wherever RunServices or RunBasicServices takes an
// access object.
class NoAccess : public client::ApiAccess {};

// Dereferences the parse result unchecked, so it is only for literals known to parse.
ip::Addr addr(const char* t) { return *ip::Addr::Parse(t); }

// What dig printed: the status, the header flags and the answer lines with single blanks.
struct Dig {
  // Stays -1 until parseDig copies the process exit code.
  int exitCode = -1;
  // The word after "status: ", such as NOERROR or REFUSED.
  std::string status;
  // Space-separated flag letters; the tests look for "tc" in it to see truncation.
  std::string flags;
  std::vector<std::string> answers;
  // Standard output followed by standard error, printed when an expectation fails.
  std::string raw;
};

// Reads dig's output line by line; the answer section starts after its header line and ends at the
// first empty line, so later sections are never taken for answers.
Dig parseDig(const qn::testing::Ran& ran) {
  Dig d;
  d.exitCode = ran.exitCode;
  d.raw = ran.out + ran.err;
  std::istringstream lines(ran.out);
  bool inAnswers = false;
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("status: "); at != std::string::npos) {
      // 8 skips "status: " and the length runs to the next comma: "opcode: QUERY, status: REFUSED,
      // id: 1" gives "REFUSED"; with no comma, npos makes substr take the rest of the line.
      d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    }
    // 10 is the length of ";; flags: " and the letters end at the next semicolon: ";; flags: qr rd
    // ra; QUERY: 1" gives "qr rd ra".
    if (line.starts_with(";; flags: ")) d.flags = line.substr(10, line.find(';', 10) - 10);
    if (line.starts_with(";; ANSWER SECTION:")) {
      inAnswers = true;
      continue;
    }
    if (inAnswers) {
      if (line.empty()) {
        inAnswers = false;
        continue;
      }
      std::istringstream words(line);
      std::string joined;
      for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
      d.answers.push_back(joined);
    }
  }
  return d;
}

// One try with a 20-second wait, so a lost reply fails the call instead of being retried; extra
// dig options go after the type.
Dig dig(const std::string& ns, const std::string& name, const std::string& type, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"dig", std::string("@") + kTunnelAddress, "+tries=1", "+time=20", name, type};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return parseDig(qn::testing::RunIn(ns, argv));
}

models::ClientConfig dnsConfig(std::vector<models::HostConfig> hosts, std::string address = kTunnelAddress) {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = std::move(address);
  c.DNSProvider = models::DNSProviderConfig{.Network = "10.20.0.0/24", .Hosts = std::move(hosts)};
  return c;
}

// A resolver with fixed answers; "block.example" waits until released or the scope ends.
struct FakeResolver {
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  // Lookups that entered the wait; cv is notified on each entry so a test can wait for a count.
  // Guarded by mu, like ended.
  int blocked = 0;
  // Lookups that left the wait; it stays 0 until released is set or a scope ends.
  int ended = 0;
  // Matches the fully qualified name with its trailing dot, as the server passes it; every name
  // not listed here fails as not found.
  Result<std::vector<ip::Addr>> Resolve(const Scope& scope, const std::string& name) {
    if (name == "two4one6.example.") return std::vector<ip::Addr>{addr("192.0.2.1"), addr("2001:db8::1"), addr("192.0.2.2")};
    if (name == "big.example.") {
      std::vector<ip::Addr> many;
      // Forty records are more than fit in a 512-byte UDP reply, which the truncation test relies
      // on.
      for (int i = 1; i <= 40; ++i) many.push_back(ip::Addr::V4(192, 0, 2, static_cast<std::uint8_t>(i)));
      return many;
    }
    // This text appears unchanged in the error line the first test expects.
    if (name == "broken.example.") return Error("lookup broken.example.: server misbehaving", ErrorKind::kNetwork);
    // A resolver that never answers: these wait until released or the scope ends.
    if (name == "block.example." || name.starts_with("hang")) {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      // Returns when released is set or the scope's stop token fires; either way the lookup
      // reports cancelled, so a released lookup also ends in failure.
      cv.wait(lock, scope.Token(), [&] { return released; });
      ++ended;
      return Error("lookup " + name + ": cancelled", ErrorKind::kCancelled);
    }
    return Error("lookup " + name + ": no such host", ErrorKind::kNotFound);
  }
};

class LocalDnsTest : public ::testing::Test {
 protected:
  // Skips rather than fails where no real device or no dig is available.
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (qn::testing::Run({"dig", "-v"}).exitCode != 0) GTEST_SKIP() << "needs dig (bind9-dnsutils)";
    ns_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qndns"));
    ASSERT_TRUE(ns_->Ok());
    ASSERT_EQ(qn::testing::RunIn(ns_->Name(), {"ip", "address", "add", "100.64.0.2/32", "dev", "lo"}).exitCode, 0);
    ASSERT_EQ(qn::testing::RunIn(ns_->Name(), {"ip", "address", "add", "100.64.0.9/32", "dev", "lo"}).exitCode, 0);
    // The PowerShell stub fails every command, so only the local DNS server is exercised; resolve
    // forwards to resolver_, which lets each test steer the lookups.
    provider_ = NewServiceProvider({.logger = &logger_,
                                    .powershell = [](const std::string&) -> Result<std::string> { return Error("none"); },
                                    .resolve = [this](const Scope& s, const std::string& n) { return resolver_.Resolve(s, n); }});
  }
  // Drops the provider before the namespace and the resolver it calls into are gone.
  void TearDown() override { provider_.reset(); }

  // Runs the body inside the namespace, where the provider binds its server.
  void inNamespace(const std::function<void()>& body) {
    // StopServices runs in the same namespace call after the body, so even an ASSERT that returns
    // early from the body leaves no server running.
    ASSERT_TRUE(qn::testing::RunInNetns(ns_->Name(), [&] {
      body();
      provider_->StopServices();
    }));
  }

  std::unique_ptr<qn::testing::NetNs> ns_;
  RecordingLogger logger_;
  FakeResolver resolver_;
  NoAccess access_;
  std::shared_ptr<client::ServiceProvider> provider_;
};

TEST_F(LocalDnsTest, AnswersConfiguredHostsAndResolvesTheRestIPv4Only) {
  inNamespace([&] {
    // The second host's address does not parse: it is logged and the host is left out of the
    // table, so its names get no table answer.
    provider_->RunServices(dnsConfig({{{"Printer", "files.corp.example"}, "10.8.0.5"},
                                      {{"noaddress", "noaddress.corp.example"}, "10.8.0.x"}}),
                           access_);
    // Expected status and answer lines per name and type. Matching ignores case and the answer
    // echoes the asked spelling; AAAA and unknown zone names yield no records; ANY yields only the
    // A record; two4one6.example gets its two IPv4 addresses without the IPv6 one; unknown.example
    // is asked twice to check that the repeated failure is logged only once.
    struct Case {
      const char* name;
      const char* type;
      const char* status;
      std::vector<std::string> answers;
    } cases[] = {
        {"printer.hosts.qn", "A", "NOERROR", {"printer.hosts.qn. 0 IN A 10.8.0.5"}},
        {"PRINTER.Hosts.QN", "A", "NOERROR", {"PRINTER.Hosts.QN. 0 IN A 10.8.0.5"}},
        {"files.corp.example", "A", "NOERROR", {"files.corp.example. 0 IN A 10.8.0.5"}},
        {"printer.hosts.qn", "AAAA", "NOERROR", {}},
        {"printer.hosts.qn", "ANY", "NOERROR", {"printer.hosts.qn. 0 IN A 10.8.0.5"}},
        {"other.hosts.qn", "A", "REFUSED", {}},
        {"noaddress.hosts.qn", "A", "REFUSED", {}},
        // Not found in the table, so the resolver decides.
        {"noaddress.corp.example", "A", "REFUSED", {}},
        {"two4one6.example", "A", "NOERROR", {"two4one6.example. 0 IN A 192.0.2.1", "two4one6.example. 0 IN A 192.0.2.2"}},
        {"two4one6.example", "AAAA", "NOERROR", {}},
        {"unknown.example", "A", "REFUSED", {}},
        {"unknown.example", "A", "REFUSED", {}},
        {"broken.example", "A", "REFUSED", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + c.type);
      // dig asks ANY over TCP unless told otherwise; this server speaks UDP.
      Dig d = dig(ns_->Name(), c.name, c.type, {"+notcp"});
      ASSERT_EQ(d.exitCode, 0) << d.raw;
      EXPECT_EQ(d.status, c.status) << d.raw;
      EXPECT_EQ(d.answers, c.answers) << d.raw;
      // Every reply here fits, so none may carry the tc flag.
      EXPECT_EQ(d.flags.find("tc"), std::string::npos) << d.raw;
    }
    EXPECT_TRUE(logger_.Has("error", "Host IP: 10.8.0.x could not be parsed"));
    EXPECT_TRUE(logger_.Has("error", "LookupIP failed: lookup broken.example.: server misbehaving"));
    // Each name that does not exist is told; the same failure again is only counted.
    EXPECT_EQ(logger_.Count("LookupIP failed: lookup unknown.example.: no such host"), 1u) << logger_.All();
    EXPECT_TRUE(logger_.Has("error", "LookupIP failed: lookup noaddress.corp.example.: no such host"));
    // The zone's own misses are no lookups.
    EXPECT_FALSE(logger_.Has("error", "hosts.qn")) << logger_.All();
  });
}

// Replies that arrive on a socket, by identifier.
std::map<std::uint16_t, DnsMessage> receiveReplies(int fd, std::size_t count) {
  // Keyed by header id, so a repeated id overwrites; it stops early on a 60-second poll timeout or
  // a failed recv, which is why callers compare the size.
  std::map<std::uint16_t, DnsMessage> got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    std::uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Replies that do not parse are skipped and not counted.
    if (auto m = ParseDnsMessage(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) got[m->header.id] = *m;
  }
  return got;
}

TEST_F(LocalDnsTest, WhileEveryLookupHangsHeldNamesAreAnsweredAndFurtherLookupsAreRefusedAtOnce) {
  // On a clock that stands still no lookup reaches its limit: they end only when released.
  ManualClock clock;
  provider_ = NewServiceProvider({.logger = &logger_,
                                  .powershell = [](const std::string&) -> Result<std::string> { return Error("none"); },
                                  .resolve = [this](const Scope& s, const std::string& n) { return resolver_.Resolve(s, n); },
                                  .clock = &clock});
  // The lane sizes come from default DnsServerOptions; taken is how many hanging lookups the
  // server holds. If slowWorkers were 2 and slowBacklog 3, ids 1 to 6 are sent, five are held and
  // one is refused.
  const DnsServerOptions lanes;
  const std::size_t taken = static_cast<std::size_t>(lanes.slowWorkers) + lanes.slowBacklog;  // running and queued
  inNamespace([&] {
    provider_->RunServices(dnsConfig({{{"printer", "files.corp.example"}, "10.8.0.5"}}), access_);
    // An ephemeral port inside the namespace, so replies to the raw queries come back to this
    // socket.
    int fd = qn::testing::UdpSocketIn(ns_->Name(), "127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, kTunnelAddress, &to.sin_addr);
    // Each query asks for hang<id>.example., so every one hangs in FakeResolver, and the id in the
    // name lets a reply be matched to its question.
    auto ask = [&](std::uint16_t id) {
      DnsMessage q;
      q.header.id = id;
      q.header.recursionDesired = true;
      q.questions.push_back({fmt::format("hang{}.example.", id), kTypeA, kClassIN});
      auto wire = PackDnsMessage(q);
      ASSERT_TRUE(wire.ok());
      ASSERT_EQ(::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(wire->size()));
    };
    // Every lookup task waits on the resolver and their queue is full: one query more than
    // they hold is refused, whichever of them it is.
    for (std::uint16_t id = 1; id <= taken + 1; ++id) ask(id);
    {
      // Waits until exactly slowWorkers lookups are inside the resolver; the other held ones sit
      // in the queue.
      std::unique_lock lock(resolver_.mu);
      ASSERT_TRUE(resolver_.cv.wait_for(lock, 60s, [&] { return resolver_.blocked == lanes.slowWorkers; }))
          << resolver_.blocked << " lookups started";
    }
    // Before any release only one reply can arrive, the refused query; which id it has is not
    // fixed.
    auto refusedAtOnce = receiveReplies(fd, 1);
    ASSERT_EQ(refusedAtOnce.size(), 1u);
    EXPECT_EQ(refusedAtOnce.begin()->second.header.rcode, kRcodeRefused);
    // The refusal keeps the question, and its name matches the id it was sent with.
    EXPECT_EQ(refusedAtOnce.begin()->second.questions.at(0).name,
              fmt::format("hang{}.example.", refusedAtOnce.begin()->first));
    // More of them: refused as well, with one line for all while the lookups hang.
    for (std::uint16_t id = taken + 2; id <= taken + 4; ++id) ask(id);
    // These come back at once even though nothing has been released.
    EXPECT_EQ(receiveReplies(fd, 3).size(), 3u);
    {
      std::lock_guard lock(resolver_.mu);
      // Checked under the resolver's mutex, which ++ended also holds.
      EXPECT_EQ(resolver_.ended, 0) << "refused before any lookup ended";
    }
    // Four refusals, one log line.
    EXPECT_EQ(logger_.Count("too many lookups in progress"), 1u) << logger_.All();

    // Names of the table, in their own zone and in the one that looks up the rest.
    for (const char* name : {"printer.hosts.qn", "files.corp.example"}) {
      SCOPED_TRACE(name);
      // Table names are answered while every lookup lane is taken, so they do not wait behind the
      // resolver.
      Dig d = dig(ns_->Name(), name, "A");
      EXPECT_EQ(d.status, "NOERROR") << d.raw;
      EXPECT_EQ(d.answers, (std::vector<std::string>{std::string(name) + ". 0 IN A 10.8.0.5"})) << d.raw;
    }

    // Released, the waiting lookups fail and are refused; the queued ones get their turn.
    {
      std::lock_guard lock(resolver_.mu);
      // Set under the mutex so no waiter misses the change between checking its predicate and
      // sleeping.
      resolver_.released = true;
    }
    resolver_.cv.notify_all();
    // The running lookups wake and fail; the queued ones then find released already true and fail
    // at once, so taken replies arrive, all REFUSED.
    auto rest = receiveReplies(fd, taken);
    EXPECT_EQ(rest.size(), taken);
    for (const auto& [id, m] : rest) EXPECT_EQ(m.header.rcode, kRcodeRefused) << id;
    // They failed alike: one line for all of them.
    EXPECT_EQ(logger_.Count(".example.: cancelled"), 1u) << logger_.All();
    ::close(fd);
  });
  provider_.reset();  // before the clock it holds
}

TEST_F(LocalDnsTest, AnswerTooLongFor512BytesIsTruncated) {
  inNamespace([&] {
    provider_->RunServices(dnsConfig({}), access_);
    // +ignore keeps the truncated UDP reply rather than retrying over TCP, so the tc flag and the
    // partial answers stay visible.
    Dig d = dig(ns_->Name(), "big.example", "A", {"+ignore"});
    ASSERT_EQ(d.exitCode, 0) << d.raw;
    EXPECT_NE(d.flags.find("tc"), std::string::npos) << d.raw;
    EXPECT_FALSE(d.answers.empty());
    // Some records fit in the reply, but fewer than the forty the resolver returned.
    EXPECT_LT(d.answers.size(), 40u);
  });
}

TEST_F(LocalDnsTest, MalformedQueriesLeaveTheServerServing) {
  inNamespace([&] {
    // A host with only one name, which is answered in the hosts.qn zone.
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.5"}}), access_);
    int fd = qn::testing::UdpSocketIn(ns_->Name(), "127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, kTunnelAddress, &to.sin_addr);
    struct Case {
      const char* what;
      std::vector<std::uint8_t> bytes;
      // For -1 the server must send nothing, and the loop moves on without waiting.
      int rcode;  // -1: no answer
    } cases[] = {
        {"a label past the end", {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x05, 'a'}, 1},
        {"a pointer loop", {0x12, 0x35, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1}, 1},
        {"an inverse query", {0x12, 0x36, 0x09, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, 4},
        {"no question", {0x12, 0x37, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, 5},
        {"a response", {0x12, 0x38, 0x81, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, -1},
        {"shorter than a header", {0x12, 0x39, 0x01}, -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(::sendto(fd, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(c.bytes.size()));
      // Waiting here would only time out, since nothing is expected for this case.
      if (c.rcode < 0) continue;
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      std::uint8_t reply[512];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      // 12 bytes is the DNS header, enough to read the id, flags and rcode.
      ASSERT_GE(n, 12);
      // The reply echoes the query id from the first two bytes.
      EXPECT_EQ(reply[0], c.bytes[0]);
      EXPECT_EQ(reply[1], c.bytes[1]);
      EXPECT_TRUE(reply[2] & 0x80) << "a response";
      // The rcode is the low four bits of the fourth byte; in standard DNS numbering 1 is format
      // error, 4 not implemented and 5 refused.
      EXPECT_EQ(reply[3] & 0x0F, c.rcode);
    }
    ::close(fd);
    // After every malformed datagram an ordinary query is still answered.
    Dig d = dig(ns_->Name(), "printer.hosts.qn", "A");
    EXPECT_EQ(d.answers, (std::vector<std::string>{"printer.hosts.qn. 0 IN A 10.8.0.5"})) << d.raw;
  });
}

TEST_F(LocalDnsTest, NewHostsWithoutRestartANewAddressWithOne) {
  inNamespace([&] {
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.5"}}), access_);
    // Same address, new host data: the table is replaced while the server keeps running, so no
    // stop is logged.
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.6"}}), access_);
    EXPECT_FALSE(logger_.Has("info", "Stop DNS Server"));
    EXPECT_EQ(dig(ns_->Name(), "printer.hosts.qn", "A").answers,
              (std::vector<std::string>{"printer.hosts.qn. 0 IN A 10.8.0.6"}));

    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.7"}}, "100.64.0.9"), access_);
    EXPECT_TRUE(logger_.Has("info", "Stop DNS Server"));
    // With no type given, dig asks for A.
    auto moved = parseDig(qn::testing::RunIn(ns_->Name(), {"dig", "@100.64.0.9", "+tries=1", "+time=20", "printer.hosts.qn"}));
    EXPECT_EQ(moved.answers, (std::vector<std::string>{"printer.hosts.qn. 0 IN A 10.8.0.7"})) << moved.raw;
    // Nothing listens on the old address any more.
    auto old = parseDig(qn::testing::RunIn(ns_->Name(), {"dig", "@100.64.0.2", "+tries=1", "+time=1", "printer.hosts.qn"}));
    // +time=1 ends the query quickly; dig exits nonzero when no reply comes.
    EXPECT_NE(old.exitCode, 0) << old.raw;
  });
}

TEST_F(LocalDnsTest, StopDuringAQueryEndsTheServerAndTheNextRunStartsAfresh) {
  inNamespace([&] {
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.5"}}), access_);
    // No answer comes for it: dig gives up after two seconds.
    auto query = std::async(std::launch::async, [&] {
      // Asks for block.example, which hangs in FakeResolver until its scope ends.
      return qn::testing::RunIn(ns_->Name(), {"dig", "@100.64.0.2", "+tries=1", "+time=2", "block.example"});
    });
    {
      std::unique_lock lock(resolver_.mu);
      // Stops only once the handler is known to be inside the resolver.
      ASSERT_TRUE(resolver_.cv.wait_for(lock, 60s, [&] { return resolver_.blocked == 1; }));
    }
    // The handler waits in the resolver: the stop ends its scope and waits for it.
    provider_->StopServices();
    // dig ends on its own two-second timeout.
    query.wait();
    // A run after the stop starts a new server, which answers with the new address.
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.8"}}), access_);
    EXPECT_EQ(dig(ns_->Name(), "printer.hosts.qn", "A").answers,
              (std::vector<std::string>{"printer.hosts.qn. 0 IN A 10.8.0.8"}));
  });
}

TEST_F(LocalDnsTest, AnAddressThatCannotBeBoundLeavesTheProviderStopped) {
  inNamespace([&] {
    provider_->RunServices(dnsConfig({}, "192.0.2.77"), access_);
    EXPECT_TRUE(logger_.Has("error", "ListenAndServe failed"));
    // The failed run left nothing half-started: the next run binds the default address and
    // answers.
    provider_->RunServices(dnsConfig({{{"printer"}, "10.8.0.5"}}), access_);
    EXPECT_EQ(dig(ns_->Name(), "printer.hosts.qn", "A").answers,
              (std::vector<std::string>{"printer.hosts.qn. 0 IN A 10.8.0.5"}));
  });
}

// The server and its zones alone, on a free port of the loopback address.
TEST(DnsServerTest, ZonesAreMatchedByLongestSuffixAndCanBeRemovedWhileServing) {
  if (qn::testing::Run({"dig", "-v"}).exitCode != 0) GTEST_SKIP() << "needs dig (bind9-dnsutils)";
  RecordingLogger logger;
  // One multiplexer shared with the server, so later Handle or HandleRemove calls apply while it
  // serves.
  auto mux = std::make_shared<DnsServeMux>();
  // Each handler answers with 10.0.0.<last>, so the answer shows which zone took the name.
  auto answerWith = [](std::uint8_t last) {
    return [last](const Scope&, const DnsMessage& q, const DnsLater&) -> std::optional<DnsMessage> {
      DnsMessage r = ReplyTo(q);
      r.answers.push_back(ARecord(q.questions[0].name, {10, 0, 0, last}));
      return r;
    };
  };
  mux->Handle(".", answerWith(1));
  // Registered in mixed case and without a trailing dot, yet it matches "example." names.
  mux->Handle("Example", answerWith(2));
  mux->Handle("lab.example.", answerWith(3));
  // Port 0 takes a free port, read back through Port().
  auto server = DnsServer::Listen(addr("127.0.0.1"), 0, mux, logger);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // Serves until Shutdown; the jthread joins when the test ends.
  std::jthread serving([&] { EXPECT_TRUE((*server)->Serve().ok()); });
  auto ask = [&](const std::string& name) {
    auto d = parseDig(qn::testing::Run({"dig", "@127.0.0.1", "-p", std::to_string((*server)->Port()), "+tries=1",
                                        "+time=20", name}));
    // The last word of the first answer, which is the address, or the raw output when there is
    // none.
    return d.answers.empty() ? d.raw : d.answers[0].substr(d.answers[0].rfind(' ') + 1);
  };
  // Longest suffix wins: lab.example beats Example, and "LAB.example" matches despite case.
  EXPECT_EQ(ask("a.b.lab.example"), "10.0.0.3");
  EXPECT_EQ(ask("LAB.example"), "10.0.0.3");
  // xlab.example is not under lab.example because suffixes match on label boundaries, so Example
  // takes it; example.org falls to the root.
  EXPECT_EQ(ask("xlab.example"), "10.0.0.2");
  EXPECT_EQ(ask("example.org"), "10.0.0.1");
  // Removal ignores case and the trailing dot; the name then falls back to Example.
  mux->HandleRemove("LAB.EXAMPLE");
  EXPECT_EQ(ask("a.b.lab.example"), "10.0.0.2");
  (*server)->Shutdown();
}

TEST(DnsMessageTest, RoundTripsNamesThatNeedEscapes) {
  DnsMessage m;
  m.header.id = 7;
  // An escaped dot inside a label, a decimal escape for a backslash and one for a zero byte.
  m.questions.push_back({"a\\.b.\\092x\\000.example.", kTypeA, kClassIN});
  auto wire = PackDnsMessage(m);
  ASSERT_TRUE(wire.ok());
  auto back = ParseDnsMessage(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->questions[0].name, "a\\.b.\\\\x\\000.example.");
  DnsMessage tooLong;
  // A 64-character label exceeds the 63-byte label limit, so packing fails.
  tooLong.questions.push_back({std::string(64, 'a') + ".example.", kTypeA, kClassIN});
  EXPECT_FALSE(PackDnsMessage(tooLong).ok());
}

TEST(DnsMessageTest, ATruncationFlagThatCameInStillWritesTheRecordsThatFit) {
  DnsMessage m;
  // Set by the caller, not by packing: the flag must survive and the record that fits must still
  // be written.
  m.header.truncated = true;
  m.questions.push_back({"a.example.", kTypeA, kClassIN});
  m.answers.push_back(ARecord("a.example.", {10, 0, 0, 1}));
  auto wire = PackDnsMessage(m);
  ASSERT_TRUE(wire.ok());
  auto back = ParseDnsMessage(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->header.truncated);
  EXPECT_EQ(back->answers.size(), 1u);
}

// ---- the DNS Server role, against the model behind the PowerShell stand-in ----

class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root per process, exported as QN_PLATFORM_ROOT, where the model keeps dns-server.json and
    // powershell.log.
    root_ = fs::temp_directory_path() / ("qn-dnsrole-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    // The role starts with both zones existing and nothing configured.
    model(R"({"zones": {"corp.example": {}, "lab.example": {}}})");
    runner_ = std::make_unique<clientos::PowerShellRunner>(clientos::PowerShellRunner::Config{.program = QN_POWERSHELL_MODEL});
    // No resolve or clock is given, so the provider uses its defaults; no local server runs
    // because roleConfig sets no address.
    provider_ = NewServiceProvider({.logger = &logger_, .powershell = [this](const std::string& c) { return runner_->Run(c); }});
  }
  void TearDown() override {
    provider_.reset();
    runner_.reset();
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  // Replaces the model's whole state.
  void model(const std::string& json) { std::ofstream(root_ / "dns-server.json") << json; }
  nlohmann::json state() { return nlohmann::json::parse(std::ifstream(root_ / "dns-server.json")); }
  // The commands run since the last call.
  std::vector<std::string> commands() {
    // Reads, then deletes the log, so the next call returns only the commands run since.
    std::vector<std::string> out;
    std::ifstream in(root_ / "powershell.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(root_ / "powershell.log");
    return out;
  }
  // True when any command starts with a verb that changes state; reading commands do not count.
  static bool changes(const std::vector<std::string>& cmds) {
    for (const auto& c : cmds) {
      if (c.starts_with("Add-") || c.starts_with("Set-") || c.starts_with("Remove-") || c.starts_with("Restart-")) {
        return true;
      }
    }
    return false;
  }

  models::ClientConfig roleConfig(std::vector<models::HostConfig> hosts, std::string zones = "corp.example,lab.example",
                                  std::string network = "10.20.0.0/24") {
    models::ClientConfig c;
    c.IpAddress = "";  // no local server here: only the role
    // Both port exclusion and zone scopes are on; zones are comma separated.
    c.ServerControl = models::ServerControlConfig{.ExcludePortRanges = true, .ConfigureScope = true, .Zones = zones};
    c.DNSProvider = models::DNSProviderConfig{.Network = std::move(network), .Hosts = std::move(hosts)};
    return c;
  }

  fs::path root_;
  RecordingLogger logger_;
  NoAccess access_;
  std::unique_ptr<clientos::PowerShellRunner> runner_;
  std::shared_ptr<client::ServiceProvider> provider_;
};

TEST_F(ServerControlTest, ConfiguresTheRoleOnceAndThenOnlyWhatDiffers) {
  auto config = roleConfig({{{"printer", "files"}, "10.8.0.5"}});
  provider_->RunServices(config, access_);
  auto s = state();
  // The first run adds the range and restarts the role once.
  EXPECT_EQ(s["excludedPortRanges"], nlohmann::json::array({"51800-60000"}));
  EXPECT_EQ(s["restarts"], 1);
  EXPECT_EQ(s["subnets"], nlohmann::json::parse(R"([{"Name":"QuenloftSubnet","IPV4Subnet":["10.20.0.0/24"]}])"));
  for (const char* zone : {"corp.example", "lab.example"}) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(s["zones"][zone]["scopes"]["QuenloftScope"],
              nlohmann::json::parse(R"([{"HostName":"files","IPAddressToString":"10.8.0.5"},
                                       {"HostName":"printer","IPAddressToString":"10.8.0.5"}])"));
    // Each zone's first policy routes the subnet's clients to the scope.
    EXPECT_EQ(s["zones"][zone]["policies"][0]["ClientSubnet"], "eq,QuenloftSubnet");
    EXPECT_EQ(s["zones"][zone]["policies"][0]["ZoneScope"], "QuenloftScope");
  }
  // Discards the first run's commands so the next check sees only its own.
  commands();

  // The same again: the range is there, so no restart; nothing else changes either.
  provider_->RunServices(config, access_);
  EXPECT_FALSE(changes(commands()));
  EXPECT_EQ(state()["restarts"], 1);

  // A changed address is removed and added; another network replaces the subnet's.
  provider_->RunServices(roleConfig({{{"printer"}, "10.8.0.6"}, {{"files"}, "10.8.0.5"}}, "corp.example", "10.30.0.0/24"),
                         access_);
  auto cmds = commands();
  // An existing subnet is replaced rather than removed and added again.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "Set-DnsServerClientSubnet -Name 'QuenloftSubnet' -Action REPLACE -IPv4Subnet '10.30.0.0/24'"),
            cmds.end());
  // The old record is removed by its old data before the new one is added.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "Remove-DnsServerResourceRecord -ZoneName 'corp.example' -ZoneScope 'QuenloftScope' -RRType 'A' "
                      "-Name 'printer' -RecordData '10.8.0.5' -Force"),
            cmds.end());
  EXPECT_EQ(state()["zones"]["corp.example"]["scopes"]["QuenloftScope"],
            nlohmann::json::parse(R"([{"HostName":"files","IPAddressToString":"10.8.0.5"},
                                     {"HostName":"printer","IPAddressToString":"10.8.0.6"}])"));
}

TEST_F(ServerControlTest, ValuesThatAreNotNamesOrAddressesNeverReachACommand) {
  // "it's" and "a;b" are not DNS names and "ok" is; the second host's address carries quotes;
  // o'brien.example is not a name and missing.example does not exist in the model.
  provider_->RunServices(roleConfig({{{"it's", "ok", "a;b"}, "10.8.0.5"}, {{"other"}, "10.8.0.5' -Force; '"}},
                                    "corp.example,o'brien.example,missing.example"),
                         access_);
  // No rejected value appears in any command, not even quote-doubled as "it''s".
  for (const auto& c : commands()) {
    EXPECT_EQ(c.find("brien"), std::string::npos) << c;
    EXPECT_EQ(c.find("it''s"), std::string::npos) << c;
    EXPECT_EQ(c.find("-Force;"), std::string::npos) << c;
  }
  EXPECT_TRUE(logger_.Has("error", "zone o'brien.example is not a DNS name"));
  EXPECT_TRUE(logger_.Has("error", "host name it's is not a DNS name"));
  // The missing zone's error comes from the model, and the other zones are still configured.
  EXPECT_TRUE(logger_.Has("error", "ZONE_DOES_NOT_EXIST")) << "the missing zone fails alone";
  // Only the valid host name reached the scope.
  EXPECT_EQ(state()["zones"]["corp.example"]["scopes"]["QuenloftScope"],
            nlohmann::json::parse(R"([{"HostName":"ok","IPAddressToString":"10.8.0.5"}])"));

  logger_.Clear();
  // A network carrying a command is rejected before any command is built from it.
  provider_->RunServices(roleConfig({}, "corp.example", "10.20.0.0/24' ; Restart-Computer; '"), access_);
  EXPECT_TRUE(logger_.Has("error", "is not an IPv4 network"));
  for (const auto& c : commands()) EXPECT_EQ(c.find("Restart-Computer"), std::string::npos) << c;
}

TEST_F(ServerControlTest, BasicConfigurationExcludesThePortsAndAMissingRoleIsOnlyLogged) {
  models::BasicClientConfig basic;
  basic.ExcludePortRanges = true;
  // Basic configuration only excludes the port range; the first run restarts the role.
  provider_->RunBasicServices(basic, access_);
  EXPECT_EQ(state()["restarts"], 1);
  // The range now exists, so no second restart.
  provider_->RunBasicServices(basic, access_);
  EXPECT_EQ(state()["restarts"], 1);

  // The model now reports the role as not installed.
  model(R"({"installed": false})");
  provider_->RunBasicServices(basic, access_);
  EXPECT_TRUE(logger_.Has("error", "DNS Server role is not installed"));
  // The fresh state has no restarts key, so value() falls back to 0, proving nothing was
  // restarted.
  EXPECT_EQ(state().value("restarts", 0), 0);
}

}  // namespace
}  // namespace qn::provider
