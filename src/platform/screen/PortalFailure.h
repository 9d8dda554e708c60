#pragma once
// What the user is told when the portal gives no picture: what failed and how
// to mend it, where that can be found out; where the program can mend it
// itself once the user agrees, the exception carries the remedy.
#include "screen/PortalRequest.h"

namespace portal {

// Throws Exception for a request that ended without a picture; a remedy that
// asks the portal again waits timeoutMs for its answer.
[[noreturn]] void Fail(const Screenshot &shot, int timeoutMs);

} // namespace portal
