#pragma once

#include "services/missions/kmz_archive.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvix {

// Reads the mission template's author and rewrites it to the product's name.
class KmzMissionRewriter {
public:
    // The author value the rewrite writes.
    static QString productAuthor() { return QStringLiteral("quorvix"); }

    // The template's first "author" element's inner text, trimmed ("" for an empty
    // element). Absent when there is none or on any failure; never throws.
    static std::optional<QString> readTemplateAuthor(const QByteArray &kmzBytes);
    // True when the author is present, not blank, and contains the brand word in any case.
    static bool authorContainsQuorv(const std::optional<QString> &author);

    // The KMZ as a new archive whose template author is the product's name: entries in
    // their order, files re-deflated with their mode and the current time, folders and
    // empty files copied as stored. Throws GenericError when the archive cannot be
    // read, an entry cannot be decompressed, or the new archive cannot be written.
    static QByteArray rewriteTemplateAuthor(const QByteArray &kmzBytes);

    // First entry that is a file and whose lower-cased name ends with "template.kml".
    static std::optional<int> findTemplateKmlFile(const KmzArchive &archive);
    // The entry's bytes when they are non-empty, readable and strict UTF-8.
    static std::optional<QByteArray> readArchiveFileAsString(const KmzArchive &archive, int index);
    // The template with its author set; absent when it is not UTF-8 or not well-formed;
    // the input unchanged when it has neither an author nor a Document element.
    static std::optional<QByteArray> rewriteTemplateAuthorXml(const QByteArray &templateBytes, const QString &author);
};

} // namespace quorvix
