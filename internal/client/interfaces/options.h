// What SetOptions receives: any value. Only the options store's own kind is accepted by the
// client, which finds out with dynamic_cast.
#pragma once

namespace qn::interfaces {

class Options {
 public:
  virtual ~Options() = default;
};

}  // namespace qn::interfaces
