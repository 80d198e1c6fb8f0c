/*
 * Tests the local missions side of `HomePageState`: path and disk-root helpers, the folder scan,
 * the start-up folder choice, browsing, deleting, downloads into the local folder, and local
 * preview saving. Scans run through `scanLocalMissions`, which fills `localMissions`,
 * `selectedLocalMission` and `localMissionFingerprints`. Checks read those fields, the snack texts
 * and the UI log. Files are written with `writeAt`, which sets their modification time, because
 * the scan lists missions newest first and fingerprints use that time. `init` resets the mission
 * service before every test function.
 */
#include "core/errors.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/storage_work.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QtTest>

#include <algorithm>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// A three-waypoint mission KMZ whose template names `author`. The default author differs from the
// program's, so a download of it gets its author rewritten.
QByteArray mission(const QByteArray &author = "DJI Fly")
{
    return KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(3)), KmzBuilder::templateWithAuthor(author));
}

// Writes the bytes, then sets the modification time to `secs`. Scan order and the
// "<seconds>:<size>" fingerprint both read that time.
void writeAt(const QString &path, const QByteArray &bytes, qint64 secs)
{
    writeTestFile(path, bytes);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(at(secs), QFileDevice::FileModificationTime));
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    // A missing file reads as "<missing>", so it never compares equal to an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void createEmptyFiles(const QString &folder, int count)
{
    QVERIFY(QDir().mkpath(folder));
    // Files are named with a five-digit zero-padded counter; for example, i = 42 gives
    // "IMG_00042.jpg".
    for (int i = 0; i < count; ++i)
        QVERIFY(QFile(QStringLiteral("%1/IMG_%2.jpg").arg(folder).arg(i, 5, 10, QLatin1Char('0'))).open(QIODevice::WriteOnly));
}

// Keeps the scan's order, so a comparison against this list also checks that missions are sorted
// newest first.
QStringList relativePaths(const QList<LocalMission> &missions, const QString &root)
{
    QStringList out;
    for (const LocalMission &m : missions)
        out << QDir(root).relativeFilePath(m.path);
    return out;
}

} // namespace

class HomeLocalTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function, so nothing the mission service held for one test carries
    // into the next.
    void init() { MissionService::resetForTests(); }

    void rootTest_data()
    {
        // Leading and trailing spaces are ignored, and either separator counts.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("root");
        QTest::newRow("drive") << "D:" << true;
        QTest::newRow("drive backslash") << "D:\\" << true;
        QTest::newRow("drive slashes") << " E:// " << true;
        QTest::newRow("drive folder") << "C:\\Missions" << false;
        // A UNC server, or a share with or without its trailing separator, is a root. A folder
        // inside a share is not.
        QTest::newRow("server") << "\\\\server" << true;
        QTest::newRow("share") << "\\\\server\\share\\" << true;
        QTest::newRow("share mixed") << "\\\\server/share" << true;
        QTest::newRow("share folder") << "\\\\server\\share\\missions" << false;
        // A path of only spaces is no root.
        QTest::newRow("empty") << "  " << false;
        QTest::newRow("posix") << "/home/pilot" << false;
        QTest::newRow("posix root") << " / " << true;
        QTest::newRow("posix root doubled") << "//" << true;
    }
    void rootTest()
    {
        QFETCH(QString, path);
        QFETCH(bool, root);
        QCOMPARE(HomePageState::isRootDirectoryPath(path), root);
    }

    // A mount point is a disk root: its device differs from its parent's.
    void diskRoot_data()
    {
        // Each "path=id" entry is one answer of the device lookup. A path with no entry stands for
        // a lookup that fails.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("devices"); // "path=device id" of the lookup
        QTest::addColumn<bool>("root");
        // The trailing slash is dropped, then the folder is compared with its ".." entry. Here the
        // ids 9 and 5 differ, so the folder is a mount root.
        QTest::newRow("mount root") << "/media/pilot/SD/" << QStringList{"/media/pilot/SD=9", "/media/pilot/SD/..=5"}
                                    << true;
        QTest::newRow("folder on the same device")
            << "/media/pilot/SD/missions" << QStringList{"/media/pilot/SD/missions=9", "/media/pilot/SD/missions/..=9"}
            << false;
        // When either lookup fails, the answer is "not a root".
        QTest::newRow("parent unreadable") << "/srv/x" << QStringList{"/srv/x=9"} << false;
        QTest::newRow("folder unreadable") << "/srv/x" << QStringList{"/srv/x/..=9"} << false;
        // "/" and a drive root are decided by their text, so the empty table is never consulted.
        QTest::newRow("root, no lookup needed") << "/" << QStringList{} << true;
        QTest::newRow("drive, no lookup needed") << "E:\\" << QStringList{} << true;
    }
    void diskRoot()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, devices);
        QFETCH(bool, root);
        QHash<QString, quint64> table;
        // For "/a=9", the first section gives the key "/a" and the rest after "=" gives 9.
        for (const QString &pair : devices)
            table.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1).toULongLong());
        // Unknown paths answer nullopt, the same as a failed device lookup.
        const auto lookup = [&table](const QString &p) -> std::optional<quint64> {
            const auto found = table.constFind(p);
            return found == table.constEnd() ? std::nullopt : std::optional<quint64>(*found);
        };
        QCOMPARE(HomePageState::isDiskRoot(path, lookup), root);
    }

    // "/" and a real mount point of this machine are scanned without their sub-folders,
    // with the disk-root snack bar; a folder inside a mount is walked.
    void diskRootScan_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("root");
        QTest::newRow("system root") << "/" << true;
        QTest::newRow("mount point") << "/proc" << true;
        // An empty folder here means a temporary tree holding one mission in a sub-folder.
        QTest::newRow("folder") << QString() << false;
    }
    void diskRootScan()
    {
        QFETCH(QString, folder);
        QFETCH(bool, root);
        // Checks that "/proc" really is on a different device than "/", because the row depends on
        // it being a mount point.
        if (folder == QLatin1String("/proc")
            && HomePageState::fileSystemDeviceOf("/proc") == HomePageState::fileSystemDeviceOf("/"))
            QSKIP("/proc is not a mount point here");
        SendRig rig(ConnectionType::adb);
        QTemporaryDir tree;
        if (folder.isEmpty()) {
            folder = tree.path();
            writeAt(folder + "/sub/m.kmz", mission(), 1700000100);
        }
        HomePageState &state = *rig.state;
        state.localFolderPath = folder;
        await(state.scanLocalMissions());
        const QStringList snacks = rig.fx.snacks.texts();
        // A disk root gives exactly one snack, and its sub-folders are not walked, so none of the
        // missions below are found.
        QCOMPARE(snacks.size(), root ? 1 : 0);
        if (root)
            QVERIFY2(snacks.first().startsWith("You selected a disk root as the missions folder."), qPrintable(snacks.first()));
        // For the temporary tree, the mission in "sub" is found because the scan walks
        // sub-folders.
        QVERIFY(rig.uiLog().contains(root ? "Local missions found: 0." : "Local missions found: 1."));
    }

    void relativeDirectories_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("relative");
        // Trailing separators and letter case are ignored, so "/r/" and "/R" are the same folder,
        // which has no relative path.
        QTest::newRow("same") << "/r/" << "/R" << "<none>";
        QTest::newRow("below") << "/r" << "/r/a/b" << "a/b";
        QTest::newRow("root with separator") << "C:\\" << "C:\\2024\\farm" << "2024/farm";
        QTest::newRow("case") << "D:\\Missions\\\\" << "d:\\missions\\A\\\\2024" << "A/2024";
        // "/rx/a" is not inside "/r", so only the last segment, "a", is returned, as it is for a
        // folder elsewhere.
        QTest::newRow("prefix only") << "/r" << "/rx/a" << "a";
        QTest::newRow("elsewhere") << "/r" << "/other/x" << "x";
    }
    void relativeDirectories()
    {
        QFETCH(QString, root);
        QFETCH(QString, dir);
        QFETCH(QString, relative);
        QCOMPARE(HomePageState::relativeDirectoryPath(root, dir).value_or("<none>"), relative);
    }

    void pathHelpers()
    {
        // Spaces and trailing separators are trimmed, but a bare root keeps its separator.
        QCOMPARE(HomePageState::trimTrailingPathSeparators(" C:\\ "), QStringLiteral("C:\\"));
        QCOMPARE(HomePageState::trimTrailingPathSeparators("D:\\Missions\\\\"), QStringLiteral("D:\\Missions"));
        QCOMPARE(HomePageState::trimTrailingPathSeparators("/"), QStringLiteral("/"));
        // Runs of either separator collapse into a single "/", and empty segments are dropped.
        QCOMPARE(HomePageState::normalizeDisplayPath("a\\\\b//c"), QStringLiteral("a/b/c"));
        QCOMPARE(HomePageState::pathSegments("/a//b\\"), (QStringList{"a", "b"}));
        // With no segment to take, the basename is the input unchanged.
        QCOMPARE(HomePageState::pathBasename("//"), QStringLiteral("//"));
        const QSet<QString> dirs{"2024/farm", "2023/farm", "survey/roads"};
        // "farm" alone would name both 2024/farm and 2023/farm, so the full path is kept; "roads"
        // is unique, so it is enough.
        QCOMPARE(HomePageState::shortUniqueDirectoryLabel("2024/farm", dirs), QStringLiteral("2024/farm"));
        QCOMPARE(HomePageState::shortUniqueDirectoryLabel("survey/roads", dirs), QStringLiteral("roads"));
        const QSet<QString> nested{"a/b", "b"};
        // "b" alone would clash with the folder "b", so "a/b" keeps both segments.
        QCOMPARE(HomePageState::shortUniqueDirectoryLabel("a/b", nested), QStringLiteral("a/b"));
        QCOMPARE(HomePageState::shortUniqueDirectoryLabel("b", nested), QStringLiteral("b"));
    }

    // A tree with every kind of entry the walk must pass over.
    void scanTree()
    {
        SendRig rig(ConnectionType::adb);
        QTemporaryDir tree;
        const QString r = tree.path();
        // An upper-case ".KMZ" is accepted. ".kmz.bak" and an unparsable "x.kmz" are not listed.
        writeAt(r + "/Mission.KMZ", mission(), 1700000500);
        writeAt(r + "/mission.kmz.bak", mission(), 1700000500);
        writeAt(r + "/x.kmz", "not a mission", 1700000500);
        // deep5 sits five folders down and is listed. deep6 sits six down and is not.
        writeAt(r + "/l1/l2/l3/l4/l5/deep5.kmz", mission(), 1700000100);
        writeAt(r + "/l1/l2/l3/l4/l5/l6/deep6.kmz", mission(), 1700000100);
        // Missions inside these folder names are skipped by the walk.
        for (const char *skipped : {"Temp", "node_modules", "Program Files", ".git", "Cache"})
            writeAt(r + "/" + skipped + "/s.kmz", mission(), 1700000100);
        writeAt(r + "/A/2024/farm/a.kmz", mission(), 1700000300);
        writeAt(r + "/B/2023/farm/b.kmz", mission(), 1700000200);
        // A link from inside the tree back to its root must not make the walk loop.
        QVERIFY(QFile::link(r, r + "/A/loop"));
        // A link to a listed mission is not listed a second time.
        QVERIFY(QFile::link(r + "/Mission.KMZ", r + "/link.kmz"));

        HomePageState &state = *rig.state;
        state.localFolderPath = r;
        await(state.scanLocalMissions());
        // Newest first by modification time: 1700000500, then 300, then 200, then 100 at the end.
        QCOMPARE(relativePaths(state.localMissions, r),
                 (QStringList{"Mission.KMZ", "A/2024/farm/a.kmz", "B/2023/farm/b.kmz", "l1/l2/l3/l4/l5/deep5.kmz"}));
        // A mission at the root has no label. The deep one is labelled "l5", the shortest label
        // unique among the folders.
        QCOMPARE(state.localMissions[0].directoryLabel, std::nullopt);
        QCOMPARE(state.localMissions[1].directoryLabel, std::optional<QString>("2024/farm"));
        QCOMPARE(state.localMissions[2].directoryLabel, std::optional<QString>("2023/farm"));
        QCOMPARE(state.localMissions[3].directoryLabel, std::optional<QString>("l5"));
        QCOMPARE(state.localMissions[0].waypointCount, std::optional<int>(3));
        QCOMPARE(state.selectedLocalMission->path, r + "/Mission.KMZ");
        // The fingerprint is the modification seconds and the byte size, joined by a colon.
        QCOMPARE(state.localMissionFingerprints.value(r + "/Mission.KMZ"),
                 QStringLiteral("1700000500:%1").arg(mission().size()));
        QVERIFY(rig.uiLog().contains("Local missions found: 4."));
        QVERIFY(!state.scanningLocalMissions);

        // With sub-folders turned off, only the root's own mission is listed, and no snack is
        // shown.
        state.includeLocalMissionSubfolders = false;
        await(state.scanLocalMissions());
        QCOMPARE(relativePaths(state.localMissions, r), QStringList{"Mission.KMZ"});
        QVERIFY(rig.fx.snacks.texts().isEmpty());
    }

    // Photos by the ten thousand beside the missions, in one folder or spread over a tree:
    // the walk is listed away from the window and never grows the stack per entry.
    void bigFolder_data()
    {
        QTest::addColumn<bool>("subfolders");
        QTest::addColumn<int>("folders");
        QTest::newRow("one folder") << false << 1;
        QTest::newRow("tree") << true << 50;
    }
    void bigFolder()
    {
        QFETCH(bool, subfolders);
        QFETCH(int, folders);
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir tree;
        const QString r = tree.path();
        // Fifty thousand files in all: 50000 in one folder, or 50000 / 50 = 1000 in each of 50
        // folders.
        const int perFolder = 50000 / folders;
        for (int f = 0; f < folders; ++f)
            createEmptyFiles(folders == 1 ? r : QStringLiteral("%1/f%2/photos").arg(r).arg(f), perFolder);
        writeAt(r + "/first.kmz", mission(), 1700000200);
        // The second mission sits in the last folder, so the walk must get past every photo before
        // it.
        const QString last = folders == 1 ? r + "/last.kmz" : QStringLiteral("%1/f%2/photos/last.kmz").arg(r).arg(folders - 1);
        writeAt(last, mission(), 1700000100);

        state->localFolderPath = r;
        state->includeLocalMissionSubfolders = subfolders;
        auto scanning = state->scanLocalMissions();
        // The folder is listed on a worker: the event loop turns meanwhile.
        QVERIFY(!scanning.isReady());
        await(std::move(scanning));
        // first.kmz has the newer time (200 against 100), so it comes first.
        QCOMPARE(relativePaths(state->localMissions, r), (QStringList{"first.kmz", QDir(r).relativeFilePath(last)}));
        QVERIFY(fx.uiLog(*state).contains("Local missions found: 2."));
        QVERIFY(!state->scanningLocalMissions);
    }

    // The user leaves a folder while its scan still runs. Whichever scan ends first, the old
    // folder's scan must not replace the new folder's list or selection, nor end the busy
    // state while the new scan runs.
    void leftFolderScanIsDropped_data()
    {
        QTest::addColumn<bool>("oldEndsLast");
        QTest::newRow("old scan ends last") << true;
        QTest::newRow("old scan ends while the new one runs") << false;
    }
    void leftFolderScanIsDropped()
    {
        QFETCH(bool, oldEndsLast);
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir left;
        QTemporaryDir chosen;
        // The larger folder takes longer: each file is inspected in a round trip of its own.
        const auto fill = [](const QTemporaryDir &dir, int count) {
            for (int i = 0; i < count; ++i)
                writeAt(dir.filePath(QStringLiteral("m%1.kmz").arg(i)), mission(), 1600000000 + i);
        };
        // Old scan ends last: the old folder gets 20 files and the new one 1. Otherwise the old
        // folder gets 1 and the new one 40.
        fill(left, oldEndsLast ? 20 : 1);
        fill(chosen, oldEndsLast ? 1 : 40);

        state->localFolderPath = left.path();
        auto leftScan = state->scanLocalMissions();
        state->localFolderPath = chosen.path();
        auto chosenScan = state->scanLocalMissions();
        if (oldEndsLast) {
            await(std::move(chosenScan));
            await(std::move(leftScan));
        } else {
            await(std::move(leftScan));
            // The old scan has finished, but the new one still runs, and the busy flag stays set.
            QVERIFY(!chosenScan.isReady());
            QVERIFY(state->scanningLocalMissions);
            await(std::move(chosenScan));
        }
        QVERIFY(!state->scanningLocalMissions);
        // The newest file of the chosen folder is m0 with one file, or m39 with forty.
        const QString newest = chosen.filePath(QStringLiteral("m%1.kmz").arg(oldEndsLast ? 0 : 39));
        QCOMPARE(state->localMissions.size(), oldEndsLast ? 1 : 40);
        // No mission from the left folder may be listed.
        for (const LocalMission &listed : std::as_const(state->localMissions))
            QVERIFY2(listed.path.startsWith(chosen.path()), qPrintable(listed.path));
        QCOMPARE(state->selectedLocalMission->path, newest);
        QCOMPARE(state->localMissionFingerprints.size(), oldEndsLast ? 1 : 40);
        QVERIFY(state->localMissionFingerprints.contains(newest));
    }

    // The folder left behind is gone, and its check answers after the new folder was listed:
    // that late "missing" must not empty the new folder's list.
    void leftFolderMissingAnswersLate()
    {
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir dir;
        const QString gone = dir.filePath(QStringLiteral("gone"));
        const QString chosen = dir.filePath(QStringLiteral("chosen"));
        writeAt(chosen + QStringLiteral("/m.kmz"), mission(), 1600000000);
        QSemaphore answer;
        // Blocks the worker's call for the gone folder that has a negative byte count, until the
        // test releases it.
        storage_work::setWorkHookForTests([&](const QString &root, qint64 bytes) {
            if (root == gone && bytes < 0)
                answer.acquire();
        });
        // The hook is cleared when the test leaves, even on a failed check, so later tests run
        // without it.
        const auto unhook = qScopeGuard([] { storage_work::setWorkHookForTests({}); });

        state->localFolderPath = gone;
        auto goneScan = state->scanLocalMissions();
        state->localFolderPath = chosen;
        // The chosen folder is scanned in full while the gone folder's scan is still blocked.
        await(state->scanLocalMissions());
        QCOMPARE(state->localMissions.size(), 1);
        answer.release();
        await(std::move(goneScan));
        // The late result for the gone folder leaves the new list and its selection as they were.
        QCOMPARE(state->localMissions.size(), 1);
        QCOMPARE(state->selectedLocalMission->path, chosen + QStringLiteral("/m.kmz"));
    }

    // A file named like a mission but far beyond any mission's size is skipped with a
    // line in the log and never read.
    void oversizedKmzIsSkippedUnread()
    {
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir folder;
        // A sparse file reports the oversized length without taking that much disk.
        writeSparseFile(folder.filePath("huge.kmz"), kOversizedKmzBytes);
        writeAt(folder.filePath("ok.kmz"), mission(), 1700000000);
        state->localFolderPath = folder.path();
        const qint64 peak = peakResidentBytes();
        await(state->scanLocalMissions());
        // Memory grew by less than a quarter of the file's size, so its contents were never read
        // in.
        QVERIFY(peakResidentBytes() - peak < kOversizedKmzBytes / 4);
        QCOMPARE(relativePaths(state->localMissions, folder.path()), QStringList{"ok.kmz"});
        QVERIFY2(fx.uiLog(*state).contains(QStringLiteral("Skipped local KMZ larger than 256 MiB (%1 bytes): %2")
                                               .arg(kOversizedKmzBytes)
                                               .arg(folder.filePath("huge.kmz"))),
                 qPrintable(fx.uiLog(*state).join("\n")));
    }

    // A mission over a reader's limit (a 200,000-waypoint survey's route is some 200 MB;
    // text that would build tens of millions of nodes) is left out with its reason in the
    // log, not dropped without a word.
    void overLimitKmzIsSkippedWithItsReason()
    {
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir folder;
        const QByteArray route = KmzBuilder::waylines(KmzBuilder::routeOf(3));
        // The zip entry declares 202000000 bytes, more than the 64 MiB (67108864 bytes) limit
        // named in the log.
        writeAt(folder.filePath("survey.kmz"),
                KmzBuilder::withDeclaredSize(KmzBuilder().add("wpmz/waylines.wpml", route).build(), 202000000),
                1700000000);
        // A route built by `denseRoute` that is meant to exceed the XML element limit.
        writeAt(folder.filePath("dense.kmz"),
                KmzBuilder().add("wpmz/waylines.wpml", KmzBuilder::denseRoute(67000000)).build(), 1700000000);
        writeAt(folder.filePath("ok.kmz"), mission(), 1700000000);
        state->localFolderPath = folder.path();
        await(state->scanLocalMissions());
        QCOMPARE(relativePaths(state->localMissions, folder.path()), QStringList{"ok.kmz"});
        const QStringList log = fx.uiLog(*state);
        QVERIFY2(log.contains("Skipped local KMZ, its route is larger than 64 MiB uncompressed: "
                              + folder.filePath("survey.kmz")),
                 qPrintable(log.join("\n")));
        QVERIFY2(log.contains("Skipped local KMZ, its route has more XML elements than a mission needs: "
                              + folder.filePath("dense.kmz")),
                 qPrintable(log.join("\n")));
    }

    // A changed file loses its cached previews; an untouched one keeps them; the selection
    // follows its path.
    void rescanRetiresChangedPreviews()
    {
        SendRig rig(ConnectionType::adb);
        QTemporaryDir tree;
        writeAt(tree.filePath("a.kmz"), mission(), 1700000100);
        writeAt(tree.filePath("b.kmz"), mission(), 1700000200);
        HomePageState &state = *rig.state;
        state.localFolderPath = tree.path();
        await(state.scanLocalMissions());
        // b.kmz is newer (200 against 100), so index 1 is a.kmz.
        state.selectedLocalMission = state.localMissions[1];
        for (const QString name : {"a.kmz", "b.kmz"}) {
            const QString key = state.localPreviewRuntimeCacheKey(tree.filePath(name));
            state.localPreviewBytes.insert(key, QByteArray("png"));
            state.localPreviewLoads.insert(key, PendingBytes::ready(QByteArray("png")));
        }
        // The rewrite changes both the bytes and the time, so a.kmz's fingerprint no longer
        // matches.
        writeAt(tree.filePath("a.kmz"), mission("other"), 1700000900);
        const int revision = state.previewRevision;
        await(state.scanLocalMissions());
        QCOMPARE(state.localPreviewBytes.size(), 1);
        // Cache keys start with the file path, followed by "|". Only b.kmz's entries remain.
        QVERIFY(state.localPreviewBytes.cbegin().key().contains("/b.kmz|"));
        QCOMPARE(state.localPreviewLoads.size(), 1);
        QVERIFY(state.previewRevision > revision);
        // a.kmz is now the newest and moves to the front, and the selection still points at it by
        // path.
        QCOMPARE(state.selectedLocalMission->path, tree.filePath("a.kmz"));
        QCOMPARE(state.localMissions.first().path, tree.filePath("a.kmz"));
    }

    void missingFolderEmptiesOnlyTheList()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        // Seeds a list, a selection and a fingerprint, to show which of them a missing folder
        // clears.
        state.localMissions = {rig.local};
        state.localMissionFingerprints.insert("x", "1:1");
        state.localFolderPath = rig.localDir.filePath("gone");
        await(state.scanLocalMissions());
        QVERIFY(state.localMissions.isEmpty());
        // Only the list is emptied. The selection and the fingerprints stay.
        QVERIFY(state.selectedLocalMission);
        QCOMPARE(state.localMissionFingerprints.size(), 1);
        QVERIFY(rig.uiLog().contains("Local folder does not exist: " + rig.localDir.filePath("gone")));
    }

    // Every candidate folder that does not exist is passed over.
    void startupChoice_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("line");
        // Order of choice: the saved folder if it exists, then downloads, then home/Documents,
        // then documents, then a new temporary folder.
        QTest::newRow("saved") << "saved" << QStringList{"home/Downloads"} << QStringList{} << "saved"
                               << "Using saved local missions folder: ";
        QTest::newRow("saved gone") << "gone" << QStringList{"home/Downloads"} << QStringList{} << "home/Downloads"
                                    << "Saved local folder does not exist anymore: ";
        QTest::newRow("platform downloads") << "" << QStringList{"downloads", "home/Documents"} << QStringList{}
                                            << "downloads" << "";
        QTest::newRow("platform downloads missing") << "" << QStringList{"home/Documents", "documents"}
                                                    << QStringList{} << "home/Documents" << "";
        QTest::newRow("home documents") << "" << QStringList{"home/Documents"} << QStringList{"downloads"}
                                        << "home/Documents" << "Downloads directory unavailable: ";
        QTest::newRow("platform documents") << "" << QStringList{"documents"} << QStringList{"downloads"}
                                            << "documents" << "Downloads directory unavailable: ";
        // When no candidate exists, the folder is created under tmp with the "quorvix_local_"
        // prefix.
        QTest::newRow("none exists") << "" << QStringList{} << QStringList{} << "tmp/quorvix_local_"
                                     << "Using temporary local missions folder: ";
        QTest::newRow("temporary") << "" << QStringList{} << QStringList{"downloads", "documents"} << "tmp/quorvix_local_"
                                   << "Using temporary local missions folder: ";
    }
    void startupChoice()
    {
        QFETCH(QString, saved);
        QFETCH(QStringList, existing);
        QFETCH(QStringList, failing);
        QFETCH(QString, chosen);
        QFETCH(QString, line);
        SendRig rig(ConnectionType::adb);
        FakeHomePaths &paths = rig.fx.paths;
        // The path lookups named here fail.
        paths.failing = failing;
        for (const QString &name : existing)
            QDir().mkpath(paths.path(name));
        // The temporary folder always exists, so the last fallback can be created.
        QDir().mkpath(paths.path("tmp"));
        if (saved == "saved")
            QDir().mkpath(paths.path("saved"));
        // The saved path is written with a trailing newline. It is read back trimmed, because the
        // check below expects the file to hold only the chosen folder.
        if (!saved.isEmpty())
            writeTestFile(rig.fx.supportFile("local_missions_folder_path.txt"), (paths.path(saved) + "\n").toUtf8());
        await(rig.state->initLocalFolder());
        const QString folder = rig.state->localFolderPath.value_or("");
        QVERIFY2(folder.startsWith(paths.path(chosen)), qPrintable(folder));
        QVERIFY(QFileInfo(folder).isDir());
        // The preference file is rewritten with the folder in use, without a newline.
        QCOMPARE(readBytes(rig.fx.supportFile("local_missions_folder_path.txt")), folder.toUtf8());
        if (!line.isEmpty())
            QVERIFY2(!rig.uiLog().filter(line).isEmpty(), qPrintable(rig.uiLog().join("\n")));
        QVERIFY(rig.uiLog().contains("Scanning local KMZ folder: " + folder));
        // Only existing folders are chosen, so the scan never reports a missing one.
        QVERIFY(rig.uiLog().filter("Local folder does not exist").isEmpty());
    }

    void browse()
    {
        SendRig rig(ConnectionType::adb);
        DialogFolderPicker picker(rig.fx.dialogs);
        rig.state->services.folderPicker = &picker;
        await(rig.state->initLocalFolderPreferenceFile());
        // A dismissed picker answers an invalid value, and no folder is set.
        rig.fx.dialogs.queueAnswer("folderPicker", QVariant());
        await(rig.state->browseLocalFolder());
        QVERIFY(!rig.state->localFolderPath);
        rig.fx.dialogs.queueAnswer("folderPicker", rig.localDir.path());
        await(rig.state->browseLocalFolder());
        QCOMPARE(rig.fx.dialogs.opened().last().properties.value("acceptLabel").toString(), QStringLiteral("Use this folder"));
        QCOMPARE(rig.state->localFolderPath, std::optional<QString>(rig.localDir.path()));
        QCOMPARE(readBytes(rig.fx.supportFile("local_missions_folder_path.txt")), rig.localDir.path().toUtf8());
        // Choosing a folder also scans it, and the rig's folder holds one mission.
        QCOMPARE(rig.state->localMissions.size(), 1);
    }

    void deleteLocal()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        writeAt(rig.localDir.filePath("older.kmz"), mission(), 1600000000);
        state.localFolderPath = rig.localDir.path();
        await(state.scanLocalMissions());
        // The rig's mission is newer than older.kmz, so it comes first.
        const LocalMission newest = state.localMissions.first();
        state.selectedLocalMission = newest;
        // A declined confirmation leaves the file in place.
        rig.fx.dialogs.queueAnswer(dialogkind::confirmDelete, false);
        await(state.deleteLocalMission(newest));
        QVERIFY(QFileInfo::exists(newest.path));
        rig.fx.dialogs.queueAnswer(dialogkind::confirmDelete, true);
        await(state.deleteLocalMission(newest));
        QVERIFY(!QFileInfo::exists(newest.path));
        QVERIFY(rig.uiLog().contains("Local mission deleted: " + newest.fileName));
        QCOMPARE(state.selectedLocalMission->fileName, QStringLiteral("older.kmz"));

        // A failed delete keeps the list and shows why, without a rescan.
        const int scans = rig.uiLog().filter("Scanning local KMZ folder").size();
        rig.fx.dialogs.queueAnswer(dialogkind::confirmDelete, true);
        // The file was already deleted, so this delete fails.
        await(state.deleteLocalMission(newest));
        QCOMPARE(rig.uiLog().filter("Scanning local KMZ folder").size(), scans);
        QVERIFY(rig.fx.snacks.texts().last().startsWith("Failed to delete local mission: FileSystemException: "));
        QCOMPARE(rig.fx.snacks.shown.last().duration, SnackDuration::failure);
        QCOMPARE(state.localMissions.size(), 1);
    }

    // ---- downloads ----------------------------------------------------------------------

    void existingFileChoice_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("written");
        // "U" is replaced with the mission id. "add" takes the first free " (n)" name, cancel and
        // dismissal write nothing.
        QTest::newRow("new name") << QStringList{} << QVariant() << "U.kmz";
        QTest::newRow("overwrite") << QStringList{"U.kmz"} << QVariant("overwrite") << "U.kmz";
        QTest::newRow("add") << QStringList{"U.kmz"} << QVariant("add") << "U (1).kmz";
        QTest::newRow("add second") << QStringList{"U.kmz", "U (1).kmz"} << QVariant("add") << "U (2).kmz";
        QTest::newRow("cancel") << QStringList{"U.kmz"} << QVariant("cancel") << "";
        QTest::newRow("dismissed") << QStringList{"U.kmz"} << QVariant() << "";
    }
    void existingFileChoice()
    {
        QFETCH(QStringList, existing);
        QFETCH(QVariant, answer);
        QFETCH(QString, written);
        SendRig rig(ConnectionType::mtp);
        QTemporaryDir folder;
        rig.state->localFolderPath = folder.path();
        const QString uuid = rig.target.uuid;
        for (const QString &name : existing)
            writeTestFile(folder.filePath(QString(name).replace("U", uuid)), "USER");
        // The choice dialog opens only when the target name already exists.
        if (!existing.isEmpty())
            rig.fx.dialogs.queueAnswer(dialogkind::existingFile, answer);
        await(rig.state->downloadMissionKmz(rig.target));
        QCOMPARE(rig.fx.dialogs.opened().size(), existing.isEmpty() ? 0 : 1);
        if (written.isEmpty()) {
            QVERIFY(rig.uiLog().contains("Download cancelled."));
            QVERIFY(rig.transport.callLines("pullFile").isEmpty());
        } else {
            const QString target = folder.filePath(QString(written).replace("U", uuid));
            // A mission of another author gets the product's name as author.
            QCOMPARE(KmzMissionRewriter::readTemplateAuthor(readBytes(target)), std::optional<QString>("quorvix"));
            QCOMPARE(rig.fx.snacks.texts(), QStringList{"KMZ saved to " + target});
            QVERIFY(rig.uiLog().contains("Download completed: " + rig.target.missionPath + " -> " + target));
            QVERIFY(rig.uiLog().contains("Downloaded KMZ author normalized to \"quorvix\" (previous author: DJI Fly)."));
            // Every existing file other than the one written keeps the user's bytes.
            for (const QString &name : existing)
                if (name != written)
                    QCOMPARE(readBytes(folder.filePath(QString(name).replace("U", uuid))), QByteArray("USER"));
        }
        QVERIFY(!rig.state->downloadingFromDevice);
        // No download folder is left in the missions folder after the download.
        QCOMPARE(QDir(folder.path()).entryList({".quorvix-download-*"}, QDir::Dirs | QDir::Hidden), QStringList{});
        // Device reads were held for the whole download and are free again.
        const QStringList log = rig.uiLog();
        // Device reads are paused for the whole download: the pause is the first log line and the
        // resume the last. The device preview generation goes up once.
        QCOMPARE(log.value(0), QStringLiteral("Device background fetches paused."));
        QCOMPARE(log.last(), QStringLiteral("Device background fetches resumed."));
        QCOMPARE(rig.state->devicePreviewGeneration, 1);
        QVERIFY(!rig.state->backgroundFetchesPaused);
    }

    void numberedNamesRunOut()
    {
        SendRig rig(ConnectionType::adb);
        QTemporaryDir folder;
        const QString path = folder.filePath("m.kmz");
        writeTestFile(path, "x");
        // Takes every name from "m (1)" to "m (9999)". The counter stops at 9999, so "add" finds
        // no name.
        for (int n = 1; n <= 9999; ++n)
            QFile(folder.filePath(QStringLiteral("m (%1).kmz").arg(n))).open(QIODevice::WriteOnly);
        rig.fx.dialogs.queueAnswer(dialogkind::existingFile, "add");
        QCOMPARE(await(rig.state->resolveKmzDownloadPath(path)), std::nullopt);
        // Freeing the last number makes it the name chosen.
        QFile::remove(folder.filePath("m (9999).kmz"));
        rig.fx.dialogs.queueAnswer(dialogkind::existingFile, "add");
        QCOMPARE(await(rig.state->resolveKmzDownloadPath(path)), std::optional<QString>(folder.filePath("m (9999).kmz")));
        // A dot in a folder name is no extension.
        QDir().mkpath(folder.filePath("v1.2"));
        writeTestFile(folder.filePath("v1.2/name"), "x");
        rig.fx.dialogs.queueAnswer(dialogkind::existingFile, "add");
        // The name has no extension, so " (1)" goes at its end, not before ".2".
        QCOMPARE(await(rig.state->resolveKmzDownloadPath(folder.filePath("v1.2/name"))),
                 std::optional<QString>(folder.filePath("v1.2/name (1)")));
    }

    // The device copy fails after part of it arrived: the user's file is as it was.
    void failedPullKeepsTheUsersFile()
    {
        SendRig rig(ConnectionType::adb);
        QTemporaryDir folder;
        rig.state->localFolderPath = folder.path();
        const QString target = folder.filePath(rig.target.uuid + ".kmz");
        writeTestFile(target, "USER FILE");
        rig.fx.dialogs.queueAnswer(dialogkind::existingFile, "overwrite");
        // The pull fails with a process error once it is released.
        rig.transport.failOn("pullFile", {}, ProcessError("adb", {"pull"}, "adb: error: connection reset", 1));
        HoldPoint hold = rig.transport.holdOn("pullFile");
        auto downloading = rig.state->downloadMissionKmz(rig.target);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        // The pull writes to a path other than the user's file, so a partial copy never lands on
        // that file.
        const QString pullTarget = rig.transport.calls().last().localPath;
        QVERIFY(pullTarget != target);
        // Writes a partial copy where the pull writes, to show that it is discarded.
        writeTestFile(pullTarget, "half a fi");
        hold.release();
        await(std::move(downloading));
        QCOMPARE(readBytes(target), QByteArray("USER FILE"));
        QVERIFY(rig.fx.snacks.texts().last().startsWith("Download failed: "));
        QVERIFY(!rig.uiLog().filter("KMZ download error: ").isEmpty());
        // Only the user's file is left in the folder: the partial copy and any scratch have been
        // removed.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{rig.target.uuid + ".kmz"});
    }

    void authorNormalisation_data()
    {
        QTest::addColumn<QByteArray>("kmz");
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<QString>("line");
        const QByteArray route = KmzBuilder::waylines(KmzBuilder::routeOf(3));
        // An author that already carries the brand is kept. A missing author is rewritten. A file
        // that is not a zip is saved as it came, with a skip line in the log.
        QTest::newRow("brand") << KmzBuilder::mission(route, KmzBuilder::templateWithAuthor("QuorvTools")) << false << "";
        QTest::newRow("missing") << KmzBuilder::mission(route, "<kml><Document/></kml>") << true
                                 << "Downloaded KMZ author normalized to \"quorvix\" (previous author: missing).";
        QTest::newRow("not a zip") << QByteArray("PK nonsense") << false << "Downloaded KMZ author normalization skipped: ";
    }
    void authorNormalisation()
    {
        QFETCH(QByteArray, kmz);
        QFETCH(bool, rewritten);
        QFETCH(QString, line);
        SendRig rig(ConnectionType::iosAfc);
        QTemporaryDir folder;
        rig.state->localFolderPath = folder.path();
        // The device file holds the bytes of this row.
        rig.transport.addFile(rig.device.id, rig.target.missionPath, kmz);
        await(rig.state->downloadMissionKmz(rig.target));
        const QByteArray saved = readBytes(folder.filePath(rig.target.uuid + ".kmz"));
        // The saved bytes equal the device bytes only when no rewrite was due.
        QCOMPARE(saved == kmz, !rewritten);
        if (!line.isEmpty())
            QVERIFY(!rig.uiLog().filter(line).isEmpty());
        QCOMPARE(rig.fx.snacks.texts().size(), 1);
    }

    // The author rewrite unzips and rezips a large mission away from the window; a file
    // beyond the size cap is left as downloaded without being read.
    void authorRewriteOffTheEventLoop()
    {
        HomeFixture fx;
        const std::unique_ptr<HomePageState> state = fx.makeState();
        QTemporaryDir folder;
        const QString path = folder.filePath("large.kmz");
        // A template of a few megabytes, as large ones are: the rewrite parses and rezips it whole.
        QByteArray largeTemplate = KmzBuilder::templateWithAuthor("DJI Fly");
        // Each "planner note " is 13 bytes, so 300000 copies make the template about 3.9 MB.
        largeTemplate.replace("planner note", QByteArray("planner note ").repeated(300000));
        writeTestFile(path, KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(20000)), largeTemplate));
        auto rewriting = state->normalizeDownloadedKmzAuthorIfNeeded(path);
        // Checked right after the call: the rewrite is still running off the event loop.
        QVERIFY(!rewriting.isReady());
        await(std::move(rewriting));
        QCOMPARE(KmzMissionRewriter::readTemplateAuthor(readBytes(path)), std::optional<QString>("quorvix"));
        QVERIFY(fx.uiLog(*state).contains("Downloaded KMZ author normalized to \"quorvix\" (previous author: DJI Fly)."));

        const QString huge = folder.filePath("huge.kmz");
        writeSparseFile(huge, kOversizedKmzBytes);
        const qint64 peak = peakResidentBytes();
        await(state->normalizeDownloadedKmzAuthorIfNeeded(huge));
        // The oversized file is skipped without being read: memory stays low and its size is
        // unchanged.
        QVERIFY(peakResidentBytes() - peak < kOversizedKmzBytes / 4);
        QCOMPARE(QFileInfo(huge).size(), kOversizedKmzBytes);
        const QStringList skipped = fx.uiLog(*state).filter("Downloaded KMZ author normalization skipped: ");
        QCOMPARE(skipped.size(), 1);
        QVERIFY2(skipped.first().contains("File is too large"), qPrintable(skipped.first()));
    }

    void previewDownload_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        // Data starting with the PNG signature is saved as ".png". JPEG start bytes or any other
        // data are saved as ".jpg". Empty data fails.
        QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\nrest", 12) << "_preview.png";
        QTest::newRow("jpeg") << QByteArray("\xff\xd8\xff\xe0rest") << "_preview.jpg";
        QTest::newRow("other") << QByteArray("GIF89a") << "_preview.jpg";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void previewDownload()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        SendRig rig(ConnectionType::adb);
        QTemporaryDir folder;
        rig.state->localFolderPath = folder.path();
        rig.transport.addFile(rig.device.id, *rig.target.previewPath, bytes);
        // A preview download moves the waypoint filler's generation on, and leaves device previews
        // alone.
        const int fillerGeneration = rig.state->waypointBackgroundGeneration;
        await(rig.state->downloadMissionPreview(rig.target));
        if (name.isEmpty()) {
            QCOMPARE(rig.fx.snacks.texts(),
                     QStringList{"Preview download failed: Exception: Preview image not readable from device"});
        } else {
            const QString target = folder.filePath(rig.target.uuid + name);
            QCOMPARE(readBytes(target), bytes);
            QCOMPARE(rig.fx.snacks.texts(), QStringList{"Preview saved to " + target});
        }
        QVERIFY(!rig.state->downloadingFromDevice);
        // Only the waypoint filler is held back: device previews stay current.
        QVERIFY(rig.state->waypointBackgroundGeneration > fillerGeneration);
        QCOMPARE(rig.state->devicePreviewGeneration, 0);
        // Unlike a KMZ download, no background pause or resume is logged.
        QVERIFY(rig.uiLog().filter("background fetches").isEmpty());
    }

    void guards()
    {
        SendRig rig(ConnectionType::adb);
        // No local folder is set, so neither download reaches the transport or writes to the log.
        await(rig.state->downloadMissionKmz(rig.target));
        await(rig.state->downloadMissionPreview(rig.target));
        QVERIFY(rig.transport.calls().isEmpty());
        QVERIFY(rig.uiLog().isEmpty());
        rig.state->localFolderPath = rig.localDir.path();
        Mission noPreview = rig.target;
        noPreview.previewAvailable = false;
        // A mission without a preview gets one log line and no snack.
        await(rig.state->downloadMissionPreview(noPreview));
        QCOMPARE(rig.uiLog(), QStringList{"Preview not available for mission " + rig.target.uuid + "."});
        QVERIFY(rig.fx.snacks.texts().isEmpty());
        // A device folder that is no mission id never names a local file.
        Mission odd = rig.target;
        // A mission id that climbs out of the folder fails before any pull starts.
        odd.uuid = "../../escape";
        await(rig.state->downloadMissionKmz(odd));
        QVERIFY(rig.fx.snacks.texts().last().startsWith("Download failed: "));
        QVERIFY(rig.transport.callLines("pullFile").isEmpty());
    }

    void localPreviewSave_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("saved");
        // A ".KMZ" extension in any case is replaced by "_preview.png". A ".bak" name keeps its
        // whole name before the suffix.
        QTest::newRow("upper") << "Route.KMZ" << "Route_preview.png";
        QTest::newRow("bak") << "route.kml.bak" << "route.kml.bak_preview.png";
    }
    void localPreviewSave()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, saved);
        SendRig rig(ConnectionType::adb);
        LocalMission local = rig.local;
        local.fileName = fileName;
        local.path = rig.localDir.filePath(fileName);
        writeTestFile(local.path, rig.newKmz);
        await(rig.state->downloadLocalMissionPreview(local));
        QCOMPARE(readBytes(rig.localDir.filePath(saved)), TinyPreviewRenderer::png());
        QCOMPARE(rig.fx.snacks.texts(), QStringList{"Preview saved to " + rig.localDir.filePath(saved)});
        QVERIFY(rig.uiLog().contains("Local preview saved: " + rig.localDir.filePath(saved)));

        // A file beyond the size cap gets no preview and is never read.
        writeSparseFile(local.path, kOversizedKmzBytes);
        // The fingerprint changes along with the file, as a rescan would record it.
        rig.state->localMissionFingerprints.insert(local.path, "huge");
        const qint64 peak = peakResidentBytes();
        await(rig.state->downloadLocalMissionPreview(local));
        QVERIFY(peakResidentBytes() - peak < kOversizedKmzBytes / 4);
        QCOMPARE(rig.fx.snacks.texts().last(),
                 QStringLiteral("Preview save failed: Exception: Preview cannot be generated for this local mission"));

        // An empty file fails with the same message as an oversized one.
        writeTestFile(local.path, QByteArray());
        rig.state->localMissionFingerprints.insert(local.path, "changed");
        await(rig.state->downloadLocalMissionPreview(local));
        QCOMPARE(rig.fx.snacks.texts().last(),
                 QStringLiteral("Preview save failed: Exception: Preview cannot be generated for this local mission"));
    }
};

QTEST_MAIN(HomeLocalTest)
#include "tst_home_local.moc"
