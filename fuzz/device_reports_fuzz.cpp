// What the device reporting reads from the host and the network: the Security Center's
// products as PowerShell writes them, directory groups, ICMP messages on the raw socket, and
// the lists of the directory membership script, which must reach PowerShell without any of
// their text.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/client/api/adfs/adfs.h"
#include "internal/client/info/posture/posture.h"
#include "internal/client/ping/ping.h"
#include "internal/client/util/quite_logger.h"

namespace {

using namespace qn;

// The script with its base64 literal cut out.
std::string withoutLists(const std::string& script) {
  // The literal is found by its opening call text, so a script whose lists were written any other
  // way stops the run here.
  auto start = script.find("FromBase64String('");
  QN_FUZZ_CHECK(start != std::string::npos, "the membership script carries no lists");
  // The marker "FromBase64String('" is 18 characters long, so start now points at the first
  // character inside the quotes.
  start += 18;
  auto end = script.find('\'', start);
  QN_FUZZ_CHECK(end != std::string::npos, "the lists' literal never ends");
  // Only base64 characters may sit between the quotes, so no character of a user or group name can
  // reach PowerShell as script text.
  for (std::size_t i = start; i < end; ++i) {
    char c = script[i];
    bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
    QN_FUZZ_CHECK(base64, "the lists' literal holds more than base64");
  }
  // The quotes themselves are kept, so two scripts compare equal exactly when they differ only
  // inside the literal.
  return script.substr(0, start) + script.substr(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      // The whole rest of the input is PowerShell's text, and the result is checked only when it
      // parses.
      auto list = posture::ParseWindowsSecurityProducts(in.ConsumeRemainingBytesAsString());
      if (!list) break;
      for (const auto& p : *list) {
        QN_FUZZ_CHECK(p.has_value(), "a decoded product list holds an absent product");
        QN_FUZZ_CHECK(!p->ProductStatus.empty() && !p->SignatureStatus.empty(), "a product without its status");
      }
      fuzz::CheckWrittenBack(*list);
      break;
    }
    case 1: {
      clientutil::quite_logger quiet;
      auto groups = adfs::parseADGroups(quiet, in.ConsumeRemainingBytesAsString());
      if (groups) fuzz::CheckWrittenBack(*groups);
      break;
    }
    case 2: {
      auto bytes = in.ConsumeRemainingBytes<std::uint8_t>();
      auto echo = ping::ParseEcho(bytes);
      if (!echo) break;
      // Writing the message again from its type, id and sequence and then parsing that must give
      // back the same three fields.
      auto again = ping::ParseEcho(ping::MarshalEcho(echo->type, echo->id, echo->seq));
      QN_FUZZ_CHECK(again && again->type == echo->type && again->id == echo->id && again->seq == echo->seq,
                    "an echo message reads back as another");
      break;
    }
    default: {
      std::vector<std::string> users, groups;
      // Up to four user strings of at most 64 characters each are taken first, and all the bytes
      // that are left become group names.
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
        users.push_back(in.ConsumeRandomLengthString(64));
      }
      while (in.remaining_bytes() > 0) groups.push_back(in.ConsumeRandomLengthString(64));
      for (const auto& u : users) {
        // Only strings that pass as SIDs are held to the SID character set; other user strings are
        // skipped.
        if (!adfs::IsWellFormedSid(u)) continue;
        QN_FUZZ_CHECK(u.find_first_not_of("S0123456789-") == std::string::npos, "a SID with other characters");
      }
      // The script built from these lists must match the one built from empty lists everywhere
      // outside the base64 literal.
      QN_FUZZ_CHECK(withoutLists(adfs::SyncScript(users, groups)) == withoutLists(adfs::SyncScript({}, {})),
                    "the lists change the membership script");
      break;
    }
  }
  return 0;
}
