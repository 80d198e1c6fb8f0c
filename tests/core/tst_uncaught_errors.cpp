#include "app_entry.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/guarded_application.h"
#include "services/startup_diagnostics.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace quorvix;

// Exceptions that escape a slot, an event handler or a detached coroutine are written to
// the startup log with their labels, and the application goes on.
class UncaughtErrorsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString logText() const
    {
        QFile file(m_dir.filePath(QStringLiteral("logs/startup.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

Q_SIGNALS:
    void queued();

private Q_SLOTS:
    void initTestCase()
    {
        StartupDiagnostics::resetForTests(QStringList{m_dir.filePath(QStringLiteral("logs"))});
        installErrorHooks(nullptr);
    }
    void cleanupTestCase()
    {
        QuorvixGuiApplication::setUncaughtHandler({});
        StartupDiagnostics::resetForTests();
    }

    void exceptionsAreLoggedAndTheLoopGoesOn()
    {
        // A slot reached through a queued connection, a timer's handler, and a coroutine
        // that nobody awaits, failing after it was suspended.
        connect(this, &UncaughtErrorsTest::queued, this, [] { throw std::runtime_error("slot failed"); },
                Qt::QueuedConnection);
        Q_EMIT queued();
        QTimer::singleShot(1, this, [] { throw std::logic_error("timer failed"); });
        startDetached(
            [] () -> QCoro::Task<> {
                co_await Clock::instance().sleep(std::chrono::milliseconds(1));
                throw std::runtime_error("coroutine failed");
            }(),
            QStringLiteral("[TEST] background work"));

        bool later = false;
        QTimer::singleShot(50, this, [&later] { later = true; });
        QTRY_VERIFY(later);
        const QString log = logText();
        QVERIFY2(log.contains(QStringLiteral("] Uncaught error: slot failed\n")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("] Uncaught error: timer failed\n")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("] [TEST] background work: coroutine failed\n")), qPrintable(log));
    }
};

int main(int argc, char **argv)
{
    QuorvixGuiApplication app(argc, argv);
    UncaughtErrorsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_uncaught_errors.moc"
