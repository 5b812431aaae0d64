// The metadata and command-generator interfaces as complete types for code
// that hands them out (a TQKPtr of an interface needs the full declaration).
// Their own units declare them; a build without those units gets empty
// stand-ins with the same identifiers, which nothing can implement.
#pragma once

#include "phys/nzQKPhysIntf.h"

#if __has_include("phys/nzQKPhysConnMeta.h")
#include "phys/nzQKPhysConnMeta.h"
#else
namespace qk {
struct IQKPhysConnectionMetadata : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2104);
};
}  // namespace qk
#endif

#if __has_include("phys/nzQKPhysCmdGenerator.h")
#include "phys/nzQKPhysCmdGenerator.h"
#else
namespace qk {
struct IQKPhysCommandGenerator : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2107);
};
}  // namespace qk
#endif
