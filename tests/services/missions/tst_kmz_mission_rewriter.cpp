/*
 * Tests the KMZ template author rewriter in five ways: the brand check on an author string,
 * reading the author from an archive's template, and setting the product author while every other
 * byte and archive entry stays as it was. It also checks that templates the rewriter does not edit
 * come back unchanged, and that an archive it cannot read throws GenericError with a precise
 * message. Archives are made with KmzBuilder. Rewritten templates are pulled back out with
 * KmzArchive and checked as text, through pugixml, and with the unzip tool.
 */
#include "services/device_transport.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "support/kmz_builder.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <pugixml.hpp>

using namespace quorvix;
using quorvix::test::KmzBuilder;

using OptText = std::optional<QString>;
// Lets std::optional<QString> be a QTest column, where an empty optional means no author was
// found.
Q_DECLARE_METATYPE(OptText)

namespace {

// Wraps a Document body in a prolog and a kml root declaring three namespaces: the default one,
// wpml and atom.
QByteArray templateOf(const QByteArray &documentBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
           "xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\" xmlns:atom=\"http://www.w3.org/2005/Atom\">"
           + documentBody + "</kml>";
}

// A one-waypoint mission carrying the given template text.
QByteArray kmzWithTemplate(const QByteArray &templateKml)
{
    return KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::placemark("8,47")), templateKml);
}

// Returns the bytes of the entry with exactly this name. It returns empty bytes when the archive
// won't open, the entry is missing or it can't be read, so an empty result doesn't tell these
// cases apart.
QByteArray templateBytes(const QByteArray &kmz, const QString &name = QStringLiteral("wpmz/template.kml"))
{
    const auto archive = KmzArchive::open(kmz);
    if (!archive)
        return {};
    for (const auto &entry : archive->entries()) {
        if (entry.name == name)
            return archive->read(entry.index).value_or(QByteArray());
    }
    return {};
}

} // namespace

class TestKmzMissionRewriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void brandTest_data();
    void brandTest();
    void readAuthor_data();
    void readAuthor();
    void rewriteSetsAuthor_data();
    void rewriteSetsAuthor();
    void rewriteChangesOnlyTheAuthor_data();
    void rewriteChangesOnlyTheAuthor();
    void rewriteKeepsEntries();
    void unchangedTemplates_data();
    void unchangedTemplates();
    void unreadableArchiveThrows_data();
    void unreadableArchiveThrows();
};

void TestKmzMissionRewriter::brandTest_data()
{
    // The brand letters match in any case, even inside a word. A space between them or a different
    // final letter does not match, and blank, empty and absent authors are all false.
    QTest::addColumn<OptText>("author");
    QTest::addColumn<bool>("expected");
    QTest::newRow("capitals") << OptText(QStringLiteral("QUORVIX Planner 2")) << true;
    QTest::newRow("inside a word") << OptText(QStringLiteral("myQuorVTool")) << true;
    QTest::newRow("look-alike") << OptText(QStringLiteral("Quor Vix / quorb")) << false;
    QTest::newRow("blank") << OptText(QStringLiteral("   ")) << false;
    QTest::newRow("empty") << OptText(QString()) << false;
    QTest::newRow("absent") << OptText() << false;
}

void TestKmzMissionRewriter::brandTest()
{
    QFETCH(OptText, author);
    QFETCH(bool, expected);
    QCOMPARE(KmzMissionRewriter::authorContainsQuorv(author), expected);
}

void TestKmzMissionRewriter::readAuthor_data()
{
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<OptText>("expected");
    // White space around the author, including a newline, is trimmed.
    QTest::newRow("plain") << kmzWithTemplate(KmzBuilder::templateWithAuthor("  DJI Fly \n")) << OptText("DJI Fly");
    QTest::newRow("none") << kmzWithTemplate(templateOf("<Document><name>x</name></Document>")) << OptText();
    // The first author element of any prefix wins, and its value is the text of its descendants:
    // the atom author gives Someone, not the later wpml one.
    QTest::newRow("other prefix first, inner text of its child")
        << kmzWithTemplate(templateOf("<Document><atom:author><atom:name>Someone</atom:name></atom:author>"
                                      "<wpml:author>DJI Fly</wpml:author></Document>"))
        << OptText("Someone");
    // Element names are matched case-sensitively, so Author is not an author.
    QTest::newRow("capital Author") << kmzWithTemplate(templateOf("<Document><wpml:Author>x</wpml:Author></Document>"))
                                    << OptText();
    // A byte that isn't valid UTF-8 makes the template unreadable, so there is no author rather
    // than a replaced character.
    QTest::newRow("not UTF-8") << kmzWithTemplate(KmzBuilder::templateWithAuthor("Jos\xe9")) << OptText();
    QTest::newRow("template only a folder")
        << KmzBuilder().addFolder(QStringLiteral("wpmz/template.kml")).build() << OptText();
    // White space only gives an empty author, which differs from no author.
    QTest::newRow("white space only") << kmzWithTemplate(KmzBuilder::templateWithAuthor("   ")) << OptText("");
    // CDATA and entity references are decoded: the two UTF-8 bytes become ë and &amp; becomes &.
    QTest::newRow("entity and non-ASCII")
        << kmzWithTemplate(KmzBuilder::templateWithAuthor("<![CDATA[Zo\xc3\xab]]> &amp; co")) << OptText("Zoë & co");
    QTest::newRow("malformed XML") << kmzWithTemplate("<kml><Document><wpml:author>x</Document>") << OptText();
    // An entity declared in the internal subset is expanded when read.
    QTest::newRow("declared entity expanded")
        << kmzWithTemplate("<!DOCTYPE kml [<!ENTITY who \"DJI Fly\">]><kml><Document><wpml:author>&who;</wpml:author>"
                           "</Document></kml>")
        << OptText("DJI Fly");
    QTest::newRow("undeclared entity")
        << kmzWithTemplate("<kml><Document><wpml:author>&who;</wpml:author></Document></kml>") << OptText();
    QTest::newRow("second root")
        << kmzWithTemplate("<kml><Document><wpml:author>x</wpml:author></Document></kml><kml/>") << OptText();
    // Reading never throws; archives that won't open simply give no author.
    QTest::newRow("not a zip") << QByteArray("garbage") << OptText();
    QTest::newRow("empty bytes") << QByteArray() << OptText();
}

void TestKmzMissionRewriter::readAuthor()
{
    QFETCH(QByteArray, kmz);
    QFETCH(OptText, expected);
    QCOMPARE(KmzMissionRewriter::readTemplateAuthor(kmz), expected);
}

void TestKmzMissionRewriter::rewriteSetsAuthor_data()
{
    QTest::addColumn<QByteArray>("templateKml");
    QTest::addColumn<QString>("firstChildOfDocument");
    // The second column names the element that must be the Document's first child after the
    // rewrite.
    QTest::newRow("replaced") << KmzBuilder::templateWithAuthor("DJI Fly") << "wpml:author";
    // With no author present, one is inserted as the Document's first child, ahead of name.
    QTest::newRow("inserted first in Document")
        << templateOf("<Document><name>x</name><wpml:createTime>1</wpml:createTime></Document>") << "wpml:author";
    // Only the first author is replaced, here atom:author after name. name stays first, and the
    // later wpml:author keeps its text.
    QTest::newRow("first author of another prefix replaced")
        << templateOf("<Document><name>n</name><atom:author><atom:name>Someone</atom:name></atom:author>"
                      "<wpml:author>DJI Fly</wpml:author></Document>")
        << "name";
    // Because Author doesn't count, a new wpml:author is inserted first.
    QTest::newRow("capital Author is not one")
        << templateOf("<Document><wpml:Author>x</wpml:Author></Document>") << "wpml:author";
}

void TestKmzMissionRewriter::rewriteSetsAuthor()
{
    QFETCH(QByteArray, templateKml);
    QFETCH(QString, firstChildOfDocument);
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmzWithTemplate(templateKml));
    // Whatever the row, reading the rewritten archive gives the product author.
    QCOMPARE(KmzMissionRewriter::readTemplateAuthor(rewritten), OptText("quorvix"));

    const QByteArray xml = templateBytes(rewritten);
    pugi::xml_document document;
    // The rewritten template must still parse as XML.
    QVERIFY(document.load_buffer(xml.constData(), size_t(xml.size())));
    const pugi::xml_node kml = document.child("kml");
    QCOMPARE(QString::fromUtf8(kml.child("Document").first_child().name()), firstChildOfDocument);
    // Attributes keep their order; no namespace declaration is added.
    QStringList attributes;
    for (const pugi::xml_attribute &a : kml.attributes())
        attributes << QString::fromUtf8(a.name());
    QCOMPARE(attributes.first(), QStringLiteral("xmlns"));
    // templateOf declares exactly three namespaces, so at most three attributes means none was
    // added.
    QVERIFY(attributes.size() <= 3);
    if (templateKml.contains("atom:author")) {
        const pugi::xml_node atom = kml.child("Document").child("atom:author");
        QCOMPARE(QString::fromUtf8(atom.child_value()), QStringLiteral("quorvix"));
        // The replaced author holds a single text child; its atom:name child is gone.
        QVERIFY(!atom.first_child().next_sibling());
        QCOMPARE(QString::fromUtf8(kml.child("Document").child("wpml:author").child_value()), QStringLiteral("DJI Fly"));
    }
}

void TestKmzMissionRewriter::rewriteChangesOnlyTheAuthor_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    // Prolog, entities, white-space text in mixed content and line ends stay as written.
    const QByteArray prolog = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                              "<!DOCTYPE kml [<!ENTITY app \"Fly\">]>\r\n<!-- Z\xC3\xBCrich \xF0\x9F\x98\x80 -->\r\n";
    // The root declares only the wpml prefix. The empty-Document row declares none, and none is
    // added there either.
    const QByteArray open = "<kml xmlns:wpml=\"w\">\r\n  <Document>";
    const QByteArray mixed = "\r\n    <description>DJI &app; <b>bold</b> <i>x</i>&#x20;&lt;</description>";
    const QByteArray close = "\r\n  </Document>\r\n</kml>\r\n";
    QTest::newRow("author content replaced")
        << prolog + open + mixed + "\r\n    <wpml:author id=\"a\"> DJI <x>&app;</x> </wpml:author>tail" + close
        << prolog + open + mixed + "\r\n    <wpml:author id=\"a\">quorvix</wpml:author>tail" + close;
    // A self-closing author keeps its start tag as written, space included. Only the slash goes,
    // and the content and an end tag follow.
    QTest::newRow("empty author element")
        << prolog + open + "<wpml:author id=\"a\" />" + mixed + close
        << prolog + open + "<wpml:author id=\"a\" >quorvix</wpml:author>" + mixed + close;
    // Inserted right after the Document start tag with no added white space, ahead of the mixed
    // content.
    QTest::newRow("inserted after the Document start tag")
        << prolog + open + mixed + close << prolog + open + "<wpml:author>quorvix</wpml:author>" + mixed + close;
    // A self-closing Document is opened up with the author inside; the Folder before it is
    // untouched.
    QTest::newRow("empty Document element")
        << prolog + "<kml><Folder/><Document a=\"1\"/></kml>"
        << prolog + "<kml><Folder/><Document a=\"1\"><wpml:author>quorvix</wpml:author></Document></kml>";
}

void TestKmzMissionRewriter::rewriteChangesOnlyTheAuthor()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const std::optional<QByteArray> rewritten =
        KmzMissionRewriter::rewriteTemplateAuthorXml(before, KmzMissionRewriter::productAuthor());
    QVERIFY(rewritten);
    // Compared byte for byte, so any change outside the author fails.
    QCOMPARE(*rewritten, after);
}

void TestKmzMissionRewriter::rewriteKeepsEntries()
{
    // Folders, a stored entry, an empty file, binary data and a second, capitalised template
    // elsewhere, so each kind of entry is checked to survive the rewrite.
    KmzBuilder builder;
    builder.addFolder(QStringLiteral("wpmz"));
    KmzBuilder::Entry templateEntry{QStringLiteral("wpmz/template.kml"), KmzBuilder::templateWithAuthor("DJI Fly")};
    // Distinct Unix modes make the externalAttributes comparison below meaningful.
    templateEntry.unixMode = 0100600;
    builder.add(templateEntry);
    builder.addStored(QStringLiteral("wpmz/waylines.wpml"), KmzBuilder::waylines(KmzBuilder::placemark("8,47")));
    builder.addFolder(QStringLiteral("wpmz/res"));
    builder.add(QStringLiteral("wpmz/res/empty.bin"), {});
    KmzBuilder::Entry binary{QStringLiteral("extra.bin"), QByteArray("\x00\x01\x02\xff", 4).repeated(100)};
    binary.unixMode = 0100755;
    builder.add(binary);
    builder.add(QStringLiteral("backup/TEMPLATE.KML"),
                templateOf("<!-- keep --><Document><?pi data?><name>b</name><t>  </t></Document>"));
    const QByteArray source = builder.build();

    // Taken before the rewrite; rewritten entries' times must lie within a few seconds of it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(source);
    const auto in = KmzArchive::open(source);
    const auto out = KmzArchive::open(rewritten);
    QVERIFY(in && out);
    QCOMPARE(out->entries().size(), in->entries().size());
    // Entries keep their order, so the i-th entry of each archive is compared name by name and
    // attribute by attribute.
    for (size_t i = 0; i < in->entries().size(); ++i) {
        const auto &a = in->entries()[i];
        const auto &b = out->entries()[i];
        QCOMPARE(b.name, a.name);
        QCOMPARE(b.externalAttributes, a.externalAttributes);
        // Folders and empty entries keep their original time. Every other entry is written
        // deflated (method 8) with a new time, even the one that was stored.
        if (a.isFolder() || a.size == 0) {
            QCOMPARE(b.mtime, a.mtime);
            continue;
        }
        QCOMPARE(b.compressionMethod, quint16(8));
        // DOS times have two-second steps and are local time.
        QVERIFY2(qAbs(qint64(b.mtime) - before) <= 4, qPrintable(b.name));
        // Template entries are matched by a case-insensitive name suffix and are rewritten. Every
        // other entry must read back as the same bytes.
        if (!a.name.toLower().endsWith(QLatin1String("template.kml")))
            QCOMPARE(out->read(b.index), in->read(a.index));
    }
    QCOMPARE(KmzMissionRewriter::readTemplateAuthor(rewritten), OptText("quorvix"));
    // The capitalised backup template is rewritten too. It keeps its comment, processing
    // instruction and white-space-only text, and gains no second XML declaration.
    const QByteArray backup = templateBytes(rewritten, QStringLiteral("backup/TEMPLATE.KML"));
    QVERIFY2(backup.contains("<wpml:author>quorvix</wpml:author>"), backup.constData());
    QVERIFY(backup.contains("<!-- keep -->"));
    QVERIFY(backup.contains("<?pi data?>"));
    QVERIFY(backup.contains("<t>  </t>"));
    QCOMPARE(backup.count("<?xml"), 1);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rewritten.kmz"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rewritten);
    file.close();
    // The unzip tool checks the archive's integrity independently; it must be on the path and
    // finish within 30 seconds.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    QVERIFY(unzip.waitForFinished(30000));
    QVERIFY2(unzip.exitCode() == 0, unzip.readAllStandardOutput().constData());
}

void TestKmzMissionRewriter::unchangedTemplates_data()
{
    QTest::addColumn<QByteArray>("templateKml");
    // Each template below must come back byte for byte. These are ones with neither author nor
    // Document, or ones that don't read as UTF-8 XML.
    QTest::newRow("neither author nor Document") << templateOf("<Folder><name>x</name></Folder>");
    QTest::newRow("not UTF-8") << KmzBuilder::templateWithAuthor("Jos\xe9");
    QTest::newRow("malformed XML") << QByteArray("<kml><Document><wpml:author>x</Document>");
    QTest::newRow("undeclared entity") << QByteArray("<kml><Document><wpml:author>&who;</wpml:author></Document></kml>");
    QTest::newRow("second root") << QByteArray("<kml><Document><wpml:author>x</wpml:author></Document></kml><kml/>");
    // An author that exists only in an entity's replacement text is not rewritten either.
    QTest::newRow("author from an entity")
        << QByteArray("<!DOCTYPE kml [<!ENTITY a \"<wpml:author>x</wpml:author>\">]><kml><Document>&a;</Document></kml>");
}

void TestKmzMissionRewriter::unchangedTemplates()
{
    QFETCH(QByteArray, templateKml);
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmzWithTemplate(templateKml));
    // The rewrite must not throw, and the template entry must keep its exact bytes.
    QCOMPARE(templateBytes(rewritten), templateKml);
}

void TestKmzMissionRewriter::unreadableArchiveThrows_data()
{
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<QString>("message");
    // Messages are compared by prefix; for empty bytes a reason follows the colon.
    QTest::newRow("empty bytes") << QByteArray() << "Cannot read KMZ archive: Not a zip archive: no bytes";
    QTest::newRow("not a zip") << QByteArray("garbage bytes") << "Cannot read KMZ archive: Not a zip archive";

    // The untouched entries are inflated while the new archive is written; the checks
    // of a whole read hold there too. Names are archive data: "%1" and "%2B" stay.
    const QByteArray payload = QByteArray("data ").repeated(300);
    // The payload entry comes first and a template second, so the error comes from an entry the
    // rewriter only copies.
    auto entryNamed = [&payload](const QString &name) {
        return KmzBuilder().add(name, payload).add(QStringLiteral("wpmz/template.kml"),
                                                   KmzBuilder::templateWithAuthor("DJI Fly"))
            .build();
    };
    QByteArray damaged = entryNamed(QStringLiteral("w.wpml"));
    // XORing ten bytes at a fixed offset damages the first entry so it no longer inflates. Only
    // the message up to the colon is fixed.
    for (int i = 38; i < 48; ++i)
        damaged[i] = char(damaged[i] ^ 0x5a);
    QTest::newRow("entry does not inflate") << damaged << "Cannot decompress w.wpml: ";
    QTest::newRow("CRC wrong") << KmzBuilder::withCrc(entryNamed(QStringLiteral("50%1 off.bin")), 0x12345678)
                               << "Cannot decompress 50%1 off.bin: CRC error";
    // Declaring 100 bytes for a 1,500-byte entry must be caught as too long.
    QTest::newRow("declared size too small")
        << KmzBuilder::withDeclaredSize(entryNamed(QStringLiteral("A%2B.bin")), 100)
        << "Cannot decompress A%2B.bin: Entry A%2B.bin is longer than its declared size";
    // Declaring 1,501 bytes is one more than the entry holds.
    QTest::newRow("declared size too large")
        << KmzBuilder::withDeclaredSize(entryNamed(QStringLiteral("A%2B.bin")), quint32(payload.size() + 1))
        << "Cannot decompress A%2B.bin: Entry A%2B.bin is shorter than its declared size";
    // One byte over the entry cap shows as 67,108,865 in the message, so the cap is 67,108,864
    // bytes.
    QTest::newRow("over the cap")
        << KmzBuilder::withDeclaredSize(entryNamed(QStringLiteral("50%1 off.bin")), quint32(kKmzMaxEntryBytes + 1))
        << "Cannot decompress 50%1 off.bin: Entry 50%1 off.bin is too large (67108865 bytes)";
}

void TestKmzMissionRewriter::unreadableArchiveThrows()
{
    QFETCH(QByteArray, kmz);
    QFETCH(QString, message);
    try {
        KmzMissionRewriter::rewriteTemplateAuthor(kmz);
        // Reached only if the rewrite returned normally.
        QFAIL("no exception");
    } catch (const GenericError &error) {
        QVERIFY2(error.message().startsWith(message), qPrintable(error.message()));
    }
}

QTEST_GUILESS_MAIN(TestKmzMissionRewriter)
#include "tst_kmz_mission_rewriter.moc"
