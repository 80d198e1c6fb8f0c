/*
 * Reads and rewrites the author of a mission template inside a KMZ archive. readTemplateAuthor
 * opens the archive, takes the first non-folder entry whose name ends in "template.kml", checks
 * that it is non-empty strict UTF-8, parses it with the full-fidelity options below and returns
 * the trimmed text of its first author element. rewriteTemplateAuthor rebuilds the whole archive
 * entry by entry and passes each template-named entry through rewriteTemplateAuthorXml, which sets
 * or inserts the author and writes the XML back out. Unlike the reader, the rewriter changes every
 * entry whose name matches, not only the first.
 */
#include "services/kmz_mission_rewriter.h"

#include "core/clock.h"
#include "services/device_transport.h"
#include "services/kmz_xml.h"

#include <sstream>

namespace quorvix {

using namespace kmz;

namespace {

// Case-insensitive suffix test on the full entry name, so "wpmz/template.kml" and "MyTemplate.KML"
// both match.
bool isTemplateName(const QString &name)
{
    return name.toLower().endsWith(QLatin1String("template.kml"));
}

// Walks every descendant even after a hit, but keeps only the first match in document order;
// returns a null node when nothing matches.
pugi::xml_node firstElement(const pugi::xml_document &document, bool (*match)(const pugi::xml_node &))
{
    pugi::xml_node found;
    forEachDescendantElement(document, [&](const pugi::xml_node &element) {
        if (!found && match(element))
            found = element;
    });
    return found;
}

bool isAuthorElement(const pugi::xml_node &element)
{
    return localName(element) == "author";
}

bool isDocumentElement(const pugi::xml_node &element)
{
    return localName(element) == "Document";
}

// Keeps declaration, comments, processing instructions, CDATA and a white-space-only
// text that is an element's only content, so the rewritten template differs from the
// source only in the author and in indentation.
constexpr unsigned kTemplateParseOptions = pugi::parse_full | pugi::parse_ws_pcdata_single;

} // namespace

// Folders are skipped and the first match in the archive's entry order wins.
std::optional<int> KmzMissionRewriter::findTemplateKmlFile(const KmzArchive &archive)
{
    for (const KmzArchive::Entry &entry : archive.entries()) {
        if (!entry.isFolder() && isTemplateName(entry.name))
            return entry.index;
    }
    return std::nullopt;
}

// Empty or non-strict-UTF-8 content counts as unreadable, so callers give up before trying to
// parse it as XML.
std::optional<QByteArray> KmzMissionRewriter::readArchiveFileAsString(const KmzArchive &archive, int index)
{
    std::optional<QByteArray> content = archive.read(index);
    if (!content || content->isEmpty() || !isStrictUtf8(*content))
        return std::nullopt;
    return content;
}

// Each step returns none on failure, wrapped by orWhenOutOfMemory with an empty optional as the
// fallback. An author element with no text yields an empty string, not none.
std::optional<QString> KmzMissionRewriter::readTemplateAuthor(const QByteArray &kmzBytes)
{
    return orWhenOutOfMemory(std::optional<QString>{}, [&]() -> std::optional<QString> {
        if (kmzBytes.isEmpty())
            return std::nullopt;
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes);
        if (!archive)
            return std::nullopt;
        const std::optional<int> entry = findTemplateKmlFile(*archive);
        if (!entry)
            return std::nullopt;
        const std::optional<QByteArray> text = readArchiveFileAsString(*archive, *entry);
        if (!text)
            return std::nullopt;
        const std::optional<pugi::xml_document> document = parseDocument(*text, pugi::encoding_utf8,
                                                                          kTemplateParseOptions);
        if (!document)
            return std::nullopt;
        const pugi::xml_node author = firstElement(*document, isAuthorElement);
        if (!author)
            return std::nullopt;
        return QString::fromStdString(innerText(author)).trimmed();
    });
}

// None or a blank author gives false; "Made by QUORVIX" gives true because the search ignores
// case.
bool KmzMissionRewriter::authorContainsQuorv(const std::optional<QString> &author)
{
    // A plain case-insensitive search: the brand word holds nothing a pattern would add.
    if (!author || author->trimmed().isEmpty())
        return false;
    return author->contains(QLatin1String("quorv"), Qt::CaseInsensitive);
}

// Returns none when the bytes are not strict UTF-8 or do not parse. If the document has neither an
// author nor a Document element, the input comes back unchanged and is not re-serialised.
std::optional<QByteArray> KmzMissionRewriter::rewriteTemplateAuthorXml(const QByteArray &templateBytes,
                                                                      const QString &author)
{
    return orWhenOutOfMemory(std::optional<QByteArray>{}, [&]() -> std::optional<QByteArray> {
        if (!isStrictUtf8(templateBytes))
            return std::nullopt;
        std::optional<pugi::xml_document> document = parseDocument(templateBytes, pugi::encoding_utf8,
                                                                    kTemplateParseOptions);
        if (!document)
            return std::nullopt;
        const std::string value = author.toStdString();
        pugi::xml_node element = firstElement(*document, isAuthorElement);
        if (element) {
            // Removes every child, including nested elements and comments, so the author ends up
            // holding exactly one text node.
            while (element.first_child())
                element.remove_child(element.first_child());
            element.append_child(pugi::node_pcdata).set_value(value.c_str());
        } else {
            pugi::xml_node parent = firstElement(*document, isDocumentElement);
            if (!parent)
                return QByteArray(templateBytes.constData(), templateBytes.size());
            // The "wpml:" prefix is written literally as the first child of Document; no namespace
            // declaration is added here.
            element = parent.prepend_child("wpml:author");
            element.append_child(pugi::node_pcdata).set_value(value.c_str());
        }
        std::ostringstream out;
        // The source's own declaration is a node of the document and is written back; none
        // is added where the source had none.
        document->save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
        const std::string text = out.str();
        return QByteArray(text.data(), qsizetype(text.size()));
    });
}

// Throws GenericError when the archive cannot be opened or a template entry cannot be
// decompressed, and turns std::bad_alloc into GenericError too. A template that fails to rewrite
// is stored with its original decompressed content.
QByteArray KmzMissionRewriter::rewriteTemplateAuthor(const QByteArray &kmzBytes)
{
    try {
        QString error;
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes, &error);
        if (!archive)
            throw GenericError(QStringLiteral("Cannot read KMZ archive: %1").arg(error));

        const QString author = productAuthor();
        // The same timestamp, in whole seconds, is given to every streamed or re-added file in
        // this pass; copied entries are passed no time.
        const std::time_t now = std::time_t(Clock::instance().now().toSecsSinceEpoch());
        KmzArchiveWriter writer;
        for (const KmzArchive::Entry &entry : archive->entries()) {
            // A file entry "without content" is a 0-byte file; it is copied like a folder.
            if (entry.isFolder() || entry.size == 0) {
                writer.copyEntry(*archive, entry.index);
                continue;
            }
            if (!isTemplateName(entry.name)) {
                writer.streamFile(*archive, entry.index, now);
                continue;
            }
            std::optional<QByteArray> content = archive->read(entry.index, &error);
            if (!content)
                throw GenericError(QStringLiteral("Cannot decompress %1: %2").arg(entry.name, error));
            // When the rewrite fails, content keeps the original bytes, so the entry is still
            // written.
            if (std::optional<QByteArray> rewritten = rewriteTemplateAuthorXml(*content, author))
                content = std::move(rewritten);
            // The original opsys and external attributes are passed on, so the new entry keeps the
            // source's file attributes.
            writer.addFile(entry.name, *content, entry.opsys, entry.externalAttributes, now);
        }
        return writer.finish();
    } catch (const std::bad_alloc &) {
        throw GenericError(QStringLiteral("Cannot rewrite KMZ archive: out of memory"));
    }
}

} // namespace quorvix
