// The template author reader on the input as a KMZ, and the template rewrite on it as XML.
#include "services/missions/kmz_mission_rewriter.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using quorvix::KmzMissionRewriter;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    KmzMissionRewriter::authorContainsQuorv(KmzMissionRewriter::readTemplateAuthor(bytes));
    KmzMissionRewriter::rewriteTemplateAuthorXml(bytes, KmzMissionRewriter::productAuthor());
    return 0;
}
