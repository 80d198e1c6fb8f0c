// Running instances see each other by their locks; a killed one's lock does not count.

#include "core/instance_lock.h"
#include "core/process_runner.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>

using namespace quorvix;
using namespace quorvix::test;

namespace {

const QString kHoldRole = QStringLiteral("--hold-lock");
const QString kIdleRole = QStringLiteral("--idle");

// A process of this program that takes no lock: it ends once the file exists.
int idle(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    while (!QFileInfo::exists(app.arguments().value(2)))
        QThread::msleep(20);
    return 0;
}

// Another instance: takes its lock in the folder, and is killed once the second file exists.
int holdLock(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    InstanceLock::setFolderForTests(app.arguments().value(2));
    if (!InstanceLock::acquire())
        return 2;
    while (!QFileInfo::exists(app.arguments().value(3)))
        QThread::msleep(20);
    std::raise(SIGKILL);
    return 0;
}

// -1 when the locks cannot be seen.
QList<qint64> others()
{
    return InstanceLock::otherRunningInstances().value_or(QList<qint64>{-1});
}

} // namespace

class InstanceLockTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedInstanceNoLongerCounts()
    {
        QTemporaryDir dir;
        const QString locks = dir.filePath("locks");
        const QString kill = dir.filePath("kill");
        InstanceLock::setFolderForTests(locks);
        QVERIFY(InstanceLock::acquire());
        QCOMPARE(others(), QList<qint64>{});
        QVERIFY(InstanceLock::isRunningInstance(QCoreApplication::applicationPid()));

        auto other = runProcess(ProcessRequest{QCoreApplication::applicationFilePath(), {kHoldRole, locks, kill}});
        QVERIFY(spinUntil([] { return !others().isEmpty(); }));
        const qint64 pid = others().first();
        QVERIFY(pid != QCoreApplication::applicationPid());
        QVERIFY(InstanceLock::isRunningInstance(pid));
        QVERIFY(QFileInfo::exists(QDir(locks).filePath(QStringLiteral("instance-%1.lock").arg(pid))));

        QFile(kill).open(QIODevice::WriteOnly);
        QVERIFY(await(std::move(other)).crashed);
        // The kernel released the killed process's lock; its stale file goes when it is seen.
        QVERIFY(!InstanceLock::isRunningInstance(pid));
        QCOMPARE(others(), QList<qint64>{});
        QCOMPARE(QDir(locks).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("instance-%1.lock").arg(QCoreApplication::applicationPid())});
        InstanceLock::setFolderForTests(std::nullopt);
    }

    // Where the lock folder cannot be made, nothing tells an instance from another process of
    // this program: each one counts as running (its uploads stay, the adb server stays up).
    void withoutLockFolderEveryProcessOfThisProgramCounts()
    {
        QTemporaryDir dir;
        const QString blocker = dir.filePath("file");
        QVERIFY(QFile(blocker).open(QIODevice::WriteOnly));
        InstanceLock::setFolderForTests(blocker + "/locks");
        const auto restore = qScopeGuard([] { InstanceLock::setFolderForTests(std::nullopt); });
        QVERIFY(!InstanceLock::acquire());
        const QString end = dir.filePath("end");
        auto other = runProcess(ProcessRequest{QCoreApplication::applicationFilePath(), {kIdleRole, end}});
        QVERIFY(spinUntil([] { return !others().isEmpty() && others() != QList<qint64>{-1}; }));
        const qint64 pid = others().first();
        QVERIFY(pid != QCoreApplication::applicationPid());
        QVERIFY(InstanceLock::isRunningInstance(pid));
        QFile(end).open(QIODevice::WriteOnly);
        QCOMPARE(await(std::move(other)).exitCode, 0);
        QVERIFY(spinUntil([pid] { return !others().contains(pid); }));
    }
};

int main(int argc, char **argv)
{
    if (argc >= 2 && kHoldRole == QLatin1String(argv[1]))
        return holdLock(argc, argv);
    if (argc >= 2 && kIdleRole == QLatin1String(argv[1]))
        return idle(argc, argv);
    QCoreApplication app(argc, argv);
    InstanceLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instance_lock.moc"
