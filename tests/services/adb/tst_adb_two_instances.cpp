// Two windows of the program on one adb server: the one that closes or idles leaves the
// server to the other's push, and a send leaves the other's upload in place. The other
// window is this test program in a process of its own.

#include "core/errors.h"
#include "core/instance_lock.h"
#include "core/process_runner.h"
#include "services/adb/adb_test_fixture.h"
#include "services/missions/upload_sibling.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <cstdio>
#include <optional>

using namespace quorvix;
using namespace quorvix::test;

namespace {

const QString kSerial = QStringLiteral("SERA1");
const QString kFolder = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U");
const QString kRemote = kFolder + QStringLiteral("/U.kmz");
const QString kOtherRole = QStringLiteral("--other-instance");
const QByteArray kOtherBytes(64, 'a');

Device phoneDevice()
{
    return Device{kSerial, QStringLiteral("Pixel 7"), ConnectionType::adb};
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The other window: takes its lock in the given folder, pushes the file with the given fake
// adb and prints "sent" or why not. Arguments: locks folder, tools folder, local file.
int otherInstance(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    AdbFixture fx;
    InstanceLock::setFolderForTests(args.value(2));
    if (!InstanceLock::acquire())
        return 2;
    PlatformContext ctx = fx.platform();
    ctx.executableDir = args.value(3);
    fx.usePlatform(ctx);
    AdbTransport transport;
    try {
        await(transport.pushFile(phoneDevice(), args.value(4), kRemote));
    } catch (...) {
        std::fprintf(stdout, "%s\n", qPrintable(currentErrorText()));
        return 1;
    }
    std::fprintf(stdout, "sent\n");
    return 0;
}

// The phone behind the fake adb, this window's lock, and the other window, whose push stops
// after a few bytes until it is released.
struct Rig {
    AdbFixture fx;
    FakeTools tools;
    QTemporaryDir phone;
    QString adb;
    QString locks = QDir(fx.root()).filePath(QStringLiteral("locks"));
    QString release = QDir(fx.root()).filePath(QStringLiteral("release"));
    std::optional<QCoro::Task<ProcessResult>> other;

    Rig()
    {
        adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
        QJsonObject args{{"root", phone.path()}, {"serial", kSerial}, {"model", "Pixel_7"}};
        QJsonObject held = args;
        held.insert("holdTransferAfterBytes", 10);
        held.insert("holdUntilFile", release);
        tools.setScenario(QStringLiteral("platform-tools/adb"),
                          QJsonObject{{"rules", QJsonArray{QJsonObject{{"matchRegex", " push \\S*held\\.kmz "},
                                                                       {"mode", "adb-folder"},
                                                                       {"modeArgs", held}}}},
                                      {"default", QJsonObject{{"mode", "adb-folder"}, {"modeArgs", args}}}});
        PlatformContext ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        InstanceLock::setFolderForTests(locks);
        InstanceLock::acquire();
        writeFile(host(kRemote), "old mission");
    }
    ~Rig()
    {
        releaseOther();
        if (other)
            await(std::move(*other));
    }

    QString host(const QString &devicePath) const { return phone.path() + devicePath; }
    // Starts the other window's push and waits until its upload is under way on the phone.
    bool startOther()
    {
        const QString local = QDir(fx.root()).filePath(QStringLiteral("held.kmz"));
        writeFile(local, kOtherBytes);
        ProcessRequest request{QCoreApplication::applicationFilePath(), {kOtherRole, locks, tools.folder(), local}};
        other = runProcess(request);
        return spinUntil([&] { return !otherSibling().isEmpty(); }, scaledMs(20000));
    }
    QString otherSibling() const
    {
        const QDir folder(host(kFolder));
        for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(upload_sibling::namePrefix()) && !name.startsWith(upload_sibling::ownNamePrefix()))
                return folder.filePath(name);
        return {};
    }
    void releaseOther() const { writeFile(release, "go"); }
    // What the other window printed once its push ended.
    QString otherOutcome()
    {
        releaseOther();
        const ProcessResult result = await(std::move(*other));
        other.reset();
        return QString::fromUtf8(result.stdoutBytes).trimmed();
    }
};

} // namespace

class AdbTwoInstancesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stopLeavesTheOtherWindowsPush_data()
    {
        QTest::addColumn<bool>("exit");
        QTest::newRow("window closed") << true;
        QTest::newRow("server idle") << false;
    }
    void stopLeavesTheOtherWindowsPush()
    {
        QFETCH(bool, exit);
        Rig rig;
        QVERIFY(rig.startOther());
        AdbTransport transport;
        QCOMPARE(await(transport.getConnectedDevices()).size(), 1);
        await(exit ? AdbCommandRunner::shutdownServerIfRunning() : AdbCommandRunner::shutdownServerIfIdle());
        QVERIFY(!rig.tools.argvs(QStringLiteral("platform-tools/adb")).contains(QStringList{"kill-server"}));
        const QStringList stops = rig.fx.linesStartingWith(QStringLiteral("[ADB] shutdown("));
        QCOMPARE(stops.size(), 1);
        QVERIFY2(stops.first().contains("skipped: another instance uses the server"), qPrintable(stops.first()));
        QCOMPARE(rig.otherOutcome(), QStringLiteral("sent"));
        QCOMPARE(contentOf(rig.host(kRemote)), kOtherBytes);

        // Once the other window has gone, its lock is free and the server stops.
        await(AdbCommandRunner::shutdownServerIfRunning());
        QVERIFY(rig.tools.argvs(QStringLiteral("platform-tools/adb")).contains(QStringList{"kill-server"}));
    }

    void sendLeavesTheOtherWindowsUpload()
    {
        Rig rig;
        QVERIFY(rig.startOther());
        const QString sibling = rig.otherSibling();
        AdbTransport transport;
        const QString local = QDir(rig.fx.root()).filePath(QStringLiteral("mine.kmz"));
        writeFile(local, "this window's mission");
        await(transport.pushFile(phoneDevice(), local, kRemote));
        QCOMPARE(contentOf(rig.host(kRemote)), QByteArray("this window's mission"));
        QVERIFY2(QFileInfo::exists(sibling), qPrintable(sibling));

        QCOMPARE(rig.otherOutcome(), QStringLiteral("sent"));
        QCOMPARE(contentOf(rig.host(kRemote)), kOtherBytes);
        QCOMPARE(QDir(rig.host(kFolder)).entryList(QDir::Files | QDir::Hidden), QStringList{"U.kmz"});
    }
};

int main(int argc, char **argv)
{
    if (argc >= 2 && kOtherRole == QLatin1String(argv[1]))
        return otherInstance(argc, argv);
    QCoreApplication app(argc, argv);
    AdbTwoInstancesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_adb_two_instances.moc"
