// Internals shared by the manager, connection and command units; not
// included from outside this layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanDef.h"

namespace qk::comp_detail {

inline const std::vector<std::string>& CompClnt() {
  static const std::vector<std::string> c{"Comp", "Clnt"};
  return c;
}

// A name for a message: a name that is really a connection string has its
// secret values masked.
inline std::string SafeName(std::string_view name) {
  if (name.find('=') == std::string_view::npos) return std::string(name);
  return QKMaskConnString(name);
}

}  // namespace qk::comp_detail
