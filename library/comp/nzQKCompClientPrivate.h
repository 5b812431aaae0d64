// Internals shared by the manager, connection and command units; not
// included from outside this layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanDef.h"

namespace qk::comp_detail {

// Error codes of the client components.
enum : int {
  ecDefNotFound = 254,
  ecArraySize = 325,
  ecSingleManager = 500,
  ecManagerInactive = 501,
  ecManagerActive = 502,
  ecNameUnique = 503,
  ecConnInactive = 504,
  ecConnActive = 505,
  ecLoginCanceled = 506,
  ecCannotPool = 507,
  ecConnNotFound = 508,
  ecCmdActive = 509,
  ecCmdInactive = 510
};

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
