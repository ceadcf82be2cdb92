#include "metrics/build_info.h"

#include "qos_build_info.h"  // generated: QOS_VERSION, QOS_REVISION

namespace qos::metrics {

const char* BuildVersion() { return QOS_VERSION; }
const char* BuildRevision() { return QOS_REVISION; }

}  // namespace qos::metrics
