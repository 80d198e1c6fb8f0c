// Replacing writes where the file system refuses to rename over an existing file, as some
// phone mounts do: the target is swapped, never written in place.

#include "core/errors.h"
#include "services/local_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvix;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

ino_t inode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Installs a rename filter for one test.
struct RenameRule {
    explicit RenameRule(local_files::RenameFilter filter) { local_files::setRenameFilterForTests(std::move(filter)); }
    ~RenameRule() { local_files::setRenameFilterForTests({}); }
};

bool refusesOverExisting(const QString &, const QString &destination)
{
    return !QFileInfo::exists(destination);
}

// A folder with the target "mission.kmz" (old content) and, outside it, a second name of
// the target's file: whatever is written into the target itself shows through that name.
struct Folder {
    QTemporaryDir dir;
    QString target = dir.filePath("phone/mission.kmz");
    QString link = dir.filePath("old-file-seen-elsewhere");
    QString source = dir.filePath("local.kmz");

    Folder()
    {
        QDir().mkpath(dir.filePath("phone"));
        writeFile(target, "old mission, longer than the new one");
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
        writeFile(source, "new mission");
    }
    QStringList phoneFolder() const
    {
        return QDir(dir.filePath("phone")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

void replace(const QString &how, const Folder &folder)
{
    if (how == QLatin1String("write"))
        local_files::writeFileReplacing(folder.target, "new mission");
    else if (how == QLatin1String("copy"))
        local_files::copyFileReplacing(folder.source, folder.target);
    else
        local_files::moveFileReplacing(folder.source, folder.target);
}

} // namespace

class LocalFilesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ways_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("bytes") << "write";
        QTest::newRow("copy") << "copy";
        QTest::newRow("move") << "move";
    }

    // The old file moves aside, the new one takes its name: the old file's bytes are never
    // touched (its other name still reads them), and nothing is left beside the target.
    void refusedRenameOverSwapsTheTarget_data() { ways_data(); }
    void refusedRenameOverSwapsTheTarget()
    {
        QFETCH(QString, how);
        Folder folder;
        RenameRule rule(refusesOverExisting);
        replace(how, folder);
        QCOMPARE(readFile(folder.target), QByteArray("new mission"));
        QCOMPARE(readFile(folder.link), QByteArray("old mission, longer than the new one"));
        QCOMPARE(folder.phoneFolder(), QStringList{"mission.kmz"});
        QCOMPARE(QFileInfo::exists(folder.source), how != QLatin1String("move"));
    }

    // The new file cannot take the name: the old one is back under it, nothing else stays.
    void failedSwapPutsTheOldFileBack_data() { ways_data(); }
    void failedSwapPutsTheOldFileBack()
    {
        QFETCH(QString, how);
        Folder folder;
        RenameRule rule([&folder](const QString &source, const QString &destination) {
            return refusesOverExisting(source, destination)
                && !(destination == folder.target && QFileInfo(source).fileName().startsWith(".quorvix-part-"));
        });
        QVERIFY_THROWS_EXCEPTION(FileSystemError, replace(how, folder));
        QCOMPARE(readFile(folder.target), QByteArray("old mission, longer than the new one"));
        QCOMPARE(inode(folder.target), inode(folder.link));
        QCOMPARE(folder.phoneFolder(), QStringList{"mission.kmz"});
        QCOMPARE(readFile(folder.source), QByteArray("new mission"));
    }

    // Neither the new file nor the old one can take the name: both are kept and named.
    void swapThatCannotUndoNamesBothFiles()
    {
        Folder folder;
        RenameRule rule([&folder](const QString &source, const QString &destination) {
            return refusesOverExisting(source, destination) && destination != folder.target;
        });
        try {
            local_files::copyFileReplacing(folder.source, folder.target);
            QFAIL("no error");
        } catch (const FileSystemError &error) {
            QCOMPARE(error.path(), folder.target);
            QVERIFY(!error.osErrorText().isEmpty());
            const QStringList kept = folder.phoneFolder();
            QCOMPARE(kept.size(), 2);
            for (const QString &name : kept) {
                const QString path = folder.dir.filePath("phone/" + name);
                QVERIFY2(name.startsWith(".quorvix-") && name.endsWith("-mission.kmz"), qPrintable(name));
                QVERIFY2(error.message().contains(path), qPrintable(error.message()));
                QCOMPARE(readFile(path), QByteArray(name.startsWith(".quorvix-old-") ? "old mission, longer than the new one"
                                                                          : "new mission"));
            }
        }
    }

    // A run ended between moving the old file aside and renaming the new one in: the next
    // write into the folder puts the old file back under its name (its new copy was never
    // whole), and drops an old file whose name was taken since. A live run's are left alone.
    void oldFileOfAnEndedRunGoesBack()
    {
        Folder folder;
        const QString phone = folder.dir.filePath("phone/");
        QVERIFY(QFile::rename(folder.target, phone + ".quorvix-old-2147483647-7-mission.kmz"));
        writeFile(phone + ".quorvix-part-2147483647-8-mission.kmz", "new mis");
        writeFile(phone + "other.kmz", "other");
        writeFile(phone + ".quorvix-old-2147483647-9-other.kmz", "older other");
        const QString live = QStringLiteral(".quorvix-old-%1-1-x.kmz").arg(QCoreApplication::applicationPid());
        writeFile(phone + live, "a live run's");
        local_files::writeFileReplacing(phone + "third.kmz", "third");
        QCOMPARE(readFile(folder.target), QByteArray("old mission, longer than the new one"));
        QCOMPARE(inode(folder.target), inode(folder.link));
        QCOMPARE(readFile(phone + "other.kmz"), QByteArray("other"));
        QCOMPARE(folder.phoneFolder(), (QStringList{live, "mission.kmz", "other.kmz", "third.kmz"}));
    }

    // A target that cannot be moved aside stays as it was; the new copy goes.
    void targetThatCannotMoveAsideStays()
    {
        Folder folder;
        RenameRule rule([](const QString &, const QString &) { return false; });
        QVERIFY_THROWS_EXCEPTION(FileSystemError, local_files::writeFileReplacing(folder.target, "new mission"));
        QCOMPARE(readFile(folder.target), QByteArray("old mission, longer than the new one"));
        QCOMPARE(folder.phoneFolder(), QStringList{"mission.kmz"});
    }
};

QTEST_GUILESS_MAIN(LocalFilesTest)
#include "tst_local_files.moc"
