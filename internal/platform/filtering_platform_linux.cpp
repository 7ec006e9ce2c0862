#include "internal/platform/filtering_platform.h"

namespace qn::platform {

std::shared_ptr<FilterEngine> LocalFilterEngine() {
  // Dynamic sessions end with the process, so a model that lives as long as it is faithful.
  static const std::shared_ptr<FilterEngine> engine = NewFilterEngineModel();
  return engine;
}

}  // namespace qn::platform
