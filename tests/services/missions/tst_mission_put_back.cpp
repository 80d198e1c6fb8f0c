// A mission folder whose write ended between its steps is put in order when listed; what a
// running instance is writing stays.

#include "core/instance_lock.h"
#include "services/local_files.h"
#include "services/missions/mission_put_back.h"
#include "services/missions/upload_sibling.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;

namespace {

// No running instance has this id; the other running instance has kLive.
const QString kEnded = QStringLiteral("2147483647");
constexpr qint64 kLive = 2147483600;

// Rows built from this id model a swap or upload started by the test process itself.
QString own()
{
    return QString::number(QCoreApplication::applicationPid());
}

// Takes its list by value so the caller's list is left as it was; every comparison goes through it
// so that directory listing order never decides a result.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// "name=content" for every file in the folder, sorted.
QStringList filesIn(const QString &folder)
{
    QStringList files;
    // QDir::Hidden is needed because every marked name starts with a dot, and those names would
    // otherwise be left out of the listing and the expected leftovers could never be seen.
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(QDir(folder).filePath(name));
        file.open(QIODevice::ReadOnly);
        files << name + "=" + QString::fromUtf8(file.readAll());
    }
    return sorted(files);
}

// Each entry is split at its first '=' only: the name is what comes before it, and section('=', 1)
// keeps everything after it, so content may itself hold '='.
void writeFiles(const QString &folder, const QStringList &files)
{
    for (const QString &entry : files) {
        QFile file(QDir(folder).filePath(entry.section('=', 0, 0)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(entry.section('=', 1).toUtf8());
    }
}

} // namespace

// The lock folder and the held lock are shared by every test function, while each row and test
// makes its own temporary mission folder.
class MissionPutBackTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_locks;
    // Must outlive every test function; releasing it early would make kLive look like an ended
    // process and change the "another running instance" and upload rows.
    std::unique_ptr<InstanceLock::Held> m_other;

private Q_SLOTS:
    void initTestCase()
    {
        // The folder is redirected before the lock is taken, so the held lock lives in the
        // temporary folder and not in the real one.
        InstanceLock::setFolderForTests(m_locks.path());
        m_other = InstanceLock::holdForTests(kLive);
        QVERIFY(m_other);
    }
    void cleanupTestCase()
    {
        // The lock is released while the test folder is still set, so it is dropped from the
        // folder it was taken in.
        m_other.reset();
        InstanceLock::setFolderForTests(std::nullopt);
    }
    // Clears the rename filter after every test function, so the filter installed by
    // swapUnderWayIsLeftAlone cannot refuse renames in a later test.
    void cleanup() { local_files::setRenameFilterForTests({}); }

    // Each row gives files as "name=content", an optional listing (empty means the real folder
    // listing), the expected folder afterwards, and the names that the repair restored to their
    // final place.
    void repairsWhatEndedRunsLeft_data()
    {
        const QString live = QString::number(kLive);
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("listed"); // empty: every file
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("putBack");
        // An ended process moved the old file aside and never renamed its part file in: the old
        // content goes back under U.kmz and the part file is dropped.
        QTest::newRow("killed between the renames")
            << QStringList{".quorvix-old-" + kEnded + "-1-U.kmz=old", ".quorvix-part-" + kEnded + "-2-U.kmz=new"}
            << QStringList{} << QStringList{"U.kmz=old"} << QStringList{"U.kmz"};
        // The new file already holds the name, so only the moved-aside old copy goes, and nothing
        // is reported as put back.
        QTest::newRow("killed after the new one took the name")
            << QStringList{"U.kmz=new", ".quorvix-old-" + kEnded + "-1-U.kmz=old"} << QStringList{}
            << QStringList{"U.kmz=new"} << QStringList{};
        // This process is not writing while the repair runs, so its own half-done swap is repaired
        // like an ended one.
        QTest::newRow("this process's write that failed")
            << QStringList{".quorvix-old-" + own() + "-1-U.kmz=old", ".quorvix-part-" + own() + "-2-U.kmz=new"}
            << QStringList{} << QStringList{"U.kmz=old"} << QStringList{"U.kmz"};
        // Both marked files of a running instance stay exactly as they are, since its second
        // rename may still come.
        QTest::newRow("another running instance's swap")
            << QStringList{".quorvix-old-" + live + "-1-U.kmz=old", ".quorvix-part-" + live + "-2-U.kmz=new"}
            << QStringList{}
            << QStringList{".quorvix-old-" + live + "-1-U.kmz=old", ".quorvix-part-" + live + "-2-U.kmz=new"}
            << QStringList{};
        // Only the sibling of the ended process is removed; those of this process and of the
        // running instance stay.
        QTest::newRow("upload siblings")
            << QStringList{"U.kmz=m", ".quorvix-upload-" + kEnded + "-1.kmz=cut", ".quorvix-upload-" + live + "-4.kmz=on",
                           ".quorvix-upload-" + own() + "-3.kmz=mine"}
            << QStringList{}
            << QStringList{".quorvix-upload-" + own() + "-3.kmz=mine", ".quorvix-upload-" + live + "-4.kmz=on",
                           "U.kmz=m"}
            << QStringList{};
        // Names of the marked form that do not end in .kmz are left alone, even when they carry an
        // ended process's id.
        QTest::newRow("a user's files of the marked form")
            << QStringList{".quorvix-old-" + kEnded + "-1-notes.txt=n", ".quorvix-upload-" + kEnded + "-1.txt=t"}
            << QStringList{}
            << QStringList{".quorvix-old-" + kEnded + "-1-notes.txt=n", ".quorvix-upload-" + kEnded + "-1.txt=t"}
            << QStringList{};
        // The listing names files that no longer exist; the repair must cope with their absence
        // and change nothing.
        QTest::newRow("names gone since the listing")
            << QStringList{"U.kmz=m"}
            << QStringList{"U.kmz", ".quorvix-old-" + kEnded + "-1-U.kmz", ".quorvix-upload-" + kEnded + "-1.kmz"}
            << QStringList{"U.kmz=m"} << QStringList{};
    }
    void repairsWhatEndedRunsLeft()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, after);
        QFETCH(QStringList, putBack);
        QTemporaryDir dir;
        writeFiles(dir.path(), files);
        // With no listing given, the real listing is used, hidden names included.
        if (listed.isEmpty())
            listed = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        const mission_put_back::Repair repair = mission_put_back::repairListedFolder(dir.path(), listed);
        QCOMPARE(filesIn(dir.path()), sorted(after));
        QCOMPARE(repair.putBack, putBack);
        // changed() must be true exactly when the folder's contents differ from what was written.
        QCOMPARE(repair.changed(), sorted(after) != sorted(files));
    }

    // An upload sibling is a leftover only of a process known to be no running instance: where
    // the instances cannot be told, another process's sibling may be under way and stays.
    void uploadSiblingLeftovers_data()
    {
        QTest::addColumn<bool>("canTell");
        QTest::addColumn<QList<qint64>>("others");
        QTest::addColumn<QStringList>("leftovers");
        QTest::newRow("instances known") << true << QList<qint64>{kLive} << QStringList{kEnded};
        // The list passed in decides this row: kLive is missing from it, so its sibling counts as
        // a leftover although its lock is still held.
        QTest::newRow("no other instance") << true << QList<qint64>{} << QStringList{kEnded, QString::number(kLive)};
        // With nullopt the instances cannot be told apart, so no sibling, not even the ended one,
        // counts as a leftover.
        QTest::newRow("cannot tell") << false << QList<qint64>{} << QStringList{};
    }
    void uploadSiblingLeftovers()
    {
        QFETCH(bool, canTell);
        QFETCH(QList<qint64>, others);
        QFETCH(QStringList, leftovers);
        const QStringList running =
            upload_sibling::runningNamePrefixes(canTell ? std::optional<QList<qint64>>(others) : std::nullopt);
        QStringList found;
        // The ids are tried in a fixed order, so found keeps that order; this process's own id
        // never shows up in any row.
        for (const QString &pid : {kEnded, QString::number(kLive), own()})
            if (upload_sibling::isLeftover(".quorvix-upload-" + pid + "-1.kmz", running))
                found << pid;
        QCOMPARE(found, leftovers);
    }

    // A listing in the middle of this process's own swap leaves it: the window stays two renames.
    void swapUnderWayIsLeftAlone()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("U.kmz");
        writeFiles(dir.path(), {"U.kmz=old"});
        int tries = 0;
        std::optional<mission_put_back::Repair> midway;
        QStringList seen;
        // Called for every rename that writeFileReplacing makes; returning true lets that rename
        // go ahead, so renames whose source is not a part file pass untouched.
        local_files::setRenameFilterForTests([&](const QString &source, const QString &) {
            if (!QFileInfo(source).fileName().startsWith(".quorvix-part-"))
                return true;
            // The first rename of the part file is refused, and the content check at the end shows
            // that the write still ends with the new file.
            if (++tries == 1)
                return false;
            // On the second try the folder is listed and repaired in the window before the part
            // file takes the name, as another listing would see it.
            seen = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
            midway = mission_put_back::repairListedFolder(dir.path(), seen);
            return true;
        });
        local_files::writeFileReplacing(target, "new");
        QVERIFY(midway);
        // The listing caught the folder with two names in it, between the two renames.
        QCOMPARE(seen.size(), 2);
        // The repair changes nothing in the middle of this process's own swap, and the swap then
        // finishes.
        QVERIFY(!midway->changed());
        QCOMPARE(filesIn(dir.path()), QStringList{"U.kmz=new"});
    }
};

// Runs every private slot under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(MissionPutBackTest)
#include "tst_mission_put_back.moc"
