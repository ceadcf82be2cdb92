// What was built: the project's version and, when built from a git
// checkout, the commit ("unknown" otherwise). Written at build time.
#pragma once

namespace qos::metrics {

const char* BuildVersion();
const char* BuildRevision();

}  // namespace qos::metrics
