// The system's filter engine through its real calls and their arguments, against the engine
// stand-in that the build places beside this program as fwpuclnt.dll: the cases the model
// passes pass here too.
#include "internal/platform/filtering_platform_cases.h"
#include "internal/platform/filtering_platform_standin.h"

namespace qn::platform {
namespace {

INSTANTIATE_TEST_SUITE_P(System, FilterEngineTest,
                         ::testing::Values(EngineUnderTest{"fwpuclnt", [] { return ResetFwpStandin(); }}),
                         engineName);

}  // namespace
}  // namespace qn::platform
