// What killed runs left on the PC, met at start-up.

#include "support/home_fakes.h"
#include "support/task_helpers.h"
#include "ui/home/home_leftovers.h"
#include "ui/home/home_page_state.h"

#include "services/local_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// No process has this id: Linux never hands out ids this high, Windows only multiples of 4.
const QString kEnded = QStringLiteral("2147483647");
// Mission id used as the leading part of backup, part and staging names in these tests.
const QString kUuid = QStringLiteral("5b1f3c2a-8d4e-4f6a-9b7c-0e1d2f3a4b5c");

// This run's process id as text. Names carrying it belong to the live run, so every sweep below
// must leave them in place.
QString ownPid()
{
    return QString::number(QCoreApplication::applicationPid());
}

// Creates `path` with its parents. When `file` is given, it also writes a one-byte "X" file of
// that name inside, so the folder is not empty.
void makeFolder(const QString &path, const QString &file = {})
{
    QVERIFY(QDir().mkpath(path));
    if (!file.isEmpty())
        writeTestFile(path + "/" + file, "X");
}

// Takes the list by value and sorts the copy, so that comparisons do not depend on the order the
// file system lists entries in.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// Direct children of `folder`, hidden and system entries included and "." and ".." left out,
// sorted by name.
QStringList entries(const QString &folder)
{
    return sorted(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System));
}

void makeLink(const QString &target, const QString &link)
{
    // POSIX `symlink` returns 0 on success. The target need not exist, and the link is made as
    // given, not resolved.
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Every entry below folder, links not followed: "<path>: <content>", "<path>/" or "<path> -> <target>".
QStringList tree(const QString &folder)
{
    // Walks the whole tree without following links, because QDirIterator only follows them when
    // asked to.
    QStringList lines;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        // Strips the folder prefix but keeps the separator: for folder "/t" and entry "/t/a/b.kmz"
        // this gives "/a/b.kmz".
        const QString path = info.filePath().mid(folder.size());
        // Checked before `isDir`, because `isDir` answers for a link's target, and a link to a
        // folder would otherwise print as "<path>/".
        if (info.isSymLink()) {
            lines << path + " -> " + info.symLinkTarget();
        } else if (info.isDir()) {
            lines << path + "/";
        } else {
            QFile file(info.filePath());
            // A file that cannot be opened still shows up, as "<path>: ?", so a change in its
            // readability also changes the snapshot.
            lines << path + ": " + (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : "?");
        }
    }
    // QDirIterator's order is unspecified, so the lines are sorted before two snapshots are
    // compared.
    return sorted(lines);
}


} // namespace

// Tests the start-up sweep of what earlier runs left in the backups folder, the temporary folder
// and the missions folder. It also checks the names the transfer code makes, and the sweep's
// refusal to follow links or to touch other users' entries.
class HomeLeftoversTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A run that ended in the middle of an overwrite or a download: its pending backups
    // are kept and named in the log, its working folders go; nothing of a live run is touched.
    void startUpSweep()
    {
        // The fixture provides the support and temporary folders the sweep reads. The missions
        // folder comes from `local`, assigned below.
        HomeFixture fx;
        HomePageState state(fx.services());
        const QString backups = fx.supportFile("overwrite_backups");
        const QString tmp = fx.paths.path("tmp");
        QTemporaryDir local;
        state.localFolderPath = local.path();

        makeFolder(backups);
        // A pending backup of an ended run that holds the device's bytes. It must be kept as a
        // ".kmz", not deleted.
        writeTestFile(backups + "/" + kUuid + "_20261216-051500." + kEnded + ".pending", "OLD KMZ");
        // The kept name is taken: the next free one is used.
        writeTestFile(backups + "/" + kUuid + "_20261216-051500.kmz", "EARLIER");
        // Same id and same kind of name, but carrying this process's pid, so it belongs to a live
        // run and stays as it is.
        writeTestFile(backups + "/" + kUuid + "_20261216-051700." + ownPid() + ".pending", "LIVE");
        // Claimed, but the run ended before the device's copy came: nothing to keep.
        writeTestFile(backups + "/" + kUuid + "_20261216-052000." + kEnded + ".pending", "");
        // A get folder of the ended run inside the backups folder. It goes along with the pending
        // file inside it.
        makeFolder(backups + "/.quorvix-get-" + kEnded + "-9", kUuid + "_20261216-051800." + kEnded + ".pending");
        // A part file of the ended run inside the backups folder. It is removed.
        writeTestFile(backups + "/.quorvix-part-" + kEnded + "-8-" + kUuid + "_20261216-051900." + kEnded + ".pending",
                      "PART");
        // Staging folder of the ended run that holds only the mission KMZ. It is removed.
        makeFolder(tmp + "/quorvix-overwrite-" + kEnded + "-a1B2c3", kUuid + ".kmz");
        // Staging folder of the ended run that holds a device_backup.kmz. The check below expects
        // this folder to remain.
        makeFolder(tmp + "/quorvix-overwrite-" + kEnded + "-d4E5f6", "device_backup.kmz");
        // Staging folder of the live run. It stays, even though its contents match the one removed
        // above.
        makeFolder(tmp + "/quorvix-overwrite-" + ownPid() + "-g7H8i9", kUuid + ".kmz");
        // Scratch folders of the ended run for the adb, MTP and iOS transports. All three must go,
        // including the nested "read.bin/inner" under the iOS one.
        makeFolder(tmp + "/quorvix-adb-" + kEnded + "-1", "preview.png");
        makeFolder(tmp + "/quorvix-mtp-" + kEnded + "-2", "read.bin");
        makeFolder(tmp + "/quorvix-ios-" + kEnded + "-3/read.bin", "inner");
        // Download folders in the missions folder. Both ended-run folders go, including one with a
        // get folder nested inside. The live run's folder stays.
        makeFolder(local.path() + "/.quorvix-download-" + kEnded + "-1", "mission.kmz");
        makeFolder(local.path() + "/.quorvix-download-" + kEnded + "-2/.quorvix-get-" + kEnded + "-3", "mission.kmz");
        makeFolder(local.path() + "/.quorvix-download-" + ownPid() + "-4", "mission.kmz");
        makeFolder(local.path() + "/.quorvix-get-" + kEnded + "-5", kUuid + ".kmz");
        writeTestFile(local.path() + "/.quorvix-part-" + kEnded + "-6-" + kUuid + ".kmz", "PART");
        // A plain user file in the missions folder. No name rule matches it, so it must survive.
        writeTestFile(local.path() + "/route.kmz", "KMZ");

        await(state.sweepEarlierRunLeftovers());

        // "051500.kmz" was taken by the earlier file, so the kept backup gets "-1" before the
        // extension, the next free name.
        const QString kept = backups + "/" + kUuid + "_20261216-051500-1.kmz";
        // After the sweep, only the kept copy, the earlier file and the live run's pending file
        // remain. The empty pending file, the get folder and the part file are gone.
        QCOMPARE(entries(backups), sorted({kUuid + "_20261216-051500-1.kmz", kUuid + "_20261216-051500.kmz",
                                                kUuid + "_20261216-051700." + ownPid() + ".pending"}));
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), QByteArray("OLD KMZ"));
        // Exactly one log line mentions a backup, and it gives the full path of the copy that was
        // kept.
        QCOMPARE(fx.uiLog(state).filter("backup"), QStringList{"Device mission backup kept: " + kept});
        QCOMPARE(entries(tmp), sorted({"quorvix-overwrite-" + kEnded + "-d4E5f6", "quorvix-overwrite-" + ownPid() + "-g7H8i9"}));
        QCOMPARE(entries(local.path()), sorted({".quorvix-download-" + ownPid() + "-4", "route.kmz"}));
    }

    // Without a support or temporary folder the rest is still swept, and start-up goes on.
    void startUpSweepWithoutFolders()
    {
        HomeFixture fx;
        // Path lookups for "support" and "tmp" fail. The sweep must skip those places and still
        // clear the missions folder.
        fx.paths.failing << QStringLiteral("support") << QStringLiteral("tmp");
        HomePageState state(fx.services());
        QTemporaryDir local;
        state.localFolderPath = local.path();
        makeFolder(local.path() + "/.quorvix-download-" + kEnded + "-1", "mission.kmz");
        await(state.sweepEarlierRunLeftovers());
        // The ended run's download folder is gone, which shows that the rest of the sweep still
        // ran after the two failed lookups.
        QCOMPARE(entries(local.path()), QStringList{});
    }

    // The names the sweep reads are the names the transfer code makes.
    void namesCarryTheProcess()
    {
        // The staging template is "quorvix-overwrite-<pid>-" followed by a random part, the same
        // shape the sweep parses.
        QVERIFY(leftovers::stagingFolderTemplate().startsWith("quorvix-overwrite-" + ownPid() + "-"));
        QTemporaryDir local;
        // The folder is created for real, so its name also carries a random part after the pid.
        const QString download = leftovers::createDownloadFolder(local.path());
        QVERIFY2(QFileInfo(download).fileName().startsWith(".quorvix-download-" + ownPid() + "-"), qPrintable(download));
        // Returns the path it claimed. The name is "<uuid>_<yyyyMMdd-HHmmss>.<pid>.pending"; for
        // the time 05:15:00 the time part reads "051500".
        const std::optional<QString> pending =
            leftovers::claimPendingBackupPath(local.path(), kUuid, QDateTime(QDate(2026, 12, 16), QTime(5, 15, 0)));
        QCOMPARE(pending, local.path() + "/" + kUuid + "_20261216-051500." + ownPid() + ".pending");
        // Round trip: a scratch name built for kind "old" and file "my-route.kmz" must parse back
        // into the same kind, this pid and the same original name.
        const auto aside = local_files::parseScratchName(
            local_files::scratchName(local_files::ScratchPlace::besideUserFiles, "old", "my-route.kmz"),
            local_files::ScratchPlace::besideUserFiles);
        QVERIFY(aside);
        QCOMPARE(aside->kind, "old");
        QCOMPARE(aside->pid, QCoreApplication::applicationPid());
        QCOMPARE(aside->original, "my-route.kmz");
    }

    // A folder of a staging name, planted by someone else, whose sub-folder is swapped for a
    // link to another folder while the sweep empties it: nothing outside it goes.
    void sweepNeverFollowsASwappedLink()
    {
#ifndef Q_OS_LINUX
        // RENAME_EXCHANGE of `renameat2` exists only on Linux, so other platforms skip this test.
        QSKIP("renameat2 exchange is Linux's");
#else
        QTemporaryDir root;
        const QString tmp = root.filePath("tmp");
        const QString outside = root.filePath("outside");
        makeFolder(tmp);
        makeFolder(outside);
        // Twenty files outside the swept folder. All of them must still be there after every
        // round.
        for (int n = 0; n < 20; ++n)
            writeTestFile(QStringLiteral("%1/keep%2.kmz").arg(outside).arg(n), "MINE");
        // The swap races the sweep, so the test repeats it 40 times, each with a fresh planted
        // folder, to give the race many chances to hit.
        for (int round = 0; round < 40; ++round) {
            // Uses the ended pid and a round number as the counter, so the sweep takes the planted
            // folder for a dead run's staging folder.
            const QString planted = QStringLiteral("%1/quorvix-overwrite-%2-%3").arg(tmp, kEnded).arg(round);
            for (int n = 0; n < 20; ++n)
                writeTestFile(QStringLiteral("%1/sub/f%2.kmz").arg(planted).arg(n), "X");
            // "swap" starts as a link to `outside`. Exchanging it with "sub" puts that link where
            // the sweep expects a plain sub-folder.
            makeLink(outside, planted + "/swap");
            const QByteArray sub = QFile::encodeName(planted + "/sub");
            const QByteArray swap = QFile::encodeName(planted + "/swap");
            std::atomic<bool> done{false};
            // Swaps "sub" and "swap" atomically in a tight loop, so at any moment "sub" may be the
            // link. The return value is ignored on purpose, because an exchange fails once the
            // sweep has removed one of the two names.
            std::thread swapper([&] {
                while (!done)
                    ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
            });
            // Only the temporary folder is given; the other two places are left out.
            leftovers::sweepEarlierRuns(std::nullopt, tmp, std::nullopt);
            // Stops the loop, then joins before the next round, because the thread refers to
            // `sub`, `swap` and `done`, which belong to this iteration.
            done = true;
            swapper.join();
            QCOMPARE(QDir(outside).entryList(QDir::Files).size(), 20);
        }
#endif
    }

    // What another user owns is never removed: a staging name of theirs, or a file of theirs
    // inside a folder of this user's.
    void sweepLeavesWhatAnotherUserOwns()
    {
        QTemporaryDir tmp;
        // A staging-shaped folder that will belong to another user, next to one of this user's
        // that holds another user's file.
        const QString theirs = tmp.filePath("quorvix-adb-" + kEnded + "-1");
        const QString mine = tmp.filePath("quorvix-mtp-" + kEnded + "-2");
        makeFolder(theirs, "read.bin");
        makeFolder(mine, "read.bin");
        writeTestFile(mine + "/theirs.bin", "THEIRS");
        // Any uid other than the test's own. `chown` to it succeeds only with privilege.
        const uid_t other = 65534;
        // Without privilege the ownership cannot change and the test has no case to check, so it
        // skips.
        if (::chown(QFile::encodeName(theirs).constData(), other, other) != 0
            || ::chown(QFile::encodeName(mine + "/theirs.bin").constData(), other, other) != 0)
            QSKIP("handing a file to another user takes root");
        leftovers::sweepEarlierRuns(std::nullopt, tmp.path(), std::nullopt);
        // The other user's folder is untouched. This user's folder loses its own "read.bin" but
        // keeps the foreign file, and therefore stays.
        QCOMPARE(tree(tmp.path()), sorted({"/quorvix-adb-" + kEnded + "-1/", "/quorvix-adb-" + kEnded + "-1/read.bin: X",
                                           "/quorvix-mtp-" + kEnded + "-2/", "/quorvix-mtp-" + kEnded + "-2/theirs.bin: THEIRS"}));
    }

    // The user's own files with names like those this program leaves, in the missions folder,
    // in a mission's folder a write goes into, and in the temporary folder: all stay as they
    // are, through the start-up sweep and a write beside them.
    void lookAlikeUserFilesStay_data()
    {
        // Each row puts one entry named like a program leftover in one of three places: the
        // missions folder, a mission's own folder, or the temporary folder. `kind` gives the
        // entry's form and `sibling` an optional neighbouring file.
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sibling");
        // Every row uses the ended pid, so only the name's shape and the entry's form keep it from
        // being swept.
        const QString e = kEnded;
        const auto row = [](const char *label, const QString &place, const QString &name, const QString &kind,
                            const QString &sibling = {}) {
            QTest::newRow(label) << place << name << kind << sibling;
        };
        // Underscore names with a ".old" ending. The second row also has the plain name as a
        // neighbour, as an aside of a real file would.
        row("aside of an older form, name free", "missions", ".thesis.txt." + e + "_4.old", "file");
        row("aside of an older form, name taken", "missions", ".budget.xls." + e + "_2.old", "file", "budget.xls");
        row("download folder of an older form", "missions", ".quorvix_download_" + e + "_userstuff", "folder");
        // A well-formed download name whose folder holds a user's "notes.txt" rather than a
        // downloaded mission.
        row("marked download folder, a user's file", "missions", ".quorvix-download-" + e + "-1", "folder");
        row("marked download folder, a link", "missions", ".quorvix-download-" + e + "-1", "folder link");
        row("marked aside, a user's kind", "missions", ".quorvix-old-" + e + "-1-notes.txt", "file");
        row("marked part, a link", "missions", ".quorvix-part-" + e + "-1-route.kmz", "file link");
        // Rows for "mission" are placed in a folder named after the mission id, the folder a write
        // goes into.
        row("part of an older form", "mission", "." + kUuid + ".kmz." + e + "_3.part", "file");
        row("marked part, a user's kind", "mission", ".quorvix-part-" + e + "-1-thesis.doc", "file");
        row("marked aside, a link", "mission", ".quorvix-old-" + e + "-1-route.kmz", "file link");
        row("marked aside, a folder", "mission", ".quorvix-old-" + e + "-1-route.kmz", "folder");
        // A marked aside with no counter between the pid and the file name.
        row("marked aside without a counter", "mission", ".quorvix-old-" + e + "-route.kmz", "file");
        row("staging folder of an older form", "temporary", "quorvix_overwrite_" + e + "_a1B2c3", "folder");
        // A staging name that ends right after the pid, without a counter.
        row("staging name without a counter", "temporary", "quorvix-overwrite-" + e, "folder");
        row("staging name, a file", "temporary", "quorvix-overwrite-" + e + "-1", "file");
        row("staging name, a link", "temporary", "quorvix-overwrite-" + e + "-1", "folder link");
        // A well-formed marker name, but with a kind the program does not use.
        row("unknown kind", "temporary", "quorvix-notes-" + e + "-1", "folder");
        // A download name placed in the temporary folder, where download folders are not made.
        row("download name in the temporary folder", "temporary", ".quorvix-download-" + e + "-1", "folder");
    }
    void lookAlikeUserFilesStay()
    {
        QFETCH(QString, place);
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, sibling);
        HomeFixture fx;
        HomePageState state(fx.services());
        QTemporaryDir local;
        QTemporaryDir elsewhere;
        state.localFolderPath = local.path();
        // Chooses which folder the entry goes in. Anything other than "missions" or "mission"
        // means the temporary folder.
        const QString folder = place == "missions" ? local.path()
                             : place == "mission"  ? local.path() + "/" + kUuid
                                                   : fx.paths.path("tmp");
        makeFolder(folder);
        // The links made below point into this separate folder. Its snapshot shows whether
        // anything acted through a link.
        makeFolder(elsewhere.path(), "mission.kmz");
        const QString path = folder + "/" + name;
        // The last branch covers "folder link": a link to the `elsewhere` folder itself.
        if (kind == "file")
            writeTestFile(path, "USER'S");
        else if (kind == "folder")
            makeFolder(path, "notes.txt");
        else if (kind == "file link")
            makeLink(elsewhere.path() + "/mission.kmz", path);
        else
            makeLink(elsewhere.path(), path);
        if (!sibling.isEmpty())
            writeTestFile(folder + "/" + sibling, "SIBLING");
        // Snapshots are taken after the sibling is written, so the comparison covers both the
        // entry and its neighbour.
        const QStringList before = tree(folder);
        const QStringList elsewhereBefore = tree(elsewhere.path());

        await(state.sweepEarlierRunLeftovers());
        // A write runs in the same folder as the entry too, except in the temporary folder, where
        // missions are not written.
        if (place != "temporary")
            local_files::writeFileReplacing(folder + "/written.kmz", "NEW");

        QStringList after = tree(folder);
        // Removes the single line the write added. Everything else, including any scratch the
        // write used, must match the snapshot from before.
        after.removeAll("/written.kmz: NEW");
        QCOMPARE(after, before);
        // Link targets must also be unchanged, so nothing was removed or written through a link.
        QCOMPARE(tree(elsewhere.path()), elsewhereBefore);
    }
};

// QTEST_MAIN creates the application object, which `QCoreApplication::applicationPid` and the
// event-driven awaits need.
QTEST_MAIN(HomeLeftoversTest)
#include "tst_home_leftovers.moc"
