/*
 * Runs the lookup end to end against a local HTTPS test server built on a shared test PKI. The
 * tests cover each answer status and body, trust through the settings CA or the machine store,
 * query encoding, retries against a server that is down or untrusted, per-try deadlines on a
 * manual clock, and CheckEnvironment on its own. Most lookups run on untimed(), a scope on a clock
 * that never moves, so a retry comes from an error and never from a time-out. A LineLogger records
 * every message so the tests can count the retry lines.
 */
#include "internal/client/qnsa/qnsa.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client/options/options.h"
#include "tests/support/machine_trust.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"

namespace qn::qnsa {
namespace {

using namespace std::chrono_literals;
using qn::testing::ServerMode;
using qn::testing::TestPki;
using qn::testing::TestRequest;
using qn::testing::TestResponse;
using qn::testing::TestServer;

// Keeps every text message and every response view under one mutex, so lines can be read while a
// lookup runs on another thread, as in TryNEndsAfterNSecondsOfSilence.
class LineLogger : public interfaces::ClientLogger {
 public:
  // Both levels report enabled, so no message is dropped before it reaches add.
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { add(m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { add(m); }
  // Response views are kept apart from the lines; the non-200 path of a lookup logs exactly one of
  // them.
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView& r) override {
    std::lock_guard lock(mu_);
    responses_.push_back(r);
  }
  void ErrorMessage(std::source_location, std::string_view m) override { add(m); }
  void InfoMessage(std::source_location, std::string_view m) override { add(m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { add(m); }

  // Returns a copy, so Count iterates without holding the lock.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with prefix.
  int Count(std::string_view prefix) const {
    int n = 0;
    // A prefix is matched because every logged line ends in an error text or a try number.
    for (const auto& l : Lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<interfaces::ResponseView> Responses() const {
    std::lock_guard lock(mu_);
    return responses_;
  }

 private:
  void add(std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<interfaces::ResponseView> responses_;
};

class QnsaTest : public ::testing::Test {
 protected:
  static const TestPki& pki() { return qn::testing::SharedTestPki(); }

  // baseURI gets the "/" that Settings requires, and the test CA is trusted through rootCaPem
  // rather than the machine store.
  static Settings settingsFor(const std::string& baseUrl) {
    Settings s;
    s.baseURI = baseUrl + "/";
    s.supportContact = "help@test.example";
    s.tls.rootCaPem = pki().caCertPem;
    return s;
  }
  // Every answer is labelled JSON; the body alone decides whether decoding succeeds.
  static TestResponse json(int status, std::string body) {
    return TestResponse{status, {{"content-type", "application/json"}}, std::move(body)};
  }

  // The tries' deadlines are on this clock, which stays put: a lookup that a busy machine
  // slows down is not taken for one that timed out (TryNEndsAfterNSecondsOfSilence moves it).
  Scope untimed() { return Scope::Root(stillClock_); }

  std::shared_ptr<LineLogger> logger_ = std::make_shared<LineLogger>();
  // Never advanced, so no try's deadline ever fires on it.
  ManualClock stillClock_;
};


// Matches the constructor's text with the supportContact set by settingsFor.
constexpr const char* kUnexpected = "An unexpected error occurred, please contact help@test.example!";
constexpr const char* kUnknown = "Unknown E-mail, please check your E-Mail address!";

TEST_F(QnsaTest, AnswerDecidesAddressOrError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> api;  // nullopt: the error below
    const char* error;
    // The number of requests the server should see: 1 when the first answer ends the loop
    // (success, or any non-200 status), 3 when every answer is unexpected.
    int tries;
  } cases[] = {
      {"with scheme", 200, R"({"Environment":"https://tenant.test.example"})", "https://tenant.test.example/v1.0", "", 1},
      {"without scheme", 200, R"({"Environment":"tenant.test.example"})", "https://tenant.test.example/v1.0", "", 1},
      {"trailing slashes", 200, R"({"Environment":"https://tenant.test.example:8443//"})",
       "https://tenant.test.example:8443/v1.0", "", 1},
      {"key in other case, unknown keys", 200, R"({"environment":"eu.test.example/","Region":"eu"})",
       "https://eu.test.example/v1.0", "", 1},
      {"plain http", 200, R"({"Environment":"http://tenant.test.example"})", std::nullopt, kUnexpected, 3},
      {"user part", 200, R"({"Environment":"https://login@evil.example"})", std::nullopt, kUnexpected, 3},
      {"user part without scheme", 200, R"({"Environment":"tenant.test.example@evil.example"})", std::nullopt,
       kUnexpected, 3},
      {"no host", 200, R"({"Environment":""})", std::nullopt, kUnexpected, 3},
      {"query", 200, R"({"Environment":"https://tenant.test.example/?next=x"})", std::nullopt, kUnexpected, 3},
      {"space", 200, R"({"Environment":"https://tenant.test.example/a b"})", std::nullopt, kUnexpected, 3},
      {"numeric host that is another address", 200, R"({"Environment":"2130706433"})", std::nullopt, kUnexpected,
       3},
      {"not JSON", 200, "<html>", std::nullopt, kUnexpected, 3},
      {"wrong kind", 200, R"({"Environment":5})", std::nullopt, kUnexpected, 3},
      {"unknown address", 404, "no such user", std::nullopt, kUnknown, 1},
      {"server failure", 500, "{}", std::nullopt, kUnknown, 1},
  };
  // Each case gets a fresh server and logger, so request and line counts belong to that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki());
    server.Handle("GET", "/environment/api", [&](const TestRequest&) { return json(c.status, c.body); });
    auto logger = std::make_shared<LineLogger>();
    auto api = GetApiWithTimeout(untimed(), logger, "user@test.example", "", settingsFor(server.BaseUrl()));
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.tries));
    if (c.api) {
      ASSERT_TRUE(api.ok()) << api.error().Text();
      EXPECT_EQ(*api, *c.api);
      continue;
    }
    ASSERT_FALSE(api.ok()) << *api;
    EXPECT_EQ(api.error().Text(), c.error);
    // One-try failures are the non-200 answers: one "did not recognize" line, and one response
    // view whose status is the server's.
    if (c.tries == 1) {
      EXPECT_EQ(logger->Count("QNSA did not recognize email: "), 1);
      ASSERT_EQ(logger->Responses().size(), 1u);
      EXPECT_EQ(logger->Responses()[0].status, c.status);
    } else {
      // Unexpected answers log one line per try; the second count pins that the third try
      // happened.
      EXPECT_EQ(logger->Count(std::string("Unexpected error: ") + kUnexpected + " on "), 3);
      EXPECT_EQ(logger->Count(std::string("Unexpected error: ") + kUnexpected + " on 3. try"), 1);
    }
  }
}

// The default TLSConfig trusts only the machine store; QN_PLATFORM_ROOT points at a removed
// directory, so the first lookup fails the handshake.
TEST_F(QnsaTest, TrustsAServerWhoseCaIsOnlyInTheMachineStore) {
  namespace fs = std::filesystem;
  // On Linux an empty stand-in machine; on Windows the machine's "ROOT" store.
  fs::path machine = fs::temp_directory_path() / ("qn-qnsa-roots-" + std::to_string(qn::testing::ProcessId()));
  fs::remove_all(machine);
  qn::testing::SetEnv("QN_PLATFORM_ROOT", machine.string());
  TestServer server(pki());
  server.Handle("GET", "/environment/api",
                [&](const TestRequest&) { return json(200, R"({"Environment":"tenant.test.example"})"); });
  Settings settings = settingsFor(server.BaseUrl());
  settings.tls = certificate::TLSConfig();  // what the service uses

  // Three handshake failures read as unreachable, and the handler is never reached.
  auto untrusted = GetApiWithTimeout(Scope(), logger_, "user@test.example", "", settings);
  ASSERT_FALSE(untrusted.ok()) << *untrusted;
  EXPECT_EQ(untrusted.error().Text(),
            settings.baseURI + " is unreachable, please check your network settings and try again!");
  EXPECT_TRUE(server.Requests().empty());

  std::optional<qn::testing::MachineTrustedRoot> root(std::in_place, pki().caCertPem);
  auto api = GetApiWithTimeout(Scope(), logger_, "user@test.example", "", settings);
  // The root and the variable are removed before the asserts, since a failing ASSERT returns early
  // and would leave them in place.
  root.reset();
  qn::testing::UnsetEnv("QN_PLATFORM_ROOT");
  fs::remove_all(machine);
  ASSERT_TRUE(api.ok()) << api.error().Text();
  EXPECT_EQ(*api, "https://tenant.test.example/v1.0");
}

// '+', '&' and '=' in the address must arrive escaped, or the server would read them as a space or
// as separators; a space is sent as '+'.
TEST_F(QnsaTest, QueryCarriesTheEncodedAddress) {
  struct Case {
    const char* email;
    const char* domain;
    const char* query;
  } cases[] = {
      {"first.last@test.example", "", "email=first.last%40test.example"},
      {"a+b&c=d@test.example", "", "email=a%2Bb%26c%3Dd%40test.example"},
      {"user name@test.example", "", "email=user+name%40test.example"},
      {"user@test.example", "corp.example", "email=no-reply%40corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    TestServer server(pki());
    server.Handle("GET", "/environment/api",
                  [&](const TestRequest&) { return json(200, R"({"Environment":"tenant.test.example"})"); });
    auto api = GetApiWithTimeout(untimed(), logger_, c.email, c.domain, settingsFor(server.BaseUrl()));
    ASSERT_TRUE(api.ok()) << api.error().Text();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].query, c.query);
    // Each lookup is expected to reach the test server over HTTP/2.
    EXPECT_EQ(server.Requests()[0].protocol, "HTTP/2");
  }
}

TEST_F(QnsaTest, ServiceThatIsDownIsTriedThreeTimes) {
  std::string base;
  {
    // The server goes away at the end of this block, so its port refuses the connection while base
    // keeps its URL.
    TestServer gone(pki());
    base = gone.BaseUrl();
  }
  auto api = GetApiWithTimeout(untimed(), logger_, "user@test.example", "", settingsFor(base));
  ASSERT_FALSE(api.ok());
  // The message starts with settings.baseURI, which is base plus "/".
  const std::string unreachable = base + "/ is unreachable, please check your network settings and try again!";
  EXPECT_EQ(api.error().Text(), unreachable);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(logger_->Count(fmt::format("QNSA did not respond: {} on {}. try.", unreachable, n)), 1) << n;
  }
}

TEST_F(QnsaTest, ServerTrustedByNoRootIsUnreachable) {
  // wrongCa serves a certificate that the settings CA does not vouch for, so each of the three
  // tries fails the handshake and is logged as unreachable.
  TestServer server(pki(), {.wrongCa = true});
  server.Handle("GET", "/environment/api",
                [&](const TestRequest&) { return json(200, R"({"Environment":"tenant.test.example"})"); });
  auto api = GetApiWithTimeout(untimed(), logger_, "user@test.example", "", settingsFor(server.BaseUrl()));
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(logger_->Count("QNSA did not respond: "), 3);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(QnsaTest, TryNEndsAfterNSecondsOfSilence) {
  // kNoTls accepts connections but never completes the handshake, so each try lasts until its
  // deadline.
  TestServer server(pki(), {.mode = ServerMode::kNoTls});
  ManualClock clock;
  Scope root = Scope::Root(clock);
  std::optional<Result<std::string>> api;
  // The baseline count, taken before the lookup thread can create its first deadline timer.
  std::size_t timers = clock.TimersCreated();
  std::jthread lookup([&] {
    api = GetApiWithTimeout(root, logger_, "user@test.example", "", settingsFor(server.BaseUrl()));
  });
  for (int n = 1; n <= 3; ++n) {
    // Each try makes one deadline timer, and is connected before time moves.
    ASSERT_TRUE(clock.WaitForTimersCreated(timers + n)) << n;
    ASSERT_TRUE(server.WaitForConnections(n)) << n;
    // Advancing only after try n's timer exists and its connection is up means the n seconds fire
    // exactly that try's deadline and never land before it starts waiting.
    clock.Advance(std::chrono::seconds(n));
  }
  lookup.join();
  ASSERT_TRUE(api.has_value());
  ASSERT_FALSE(api->ok());
  // All three tries ended by time-out count as unreachable.
  EXPECT_EQ(logger_->Count("QNSA did not respond: "), 3);
}

// The lookup is plugged into an OptionsStore; a refused answer must leave the previous selection
// in place.
TEST_F(QnsaTest, SelectByEmailTakesTheLookedUpAddressOnlyWhenItIsSound) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qn-qnsa-" + std::to_string(qn::testing::ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string environment = "tenant.test.example/";
  TestServer server(pki());
  server.Handle("GET", "/environment/api", [&](const TestRequest&) {
    return json(200, R"({"Environment":")" + environment + R"("})");
  });
  Settings settings = settingsFor(server.BaseUrl());
  auto [store, opened] = options::OptionsStore::NewStore(
      dir.string() + "/", [&](const std::string& email, const std::string& domain) {
        return GetApiWithTimeout(untimed(), logger_, email, domain, settings);
      });
  ASSERT_TRUE(store);

  ASSERT_TRUE(store->SelectByEmail("user@test.example", "").ok());
  EXPECT_EQ(store->GetApi(), "https://tenant.test.example/v1.0");
  EXPECT_EQ(store->GetEmail(), "user@test.example");

  // The handler captures environment by reference, so the next answer carries a user part.
  environment = "https://x@evil.example";
  auto refused = store->SelectByEmail("other@test.example", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), kUnexpected);
  // The refused selection changed neither the stored API address nor the stored e-mail.
  EXPECT_EQ(store->GetApi(), "https://tenant.test.example/v1.0");
  EXPECT_EQ(store->GetEmail(), "user@test.example");
  fs::remove_all(dir);
}

TEST_F(QnsaTest, CheckEnvironmentTable) {
  struct Case {
    const char* in;
    const char* out;  // empty: refused
  } cases[] = {
      {"https://a.example", "https://a.example"},
      {"a.example/", "https://a.example"},
      {"https://a.example/base/", "https://a.example/base"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"ftp://a.example", ""},
      {"https://a.example#frag", ""},
      {"https://u:p@a.example", ""},
      {"https://a.example\r\nX: y", ""},
      {"/", ""},
      {"https://a.example:/x", ""},
      {"https://a.example:99999999", ""},
      {"HTTPS://a.example", ""},
      {"https://u@a.example", ""},
      {"https://[::1", ""},
      {"https://10.1.2.3:8443", "https://10.1.2.3:8443"},
      {"https://a-1.example.:443", "https://a-1.example.:443"},
      {"https://1.example", "https://1.example"},
      // Numeric host forms that resolvers read as other addresses than they show.
      {"443", ""},
      {"https://2130706433", ""},
      {"https://0x7f000001", ""},
      {"https://0177.0.0.1", ""},
      {"https://127.1", ""},
      {"https://a.0x7f", ""},
      {"https://10.1.2.3.4", ""},
      {"https://[::1%25eth0]", ""},
      {"https://[1.2.3.4]", ""},
      {"https://-a.example", ""},
      {"https://a..example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Called directly, without a server: "a.example/" gains the scheme and loses the slash, ":/x"
    // fails on its empty port, and "443" becomes a numeric host that is not an IPv4 address.
    auto r = CheckEnvironment(c.in);
    if (*c.out == '\0') {
      EXPECT_FALSE(r.ok()) << *r;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace qn::qnsa
