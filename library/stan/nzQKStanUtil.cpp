#include "stan/nzQKStanUtil.h"

namespace qk {

void QKStanUtilStartup() {}
void QKStanUtilShutdown() {}

}  // namespace qk
