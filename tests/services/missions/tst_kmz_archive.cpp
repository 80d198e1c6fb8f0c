/*
 * Qt Test cases for KmzArchive and KmzArchiveWriter, with fixtures built by KmzBuilder either in
 * memory or written into temporary directories. Archives are opened from bytes or from a file,
 * then their entry list and per-entry reads are checked. Writers copy, add or stream entries and
 * are checked by reopening what finish() returns. A refusal shows up in two ways: open, openFile
 * and read return something false, and the error out-parameter gets a non-empty message. A refused
 * read must also stay distinct from a successful read of an empty entry.
 */
#include "services/missions/kmz_archive.h"
#include "support/kmz_builder.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;

// QtTest runs the private slots in the order they are declared, and each slot ending in _data
// supplies the rows for the slot of the same name without that suffix.
class TestKmzArchive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void notAnArchive_data();
    void notAnArchive();
    void entriesInDirectoryOrder();
    void emptyEntryIsNotAReadFailure();
    void corruptDataIsAReadFailure_data();
    void corruptDataIsAReadFailure();
    void entryLargerThanCapIsRefused_data();
    void entryLargerThanCapIsRefused();
    void writerCopiesAndAdds();
    void fileReadsAsItsBytes();
    void fileThatIsNoArchive_data();
    void fileThatIsNoArchive();
    void archiveKeepsItsBytes();
};

void TestKmzArchive::notAnArchive_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::placemark("8.1,47.1")));
    QTest::newRow("zero bytes") << QByteArray();
    QTest::newRow("garbage") << QByteArray("this is not a zip archive at all, just text");
    QTest::newRow("truncated") << good.left(good.size() / 2);
    // Cutting 10 bytes damages the end-of-central-directory record, which a zip file needs at its
    // end and which is at least 22 bytes long.
    QTest::newRow("end cut off") << good.left(good.size() - 10);
    // The builder's bytes are intact, but 300 extra bytes come before them, so the case expects
    // open to refuse even though the valid archive follows.
    QTest::newRow("junk prefix") << QByteArray(300, 'x') + good;
}

void TestKmzArchive::notAnArchive()
{
    QFETCH(QByteArray, bytes);
    QString error;
    QVERIFY(!KmzArchive::open(bytes, &error));
    QVERIFY(!error.isEmpty());
}

void TestKmzArchive::entriesInDirectoryOrder()
{
    // The builder adds a file, then a folder, then a file, so the expected order below is the
    // order they were added, not the alphabetical order of the names.
    const QByteArray bytes = KmzBuilder()
                                 .add(QStringLiteral("z.txt"), "z")
                                 .addFolder(QStringLiteral("wpmz"))
                                 .add(QStringLiteral("a.txt"), "a")
                                 .build();
    const auto archive = KmzArchive::open(bytes);
    QVERIFY(archive);
    QCOMPARE(archive->entries().size(), size_t(3));
    QCOMPARE(archive->entries()[0].name, QStringLiteral("z.txt"));
    QCOMPARE(archive->entries()[1].name, QStringLiteral("wpmz/"));
    QVERIFY(archive->entries()[1].isFolder());
    QCOMPARE(archive->entries()[2].name, QStringLiteral("a.txt"));
    // read takes an entry's position in entries(), so index 2 is a.txt.
    QCOMPARE(archive->read(2), std::optional<QByteArray>("a"));
}

void TestKmzArchive::emptyEntryIsNotAReadFailure()
{
    // An empty payload gives a zero-length entry, and its read must be an engaged optional holding
    // an empty array rather than nullopt.
    const auto archive = KmzArchive::open(KmzBuilder().add(QStringLiteral("empty"), {}).build());
    QVERIFY(archive);
    const std::optional<QByteArray> content = archive->read(0);
    QVERIFY(content);
    QVERIFY(content->isEmpty());
}

void TestKmzArchive::corruptDataIsAReadFailure_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray payload = QByteArray("waypoint data ").repeated(200);
    const QByteArray good = KmzBuilder().add(QStringLiteral("w.wpml"), payload).build();
    // "w.wpml" is 6 characters long, so the loop XORs the ten bytes at offsets 38 to 47, which lie
    // inside the compressed stream.
    QByteArray damaged = good;
    // The deflate stream starts after the 30-byte local header and the name.
    for (int i = 30 + 6 + 2; i < 30 + 6 + 12; ++i)
        damaged[i] = char(damaged[i] ^ 0x5a);
    QTest::newRow("deflate stream damaged") << damaged;
    // The payload is 14 bytes repeated 200 times, 2800 in all, so a declared size of 100 is too
    // small and one of 2900 is too large.
    QTest::newRow("declared size too small") << KmzBuilder::withDeclaredSize(good, 100);
    QTest::newRow("declared size too large") << KmzBuilder::withDeclaredSize(good, quint32(payload.size() + 100));
    QTest::newRow("CRC wrong") << KmzBuilder::withCrc(good, 0x12345678);
}

void TestKmzArchive::corruptDataIsAReadFailure()
{
    QFETCH(QByteArray, bytes);
    const auto archive = KmzArchive::open(bytes);
    // Every damaged row still opens, so the damage must be caught when the entry is read.
    QVERIFY(archive);
    QString error;
    QVERIFY(!archive->read(0, &error));
    QVERIFY(!error.isEmpty());
}

void TestKmzArchive::entryLargerThanCapIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("waylines.wpml");
    // Names are archive data: placeholders in them must reach the message as written.
    QTest::newRow("holds %1") << QStringLiteral("50%1 off.wpml");
    QTest::newRow("holds %2B") << QStringLiteral("A%2B.wpml");
}

void TestKmzArchive::entryLargerThanCapIsRefused()
{
    QFETCH(QString, name);
    // Zeros deflate to a small fixture; the declared size alone is over the cap.
    const QByteArray big(qsizetype(kKmzMaxEntryBytes) + 1, '\0');
    const QByteArray bytes = KmzBuilder().add(name, big).build();
    // This check keeps the test about the declared size: the compressed fixture stays far below 1
    // MiB even though it expands to more than the cap.
    QVERIFY(bytes.size() < 1024 * 1024);
    const auto archive = KmzArchive::open(bytes);
    QVERIFY(archive);
    QString error;
    QVERIFY(!archive->read(0, &error));
    // The reported 67108865 is kKmzMaxEntryBytes + 1, so the cap is 67108864 bytes, and the name
    // must appear verbatim even when it holds %1 or %2B.
    QCOMPARE(error, QStringLiteral("Entry ") + name + QStringLiteral(" is too large (67108865 bytes)"));
}

void TestKmzArchive::writerCopiesAndAdds()
{
    const QByteArray source = KmzBuilder()
                                  .addFolder(QStringLiteral("wpmz"))
                                  .add(QStringLiteral("wpmz/empty.bin"), {})
                                  .build();
    const auto archive = KmzArchive::open(source);
    QVERIFY(archive);
    KmzArchiveWriter writer;
    writer.copyEntry(*archive, 0);
    // Shifting 0100600 left by 16 puts the Unix mode for a regular file with owner read and write
    // into the upper half of the external attributes, as zip tools do.
    writer.addFile(QStringLiteral("wpmz/ä.txt"), "content", 3, 0100600u << 16, KmzBuilder::kFixedTime + 10);
    // Entry 1 is copied after the added file, so the written order interleaves the two sources,
    // and the checks below expect copied entries to keep their mtime.
    writer.copyEntry(*archive, 1);
    const auto written = KmzArchive::open(writer.finish());
    QVERIFY(written);
    const auto &entries = written->entries();
    QCOMPARE(entries.size(), size_t(3));
    QCOMPARE(entries[0].name, QStringLiteral("wpmz/"));
    QCOMPARE(entries[0].mtime, archive->entries()[0].mtime);
    QCOMPARE(entries[1].name, QStringLiteral("wpmz/ä.txt"));
    // Method 8 is deflate.
    QCOMPARE(entries[1].compressionMethod, quint16(8));
    QCOMPARE(entries[1].externalAttributes >> 16, 0100600u);
    QCOMPARE(written->read(1), std::optional<QByteArray>("content"));
    QCOMPARE(entries[2].name, QStringLiteral("wpmz/empty.bin"));
    QCOMPARE(entries[2].mtime, archive->entries()[1].mtime);

    // A writer that was never given an entry must still produce bytes that open as an archive.
    KmzArchiveWriter empty;
    QVERIFY(KmzArchive::open(empty.finish()));
}

namespace {

// If QVERIFY or QCOMPARE fails here, only this helper returns early; the failure is recorded and
// the calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// Read from the file, an archive gives what the same bytes in memory give, and can be
// streamed and copied into a new archive.
void TestKmzArchive::fileReadsAsItsBytes()
{
    QTemporaryDir dir;
    const QByteArray bytes = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(5)));
    // The space and the non-ASCII letter in the file name make the test cover path encoding as
    // well.
    const QString path = dir.filePath(QStringLiteral("ä mission.kmz"));
    writeFile(path, bytes);
    const auto fromFile = KmzArchive::openFile(path);
    const auto fromBytes = KmzArchive::open(bytes);
    QVERIFY(fromFile && fromBytes);
    QCOMPARE(fromFile->entries().size(), fromBytes->entries().size());
    for (size_t i = 0; i < fromFile->entries().size(); ++i) {
        QCOMPARE(fromFile->entries()[i].name, fromBytes->entries()[i].name);
        QCOMPARE(fromFile->read(int(i)), fromBytes->read(int(i)));
    }
    KmzArchiveWriter writer;
    // Entry 0 is streamed from the file with a fixed time, and entry 1 is copied as stored; both
    // must read back exactly as the in-memory archive reads them.
    writer.streamFile(*fromFile, 0, KmzBuilder::kFixedTime);
    writer.copyEntry(*fromFile, 1);
    const auto written = KmzArchive::open(writer.finish());
    QVERIFY(written);
    QCOMPARE(written->read(0), fromBytes->read(0));
    QCOMPARE(written->read(1), fromBytes->read(1));
}

void TestKmzArchive::fileThatIsNoArchive_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << QStringLiteral("missing.kmz") << QStringLiteral("Not a file: ");
    QTest::newRow("folder") << QStringLiteral("folder.kmz") << QStringLiteral("Not a file: ");
    QTest::newRow("empty") << QStringLiteral("empty.kmz") << QStringLiteral("Not a zip archive: no bytes");
    // An empty expected prefix means this row only requires some non-empty reason, because
    // startsWith on an empty string is always true.
    QTest::newRow("garbage") << QStringLiteral("garbage.kmz") << QString();
    // A hole: costs no disk, and would cost its whole size if it were read.
    QTest::newRow("beyond the cap") << QStringLiteral("huge.kmz")
                                    << QStringLiteral("File is too large (%1 bytes)").arg(kKmzMaxFileBytes + 1);
}

void TestKmzArchive::fileThatIsNoArchive()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // Every fixture is created for each row in that row's own temporary directory, and the row's
    // name column picks which one to open.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.kmz")));
    writeFile(dir.filePath(QStringLiteral("empty.kmz")), {});
    writeFile(dir.filePath(QStringLiteral("garbage.kmz")), "not a zip archive at all");
    QFile huge(dir.filePath(QStringLiteral("huge.kmz")));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize(kKmzMaxFileBytes + 1));
    huge.close();
    QString reason;
    QVERIFY(!KmzArchive::openFile(dir.filePath(name), &reason));
    // reason is printed when the check fails so that an unexpected message can be seen.
    QVERIFY2(!reason.isEmpty() && reason.startsWith(error), qPrintable(reason));
}

// The archive shares the caller's bytes: what the caller does with its array afterwards
// does not reach the archive.
void TestKmzArchive::archiveKeepsItsBytes()
{
    QByteArray bytes = KmzBuilder().add(QStringLiteral("a.txt"), QByteArray("alpha ").repeated(100)).build();
    const auto archive = KmzArchive::open(bytes);
    QVERIFY(archive);
    // Filling and then clearing the caller's array must leave the archive able to return all 600
    // bytes of "alpha " repeated 100 times.
    bytes.fill('x');
    bytes.clear();
    QCOMPARE(archive->read(0), std::optional<QByteArray>(QByteArray("alpha ").repeated(100)));
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication, so the tests run without a GUI.
QTEST_GUILESS_MAIN(TestKmzArchive)
#include "tst_kmz_archive.moc"
