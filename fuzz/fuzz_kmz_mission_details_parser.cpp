// The details reader, on the input as a KMZ and as a bare waylines document.
#include "services/missions/kmz_mission_details_parser.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using quorvix::KmzMissionDetailsParser;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    KmzMissionDetailsParser::parse(bytes);
    const auto details = KmzMissionDetailsParser::parseWpmlXml(bytes);
    if (details) {
        for (qsizetype i = 0; i < details->waypoints.size(); ++i) {
            const auto &w = details->waypoints[i];
            // Only finite, in-range points, sorted by index.
            if (!(std::fabs(w.latitude) <= 90 && std::fabs(w.longitude) <= 180))
                __builtin_trap();
            if (i > 0 && details->waypoints[i - 1].index > w.index)
                __builtin_trap();
        }
    }
    return 0;
}
