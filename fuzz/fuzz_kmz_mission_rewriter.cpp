// The author rewrite either throws GenericError or gives an archive with the same
// entries in the same order.
#include "services/device_transport.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/kmz_mission_rewriter.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorvix;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArray rewritten;
    try {
        rewritten = KmzMissionRewriter::rewriteTemplateAuthor(bytes);
    } catch (const GenericError &) {
        return 0;
    }
    const auto before = KmzArchive::open(bytes);
    const auto after = KmzArchive::open(rewritten);
    if (!before || !after || before->entries().size() != after->entries().size())
        __builtin_trap();
    for (size_t i = 0; i < before->entries().size(); ++i) {
        if (before->entries()[i].name != after->entries()[i].name)
            __builtin_trap();
    }
    return 0;
}
