/*
 * Wraps the machine's engine so that sessions and listings go to it unchanged while packet
 * decisions go to a FwpStandinEvaluateInbound export looked up in fwpuclnt.dll. ResetFwpStandin
 * clears what the library holds before handing the engine out, and returns null when the library
 * lacks the exports.
 */
#include "internal/platform/filtering_platform_standin.h"

#include "internal/platform/win32_windows.h"
// win32_windows.h first: the engine's headers need the Windows types it brings.
#include "internal/platform/filtering_platform_windows.h"

namespace qn::platform {

namespace {

class StandinEngine : public FilterEngine {
 public:
  explicit StandinEngine(QnFwpStandinEvaluateInbound evaluate) : evaluate_(evaluate) {}

  Result<std::unique_ptr<FwpSession>> Open(const FwpSessionSettings& settings) override {
    return system_->Open(settings);
  }
  FwpObjects Objects() const override { return system_->Objects(); }
  Result<FwpDecision> EvaluateInbound(const InboundPacket& p) const override {
    // Unmap lets an IPv4-mapped IPv6 address through as IPv4; any other IPv6 address is refused.
    if (!p.remote.Unmap().Is4()) return Error("not an IPv4 packet", ErrorKind::kInvalidArgument);
    auto remote = p.remote.Unmap().As4();
    UINT32 action = 0;
    DWORD rc = evaluate_(p.interfaceLuid, p.protocol, remote.data(), p.localPort, &action);
    if (rc != ERROR_SUCCESS) return win::SystemError("FwpStandinEvaluateInbound", rc);
    // Any action other than block, including one the call left at 0, reads as permit.
    return action == FWP_ACTION_BLOCK ? FwpDecision::kBlock : FwpDecision::kPermit;
  }

 private:
  std::shared_ptr<FilterEngine> system_ = LocalFilterEngine();
  QnFwpStandinEvaluateInbound evaluate_;
};

}  // namespace

std::shared_ptr<FilterEngine> ResetFwpStandin() {
  // The library the process uses for the engine's calls (loaded already when it imports them).
  HMODULE library = ::LoadLibraryW(L"fwpuclnt.dll");
  if (library == nullptr) return nullptr;
  auto evaluate = reinterpret_cast<QnFwpStandinEvaluateInbound>(
      reinterpret_cast<void*>(::GetProcAddress(library, "FwpStandinEvaluateInbound")));
  auto reset = reinterpret_cast<QnFwpStandinReset>(reinterpret_cast<void*>(::GetProcAddress(library, "FwpStandinReset")));
  // Both exports are needed; a library without either yields null.
  if (evaluate == nullptr || reset == nullptr) return nullptr;
  reset();
  return std::make_shared<StandinEngine>(evaluate);
}

}  // namespace qn::platform
