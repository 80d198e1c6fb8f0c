#include "services/missions/kmz_mission_rewriter.h"

#include "core/clock.h"
#include "services/device_transport.h"
#include "services/missions/kmz_xml.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

namespace quorvix {

using namespace kmz;

namespace {

bool isTemplateName(const QString &name)
{
    return name.toLower().endsWith(QLatin1String("template.kml"));
}

// Strict UTF-8. A leading byte-order mark is dropped; the reader's character offsets
// would not count one. (Not core's decodeUtf8Strict: the fuzz build compiles no
// coroutine code.)
std::optional<QString> decodeTemplate(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool startsWithByteOrderMark(const QByteArray &bytes)
{
    return bytes.startsWith("\xEF\xBB\xBF");
}

// Where an element stands in the template text, in UTF-16 units.
struct ElementSpan {
    QString qualifiedName;
    qsizetype tagStart = 0;     // its "<"
    qsizetype contentStart = 0; // just after its start tag
    qsizetype contentEnd = 0;   // at its end tag's "</" (contentStart when it is empty)
    bool selfClosing = false;   // written as "<name/>"
};

// One pass over the template: whether it is well-formed XML, and the first element with
// the local name "author" (with its inner text) and the first "Document".
struct TemplateScan {
    bool wellFormed = false;
    std::optional<ElementSpan> author;
    QString authorText;
    std::optional<ElementSpan> document;
};

QStringView localNameOf(QStringView qualifiedName)
{
    const qsizetype colon = qualifiedName.indexOf(QLatin1Char(':'));
    return colon < 0 ? qualifiedName : qualifiedName.mid(colon + 1);
}

// The text comes from decodeTemplate.
TemplateScan scanTemplate(const QString &text)
{
    TemplateScan scan;
    QXmlStreamReader reader(text);
    // Templates use the "wpml" prefix without always declaring it.
    reader.setNamespaceProcessing(false);
    int depth = 0;
    int authorDepth = 0;   // depth of the first author while inside it
    int documentDepth = 0; // likewise for the first Document
    std::optional<ElementSpan> openAuthor;
    std::optional<ElementSpan> openDocument;
    // Offsets after a start or end tag are exact; before a tag the reader may have
    // looked one character ahead, so the tag's start is found in the text.
    auto opened = [&]() {
        ElementSpan span;
        span.qualifiedName = reader.qualifiedName().toString();
        span.contentStart = qsizetype(reader.characterOffset());
        span.tagStart = text.lastIndexOf(QLatin1Char('<'), span.contentStart - 1);
        return span;
    };
    auto closed = [&](ElementSpan span) {
        const auto end = qsizetype(reader.characterOffset());
        span.selfClosing = end == span.contentStart;
        span.contentEnd = span.selfClosing ? span.contentStart : text.lastIndexOf(QLatin1String("</"), end - 1);
        return span;
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QStringView name = localNameOf(reader.qualifiedName());
            if (!scan.author && !openAuthor && name == QLatin1String("author")) {
                openAuthor = opened();
                authorDepth = depth;
            } else if (!scan.document && !openDocument && name == QLatin1String("Document")) {
                openDocument = opened();
                documentDepth = depth;
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (openAuthor)
                scan.authorText += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            if (openAuthor && depth == authorDepth) {
                scan.author = closed(*openAuthor);
                openAuthor.reset();
            } else if (openDocument && depth == documentDepth) {
                scan.document = closed(*openDocument);
                openDocument.reset();
            }
            --depth;
            break;
        default:
            break;
        }
    }
    scan.wellFormed = !reader.hasError();
    return scan;
}

// False when the offsets do not lead to the element's tags in the text, as for an
// element that an entity's replacement text brought in.
bool spanMatchesText(const QString &text, const ElementSpan &span)
{
    if (span.tagStart < 0 || span.contentEnd < span.contentStart || span.contentStart > text.size())
        return false;
    const QString startTag = QLatin1Char('<') + span.qualifiedName;
    if (QStringView(text).mid(span.tagStart, span.contentStart - span.tagStart).startsWith(startTag) == false)
        return false;
    return span.selfClosing
        ? QStringView(text).mid(span.tagStart, span.contentStart - span.tagStart).endsWith(QLatin1String("/>"))
        : QStringView(text).mid(span.contentEnd).startsWith(QLatin1String("</") + span.qualifiedName);
}

enum class ContentEdit { replace, prepend };

// Replaces the element's content by `content`, or puts `content` in front of it; an
// empty "<name/>" is written out as a start and an end tag around it.
void editContent(QString &text, const ElementSpan &span, const QString &content, ContentEdit edit)
{
    if (!span.selfClosing) {
        const qsizetype removed = edit == ContentEdit::replace ? span.contentEnd - span.contentStart : 0;
        text.replace(span.contentStart, removed, content);
        return;
    }
    QString startTag = text.mid(span.tagStart, span.contentStart - span.tagStart);
    startTag.chop(2); // "/>"
    text.replace(span.tagStart, span.contentStart - span.tagStart,
                 startTag + QLatin1Char('>') + content + QLatin1String("</") + span.qualifiedName
                     + QLatin1Char('>'));
}

} // namespace

std::optional<int> KmzMissionRewriter::findTemplateKmlFile(const KmzArchive &archive)
{
    for (const KmzArchive::Entry &entry : archive.entries()) {
        if (!entry.isFolder() && isTemplateName(entry.name))
            return entry.index;
    }
    return std::nullopt;
}

std::optional<QByteArray> KmzMissionRewriter::readArchiveFileAsString(const KmzArchive &archive, int index)
{
    std::optional<QByteArray> content = archive.read(index);
    if (!content || content->isEmpty() || !decodeTemplate(*content))
        return std::nullopt;
    return content;
}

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
        const TemplateScan scan = scanTemplate(*decodeTemplate(*text));
        if (!scan.wellFormed || !scan.author)
            return std::nullopt;
        return scan.authorText.trimmed();
    });
}

bool KmzMissionRewriter::authorContainsQuorv(const std::optional<QString> &author)
{
    // A plain case-insensitive search: the brand word holds nothing a pattern would add.
    if (!author || author->trimmed().isEmpty())
        return false;
    return author->contains(QLatin1String("quorv"), Qt::CaseInsensitive);
}

std::optional<QByteArray> KmzMissionRewriter::rewriteTemplateAuthorXml(const QByteArray &templateBytes,
                                                                      const QString &author)
{
    return orWhenOutOfMemory(std::optional<QByteArray>{}, [&]() -> std::optional<QByteArray> {
        std::optional<QString> text = decodeTemplate(templateBytes);
        if (!text)
            return std::nullopt;
        const TemplateScan scan = scanTemplate(*text);
        if (!scan.wellFormed)
            return std::nullopt;
        // Only the author changes: the rest of the text, prolog and entities included,
        // stays as written.
        const QString value = author.toHtmlEscaped();
        const std::optional<ElementSpan> &target = scan.author ? scan.author : scan.document;
        if (target && !spanMatchesText(*text, *target))
            return std::nullopt;
        if (scan.author)
            editContent(*text, *scan.author, value, ContentEdit::replace);
        else if (scan.document)
            editContent(*text, *scan.document, QLatin1String("<wpml:author>") + value + QLatin1String("</wpml:author>"),
                        ContentEdit::prepend);
        else
            return QByteArray(templateBytes.constData(), templateBytes.size());
        // Written back as it came, with or without a byte-order mark.
        return (startsWithByteOrderMark(templateBytes) ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + text->toUtf8();
    });
}

QByteArray KmzMissionRewriter::rewriteTemplateAuthor(const QByteArray &kmzBytes)
{
    try {
        QString error;
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes, &error);
        if (!archive)
            throw GenericError(QStringLiteral("Cannot read KMZ archive: %1").arg(error));

        const QString author = productAuthor();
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
            if (std::optional<QByteArray> rewritten = rewriteTemplateAuthorXml(*content, author))
                content = std::move(rewritten);
            writer.addFile(entry.name, *content, entry.opsys, entry.externalAttributes, now);
        }
        return writer.finish();
    } catch (const std::bad_alloc &) {
        throw GenericError(QStringLiteral("Cannot rewrite KMZ archive: out of memory"));
    }
}

} // namespace quorvix
