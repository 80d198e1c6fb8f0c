// ctest-labels: real-adb
#include "adb_test_fixture.h"

#include "core/clock.h"
#include "services/adb/adb_transport.h"
#include "support/task_helpers.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {
// Tries a TCP connection to the loopback port and reports whether it is accepted within 500 ms.
// The test uses it first to see the adb server come up, then to see it gone.
bool serverListening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(500);
}
} // namespace

// The Debian adb with no device attached, on a server port of its own.
class AdbRealTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emptyListingAndIdleShutdown()
    {
        if (!QFileInfo(QStringLiteral("/usr/bin/adb")).isExecutable())
            QSKIP("adb is not installed");
        quint16 port = 0;
        {
            // Listening on port 0 lets the system pick a free port. The probe closes at the end of
            // this block, so the adb server can take that port.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        auto ctx = fx.platform();
        // Limiting PATH to system folders means the lookup checked below can only find
        // /usr/bin/adb.
        ctx.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        // This variable points both the transport's adb and the kill-server guard at the chosen
        // port.
        ctx.environment.insert(QStringLiteral("ANDROID_ADB_SERVER_PORT"), QString::number(port));
        fx.usePlatform(ctx);
        // The guard runs when the scope ends, even after a failed check, so no server stays behind
        // on that port.
        const auto killServer = qScopeGuard([&] {
            QProcess kill;
            kill.setProcessEnvironment(ctx.environment);
            kill.start(QStringLiteral("/usr/bin/adb"), {QStringLiteral("kill-server")});
            kill.waitForFinished(5000);
        });

        AdbTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QVERIFY(devices.isEmpty());
        QCOMPARE(AdbCommandRunner::resolvedAdbExecutable().value_or(QString()), QStringLiteral("/usr/bin/adb"));
        QVERIFY(serverListening(port));

        // Moving the fake clock 20 s triggers the idle shutdown without waiting. The shutdown
        // itself runs in real time, so the two checks below spin with real timeouts.
        clock.advance(20s);
        // exit=0 with an empty stderr means the shutdown command succeeded.
        QVERIFY(spinUntil([&] { return fx.logged(QStringLiteral("[ADB] shutdown(idle) exit=0 stderr=")); }, 15000));
        QVERIFY(spinUntil([&] { return !serverListening(port); }, 10000));
    }
};

QTEST_GUILESS_MAIN(AdbRealTest)
#include "tst_adb_real.moc"
