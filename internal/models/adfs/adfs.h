// Directory group records of the data model.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/util/json/codec.h"

namespace qn::models::adfs {

// One Active Directory security group.
struct ADGroup {
  std::string Name;
  std::string SID;
  std::string Description;
  std::vector<std::string> Members;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Name", &ADGroup::Name), F("SID", &ADGroup::SID), F("Description", &ADGroup::Description),
                      F("Members", &ADGroup::Members)};
  }
  friend bool operator==(const ADGroup&, const ADGroup&) = default;
};

}  // namespace qn::models::adfs
