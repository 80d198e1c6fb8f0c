/*
 * Unit tests for three UI pieces used without any QML: the dialog host's awaited answers and its
 * stack of open dialogs, the snack bar queue's timed display of one bar at a time, and the log
 * model's row signals. Each test builds its object directly and records its signals through
 * lambdas or QSignalSpy. Coroutine tasks are resolved with the test helper's await. The snack bar
 * test swaps the process clock for a FakeClock through ScopedClock, so durations pass only when
 * the test advances that clock.
 */
#include "core/clock.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"
#include "ui/dialogs/qml_dialog_host.h"
#include "ui/dialogs/snack_bar_queue.h"
#include "ui/ui_log.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// One captured openRequested emission: the id that answer, dismissed and closeTop refer to, the
// kind of dialog, and the properties handed to it.
struct OpenRequest {
    int id;
    QString kind;
    QVariantMap properties;
};

} // namespace

class DialogHostTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A coroutine awaits the answer; a dismissed or navigator-closed dialog answers
    // nothing; the stack is the open dialogs, newest on top.
    void answersAndStack()
    {
        // Both signals are connected before anything opens. In noLayerAndShutdown a host that
        // nobody listens to answers at once, but here the opens below stay pending until answered,
        // dismissed or closed.
        QmlDialogHost host;
        QList<OpenRequest> requests;
        QList<int> closeRequests;
        connect(&host, &QmlDialogHost::openRequested, this,
                [&](int id, const QString &kind, const QVariantMap &properties) {
                    requests.append({id, kind, properties});
                });
        connect(&host, &QmlDialogHost::closeRequested, this, [&](int id) { closeRequests.append(id); });

        // The two opens stack up with first under second, so topKind reports the later kind,
        // settings.
        auto first = host.open(QStringLiteral("confirmOverwrite"), {{QStringLiteral("title"), QStringLiteral("t")}});
        auto second = host.open(QStringLiteral("settings"), {});
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.first().properties.value(QStringLiteral("title")).toString(), QStringLiteral("t"));
        QCOMPARE(host.openCount(), 2);
        QCOMPARE(host.topKind(), QStringLiteral("settings"));

        // The second answer to the same id has no effect: the task already holds true, which the
        // next check confirms.
        host.answer(requests.first().id, true);
        host.answer(requests.first().id, false);
        QCOMPARE(await(std::move(first)), QVariant(true));
        QVERIFY(host.canCloseTop());
        // closeTop closes the newest dialog still open, settings. It emits closeRequested with
        // that id, and the task gets an invalid QVariant. The answered dialog has already left the
        // stack, so nothing is left to close afterwards.
        host.closeTop();
        QCOMPARE(closeRequests, QList<int>{requests.at(1).id});
        QVERIFY(!await(std::move(second)).isValid());
        QVERIFY(!host.canCloseTop());

        auto third = host.open(QStringLiteral("updateDetails"), {});
        // A dismissal of the id ends the task with an invalid value rather than an answer.
        host.dismissed(requests.last().id);
        QVERIFY(!await(std::move(third)).isValid());

        // push opens a dialog with no awaiting task and returns its id. It counts on the stack and
        // can be closed until it is dismissed.
        const int qmlOwned = host.push(QStringLiteral("missionDetails"));
        QVERIFY(host.canCloseTop());
        host.dismissed(qmlOwned);
        QCOMPARE(host.openCount(), 0);
    }

    // Without a dialog layer, and after shutdown, dialogs answer nothing at once.
    void noLayerAndShutdown()
    {
        // Nothing is connected to openRequested, so the task ends at once with an invalid value
        // and no dialog is counted as open.
        QmlDialogHost lonely;
        QVERIFY(!await(lonely.open(QStringLiteral("settings"), {})).isValid());
        QCOMPARE(lonely.openCount(), 0);

        QmlDialogHost host;
        int opened = 0;
        connect(&host, &QmlDialogHost::openRequested, this, [&] { ++opened; });
        auto pending = host.open(QStringLiteral("settings"), {});
        // shutdown ends the pending task with no answer. Any later open also answers nothing
        // without emitting openRequested again, so opened stays 1.
        host.shutdown();
        QVERIFY(!await(std::move(pending)).isValid());
        QVERIFY(!await(host.open(QStringLiteral("settings"), {})).isValid());
        QCOMPARE(opened, 1);
    }

    // One snack bar at a time, in order, for 2, 3 and 4 seconds.
    void snackBarQueue()
    {
        // While the ScopedClock lives, the queue's timers follow the fake clock, and real time
        // does not move them.
        FakeClock clock;
        ScopedClock scoped(&clock);
        SnackBarQueue queue;
        queue.showSnackBar(QStringLiteral("saved"), SnackDuration::success);
        queue.showSnackBar(QStringLiteral("failed"), SnackDuration::failure);
        // Shown with no duration, this bar takes the default, which is 4000 ms as checked below.
        queue.showSnackBar(QStringLiteral("note"));
        QCOMPARE(queue.current(), QStringLiteral("saved"));
        QCOMPARE(queue.queued(), 2);
        QStringList seen{queue.current()};
        QList<int> durations{queue.currentDurationMs()};
        // The clock is advanced to one millisecond short of the current duration, so the same text
        // still shows. The last millisecond must replace it with the next bar or hide the bar.
        // With 2000, 3000 and 4000 ms the loop runs three times.
        while (queue.visible()) {
            clock.advance(std::chrono::milliseconds(queue.currentDurationMs() - 1));
            const QString before = queue.current();
            clock.advance(std::chrono::milliseconds(1));
            QVERIFY(queue.current() != before || !queue.visible());
            if (queue.visible()) {
                seen.append(queue.current());
                durations.append(queue.currentDurationMs());
            }
        }
        QCOMPARE(seen, (QStringList{"saved", "failed", "note"}));
        QCOMPARE(durations, (QList<int>{2000, 3000, 4000}));

        queue.showSnackBar(QStringLiteral("a"));
        queue.showSnackBar(QStringLiteral("b"));
        // dismissCurrent shows the next queued bar at once, without waiting out a's duration.
        queue.dismissCurrent();
        QCOMPARE(queue.current(), QStringLiteral("b"));
        // After shutdown nothing is shown, including a bar added later.
        queue.shutdown();
        QVERIFY(!queue.visible());
        queue.showSnackBar(QStringLiteral("late"));
        QVERIFY(!queue.visible());
    }

    // New log lines are inserted rows; only clearing resets the model.
    void uiLogModel()
    {
        QTemporaryDir dir;
        // Points startup diagnostics at a temporary folder for this test. The call without
        // arguments at the end resets it.
        StartupDiagnostics::resetForTests(QStringList{dir.path()});
        UiLog log;
        QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&log, &QAbstractItemModel::modelReset);
        log.log(QStringLiteral("one"));
        log.log(QStringLiteral("two"));
        QCOMPARE(inserted.count(), 2);
        // Argument 1 of rowsInserted is the first inserted row, so the second line lands at row 1:
        // lines are appended at the end.
        QCOMPARE(inserted.last().at(1).toInt(), 1);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(log.rowCount(), 2);
        // Each stored line ends with "] " followed by the logged text.
        QVERIFY(log.data(log.index(1), UiLog::LineRole).toString().endsWith(QLatin1String("] two")));
        QCOMPARE(log.roleNames().value(UiLog::LineRole), QByteArray("line"));
        log.clear();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(log.count(), 0);
        StartupDiagnostics::resetForTests();
    }
};

QTEST_MAIN(DialogHostTest)
#include "tst_dialog_host.moc"
