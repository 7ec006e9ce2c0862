// DNS messages as the local DNS server receives them from anyone on the tunnel. Whatever
// parses is written again and reads back the same; an answer never outgrows 512 bytes; the
// zone lookup takes any name.
#include "fuzz/fuzz_check.h"
#include "internal/client/provider/dns_message.h"
#include "internal/client/provider/dns_server.h"
#include "internal/ip/dns_name.h"

namespace {

// Records must match in order and in all five fields, so a round trip that reorders records counts
// as a change.
bool sameRecords(const std::vector<qn::provider::DnsRecord>& a, const std::vector<qn::provider::DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].klass != b[i].klass || a[i].ttl != b[i].ttl ||
        a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::provider;
  auto m = ParseDnsMessage({data, size});
  if (!m) return 0;

  // The round trip uses a limit of 65535 bytes, so a parsed message of any size can be written
  // whole and compared record by record.
  auto wire = PackDnsMessage(*m, 65535);
  QN_FUZZ_CHECK(wire.ok(), "a parsed message cannot be written");
  auto again = ParseDnsMessage(*wire);
  QN_FUZZ_CHECK(again.ok(), "a written message does not parse");
  QN_FUZZ_CHECK(again->questions.size() == m->questions.size(), "questions lost");
  for (std::size_t i = 0; i < m->questions.size(); ++i) {
    QN_FUZZ_CHECK(again->questions[i].name == m->questions[i].name, "a name changed when written");
    QN_FUZZ_CHECK(again->questions[i].type == m->questions[i].type, "a type changed when written");
  }
  QN_FUZZ_CHECK(sameRecords(again->answers, m->answers) && sameRecords(again->authority, m->authority) &&
                    sameRecords(again->additional, m->additional),
                "records changed when written");

  // The reply is built from the query before it is filled with answers, so even a query without
  // questions must still give an answer that packs.
  DnsMessage reply = ReplyTo(*m);
  if (!m->questions.empty()) {
    const std::string& name = m->questions[0].name;
    (void)qn::ip::IsDnsName(name);
    // Only the match is checked, so the zones need no handlers; the root zone "." must catch any
    // name, even one that fails the name check above.
    DnsServeMux mux;
    mux.Handle(".", nullptr);
    mux.Handle("hosts.qn", nullptr);
    QN_FUZZ_CHECK(mux.Match(name).has_value(), "the root zone does not catch a name");
    // With a two-byte name pointer, each A record takes 16 bytes on the wire, so 64 of them need
    // 1024 bytes, which is twice the 512-byte limit.
    for (int i = 0; i < 64; ++i) reply.answers.push_back(ARecord(name, {10, 0, 0, static_cast<std::uint8_t>(i)}));
  }
  // This call has no limit argument, and it must still bring the oversized reply under
  // kMaxUdpAnswer.
  auto answer = PackDnsMessage(reply);
  QN_FUZZ_CHECK(answer.ok(), "an answer to a parsed query cannot be written");
  QN_FUZZ_CHECK(answer->size() <= kMaxUdpAnswer, "an answer over 512 bytes");
  return 0;
}
