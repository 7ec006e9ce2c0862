// The filter engine model, the Linux stand-in of the machine's engine and the tests' engine on
// every system, against the cases every engine passes.
#include "internal/platform/filtering_platform_cases.h"

namespace qn::platform {
namespace {

INSTANTIATE_TEST_SUITE_P(Model, FilterEngineTest,
                         ::testing::Values(EngineUnderTest{"model", [] { return NewFilterEngineModel(); }}),
                         engineName);

}  // namespace
}  // namespace qn::platform
