// The system's filter engine through FwpmEngineOpen0 and its calls is not written yet: the
// engine refuses every session, so the firewall is not made and the manager runs without
// one, as it does where the filtering platform cannot be opened.
#include "internal/platform/filtering_platform.h"

namespace qn::platform {

namespace {

Error notYet() { return Error("the filtering platform is not available in this build yet", ErrorKind::kUnsupported); }

class SystemEngine : public FilterEngine {
 public:
  Result<std::unique_ptr<FwpSession>> Open(const FwpSessionSettings&) override { return notYet(); }
  FwpObjects Objects() const override { return {}; }
  Result<FwpDecision> EvaluateInbound(const InboundPacket&) const override { return notYet(); }
};

}  // namespace

std::shared_ptr<FilterEngine> LocalFilterEngine() {
  static const std::shared_ptr<FilterEngine> engine = std::make_shared<SystemEngine>();
  return engine;
}

}  // namespace qn::platform
