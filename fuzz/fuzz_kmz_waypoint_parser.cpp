// The route readers, on the input as a KMZ and as a bare waylines document.
#include "services/missions/kmz_waypoint_parser.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using quorvix::KmzWaypointParser;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const quorvix::WaypointInspection inspection = KmzWaypointParser::inspect(bytes);
    if (!inspection.valid && inspection.waypointCount)
        __builtin_trap();
    KmzWaypointParser::parseWaypointsFromWpml(bytes);
    KmzWaypointParser::parsePoisFromWpml(bytes);
    return 0;
}
