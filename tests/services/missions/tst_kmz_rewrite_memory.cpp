// Peak memory of the author rewrite over a small KMZ of large entries. The rewrite runs
// in a child process (this binary again, with "--rewrite-peak <file>") so that its peak
// resident size is its own; the sanitizers' allocators distort it, so the sanitizer
// build skips the test.
#include "core/process_runner.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "support/kmz_builder.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <cstdio>

using namespace quorvix;
using quorvix::test::await;
using quorvix::test::KmzBuilder;

namespace {

constexpr qsizetype kEntryBytes = 32 * 1024 * 1024;
constexpr int kEntries = 6;

long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child: prints "<peak before, KiB> <peak after, KiB> <output bytes>".
int rewritePeak(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray kmz = file.readAll();
    const long before = peakResidentKb();
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmz);
    const long after = peakResidentKb();
    std::printf("%ld %ld %lld\n", before, after, static_cast<long long>(rewritten.size()));
    return 0;
}

} // namespace

class TestKmzRewriteMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void peakStaysBelowTwoEntriesAndOutput();
};

void TestKmzRewriteMemory::peakStaysBelowTwoEntriesAndOutput()
{
    if (quorvix::test::kSanitizedBuild)
        QSKIP("peak resident size is not meaningful under the sanitizers");
    // One shared buffer for all entries keeps the fixture's own footprint small.
    const QByteArray content = QByteArray("<Placemark/>\n").repeated(kEntryBytes / 13 + 1).left(kEntryBytes);
    KmzBuilder builder;
    builder.add(QStringLiteral("wpmz/template.kml"), KmzBuilder::templateWithAuthor("DJI Fly"));
    for (int i = 0; i < kEntries; ++i)
        builder.add(QStringLiteral("wpmz/res/part%1.bin").arg(i), content);
    const QByteArray kmz = builder.build();
    QVERIFY(kmz.size() < 2 * 1024 * 1024);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.kmz"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(kmz), kmz.size());
    file.close();

    ProcessRequest request;
    request.program = QCoreApplication::applicationFilePath();
    request.arguments = {QStringLiteral("--rewrite-peak"), path};
    const ProcessResult result = await(runProcess(request), 120000);
    QVERIFY2(result.started && !result.crashed && result.exitCode == 0, result.stderrBytes.constData());
    const QList<QByteArray> fields = result.stdoutBytes.trimmed().split(' ');
    QCOMPARE(fields.size(), 3);
    const qint64 growth = (fields[1].toLongLong() - fields[0].toLongLong()) * 1024;
    const qint64 limit = 2 * qint64(kEntryBytes) + fields[2].toLongLong();
    QVERIFY2(growth < limit, qPrintable(QStringLiteral("peak grew by %1 bytes, limit %2")
                                            .arg(QString::number(growth), QString::number(limit))));
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--rewrite-peak") == 0)
        return rewritePeak(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestKmzRewriteMemory test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kmz_rewrite_memory.moc"
