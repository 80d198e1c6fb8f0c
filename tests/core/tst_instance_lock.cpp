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
};

int main(int argc, char **argv)
{
    if (argc >= 2 && kHoldRole == QLatin1String(argv[1]))
        return holdLock(argc, argv);
    QCoreApplication app(argc, argv);
    InstanceLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instance_lock.moc"
