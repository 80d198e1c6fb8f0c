// What killed runs left on the PC, met at start-up.

#include "support/home_fakes.h"
#include "support/task_helpers.h"
#include "ui/home/home_leftovers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// No process has this id: Linux never hands out ids this high, Windows only multiples of 4.
const QString kEnded = QStringLiteral("2147483647");
const QString kUuid = QStringLiteral("5b1f3c2a-8d4e-4f6a-9b7c-0e1d2f3a4b5c");

QString ownPid()
{
    return QString::number(QCoreApplication::applicationPid());
}

void makeFolder(const QString &path, const QString &file = {})
{
    QVERIFY(QDir().mkpath(path));
    if (!file.isEmpty())
        writeTestFile(path + "/" + file, "X");
}

QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

QStringList entries(const QString &folder)
{
    return sorted(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}


} // namespace

class HomeLeftoversTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A run that ended in the middle of an overwrite or a download: its pending backups
    // are kept and named in the log, its working folders go; nothing of a live run is touched.
    void startUpSweep()
    {
        HomeFixture fx;
        HomePageState state(fx.services());
        const QString backups = fx.supportFile("overwrite_backups");
        const QString tmp = fx.paths.path("tmp");
        QTemporaryDir local;
        state.localFolderPath = local.path();

        makeFolder(backups);
        writeTestFile(backups + "/" + kUuid + "_20261216-051500." + kEnded + ".pending", "OLD KMZ");
        // The kept name is taken: the next free one is used.
        writeTestFile(backups + "/" + kUuid + "_20261216-051500.kmz", "EARLIER");
        writeTestFile(backups + "/" + kUuid + "_20261216-051700." + ownPid() + ".pending", "LIVE");
        makeFolder(tmp + "/quorvix_overwrite_" + kEnded + "_a1B2c3", kUuid + ".kmz");
        makeFolder(tmp + "/quorvix_overwrite_" + kEnded + "_d4E5f6", "device_backup.kmz");
        makeFolder(tmp + "/quorvix_overwrite_" + ownPid() + "_g7H8i9", kUuid + ".kmz");
        makeFolder(tmp + "/quorvix_overwrite_Xy12Zw", kUuid + ".kmz");
        makeFolder(tmp + "/quorvix_other_" + kEnded + "_a1B2c3");
        makeFolder(local.path() + "/.quorvix_download_" + kEnded + "_a1B2c3", "mission.kmz");
        makeFolder(local.path() + "/.quorvix_download_" + ownPid() + "_d4E5f6", "mission.kmz");
        makeFolder(local.path() + "/quorvix_download_" + kEnded + "_a1B2c3");
        writeTestFile(local.path() + "/route.kmz", "KMZ");

        await(state.sweepEarlierRunLeftovers());

        const QString kept = backups + "/" + kUuid + "_20261216-051500-1.kmz";
        QCOMPARE(entries(backups), sorted({kUuid + "_20261216-051500-1.kmz", kUuid + "_20261216-051500.kmz",
                                                kUuid + "_20261216-051700." + ownPid() + ".pending"}));
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), QByteArray("OLD KMZ"));
        QCOMPARE(fx.uiLog(state).filter("backup"), QStringList{"Device mission backup kept: " + kept});
        QCOMPARE(entries(tmp), sorted({"quorvix_other_" + kEnded + "_a1B2c3", "quorvix_overwrite_" + kEnded + "_d4E5f6",
                                            "quorvix_overwrite_" + ownPid() + "_g7H8i9", "quorvix_overwrite_Xy12Zw"}));
        QCOMPARE(entries(local.path()), sorted({".quorvix_download_" + ownPid() + "_d4E5f6",
                                                     "quorvix_download_" + kEnded + "_a1B2c3", "route.kmz"}));
    }

    // Without a support or temporary folder the rest is still swept, and start-up goes on.
    void startUpSweepWithoutFolders()
    {
        HomeFixture fx;
        fx.paths.failing << QStringLiteral("support") << QStringLiteral("tmp");
        HomePageState state(fx.services());
        QTemporaryDir local;
        state.localFolderPath = local.path();
        makeFolder(local.path() + "/.quorvix_download_" + kEnded + "_a1B2c3", "mission.kmz");
        await(state.sweepEarlierRunLeftovers());
        QCOMPARE(entries(local.path()), QStringList{});
    }

    // The names the sweep reads are the names the transfer code makes.
    void namesCarryTheProcess()
    {
        QVERIFY(leftovers::stagingFolderTemplate().startsWith("quorvix_overwrite_" + ownPid() + "_"));
        QVERIFY(leftovers::downloadFolderTemplate().startsWith(".quorvix_download_" + ownPid() + "_"));
        const QString pending = leftovers::pendingBackupPath("/b", kUuid, QDateTime(QDate(2026, 12, 16), QTime(5, 15, 0)));
        QCOMPARE(pending, "/b/" + kUuid + "_20261216-051500." + ownPid() + ".pending");
    }
};

QTEST_MAIN(HomeLeftoversTest)
#include "tst_home_leftovers.moc"
