// IP addresses and prefixes as text, and the address lists of the device report. Whatever
// parses is written in a form that parses to the same address again.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/ip/addr.h"
#include "internal/ip/ip_array.h"
#include "internal/models/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn;
  std::string_view text = fuzz::AsText(data, size);

  if (auto a = ip::Addr::Parse(text)) {
    std::string written = a->String();
    auto again = ip::Addr::Parse(written);
    QN_FUZZ_CHECK(again.has_value(), "a parsed address is written in a form that does not parse");
    QN_FUZZ_CHECK(again->As16() == a->As16() && again->Zone() == a->Zone(), "an address changed when read back");
    QN_FUZZ_CHECK(again->String() == written, "an address is written in two forms");
    QN_FUZZ_CHECK(ip::IpArray::From(*a).String().size() == 32, "the key form is not 32 digits");
    // Addresses go into line-based texts (the WireGuard control protocol, the tunnel file).
    QN_FUZZ_CHECK(std::none_of(written.begin(), written.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
                  "a written address holds a control character");
  }

  if (auto p = ip::Prefix::Parse(text)) {
    QN_FUZZ_CHECK(p->bits >= 0 && p->bits <= p->addr.BitLen(), "a prefix length outside its address");
    auto net = p->Masked();
    QN_FUZZ_CHECK(net.Contains(p->addr), "a network does not contain its own address");
    auto again = ip::Prefix::Parse(p->String());
    QN_FUZZ_CHECK(again.has_value(), "a parsed prefix is written in a form that does not parse");
    QN_FUZZ_CHECK(again->addr.As16() == p->addr.As16() && fuzz::Bits16(*again) == fuzz::Bits16(*p),
                  "a prefix changed when read back");
    QN_FUZZ_CHECK(ip::MaskBytes(net.bits, net.addr.BitLen()).size() == (net.addr.Is4() ? 4u : 16u),
                  "mask bytes of the wrong length");
  }

  auto list = models::SplitAddressList(text);
  for (const auto& piece : list) (void)models::TranslateAddress(piece);
  QN_FUZZ_CHECK(models::SplitAddressList(models::JoinAddressList(list)) == list, "an address list changed when joined");
  return 0;
}
