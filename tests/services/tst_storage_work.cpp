// The storage workers' turns and bounds: who gets a root when its work returns, and whose
// bound stops what. The clock is a fake one; the work waits on semaphores the test opens.

#include "core/clock.h"
#include "core/errors.h"
#include "services/storage_work.h"
#include "support/task_helpers.h"

#include <QSemaphore>
#include <QtTest>

#include <memory>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

const QString kRoot = QStringLiteral("/run/user/1000/gvfs/mtp:host=phone");

// One piece of work that runs until the test lets it end.
struct Gate {
    QSemaphore started;
    QSemaphore open;
};

QCoro::Task<> gatedPiece(std::shared_ptr<Gate> gate, std::chrono::milliseconds bound, QStringList *order, QString name)
{
    auto running = storage_work::onWorker(storage_work::Storage::mounted, kRoot, bound, [gate] {
        gate->started.release();
        gate->open.acquire();
    });
    co_await std::move(running);
    order->append(name);
}

// A walk: pieces one after the other, each asking for the root as soon as the last returned.
QCoro::Task<> chain(std::vector<std::shared_ptr<Gate>> gates, QStringList *order)
{
    for (size_t i = 0; i < gates.size(); ++i) {
        auto piece = gatedPiece(gates[i], 30s, order, QStringLiteral("piece %1").arg(i));
        co_await std::move(piece);
    }
}

QCoro::Task<QString> outcome(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
        co_return QStringLiteral("done");
    } catch (const DeviceStateError &error) {
        co_return error.message();
    }
}

} // namespace

class StorageWorkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { storage_work::resetRootsForTests(storage_work::Storage::mounted); }
    void cleanup()
    {
        spinUntil([] { return storage_work::isIdleForTests(storage_work::Storage::mounted); }, 2000);
        storage_work::resetRootsForTests(storage_work::Storage::mounted);
    }

    // A check queued behind a walk gets the root when the piece under way returns, before
    // the walk's next piece, so it ends within its bound however long the walk is.
    void aCheckBehindAChainRunsAfterThePieceUnderWay()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        std::vector<std::shared_ptr<Gate>> gates;
        for (int i = 0; i < 4; ++i)
            gates.push_back(std::make_shared<Gate>());
        QStringList order;
        QCoro::Task<> walking = chain(gates, &order);
        QVERIFY(gates[0]->started.tryAcquire(1, 5000));

        auto check = std::make_shared<Gate>();
        check->open.release();
        QCoro::Task<QString> checking = outcome(gatedPiece(check, 10s, &order, QStringLiteral("check")));
        spinUntil([] { return false; }, 20);
        gates[0]->open.release();
        QVERIFY(spinUntil([&] { return check->started.available() > 0; }, 5000));
        QCOMPARE(await(std::move(checking), 5000), QStringLiteral("done"));
        for (size_t i = 1; i < gates.size(); ++i)
            gates[i]->open.release();
        await(std::move(walking), 5000);
        QCOMPARE(order, (QStringList{"piece 0", "check", "piece 1", "piece 2", "piece 3"}));
    }

    // A piece that moves no bytes runs for its own bound, whatever waits behind it: a waiter
    // whose bound passes without progress on the root fails alone; the root stops only at
    // the piece's own bound, and then everything queued fails with it.
    void aWaitersBoundNeverStopsThePieceUnderWay_data()
    {
        QTest::addColumn<int>("pieceNeedsMs");
        QTest::addColumn<QString>("piece");
        QTest::addColumn<QString>("shortWaiter");
        QTest::addColumn<QString>("longWaiter");
        const QString stopped = QStringLiteral("Mounted storage not answering: ") + kRoot;
        QTest::newRow("within its bound") << 2500 << "done" << stopped << "done";
        QTest::newRow("past its bound") << 3500 << stopped << stopped << stopped;
    }
    void aWaitersBoundNeverStopsThePieceUnderWay()
    {
        QFETCH(int, pieceNeedsMs);
        QFETCH(QString, piece);
        QFETCH(QString, shortWaiter);
        QFETCH(QString, longWaiter);
        FakeClock clock;
        ScopedClock scoped(&clock);
        QStringList order;
        auto slow = std::make_shared<Gate>();
        QCoro::Task<QString> running = outcome(gatedPiece(slow, 3000ms, &order, QStringLiteral("piece")));
        QVERIFY(slow->started.tryAcquire(1, 5000));
        auto quick = std::make_shared<Gate>();
        quick->open.release();
        QCoro::Task<QString> shortWait = outcome(gatedPiece(quick, 2000ms, &order, QStringLiteral("short")));
        auto patient = std::make_shared<Gate>();
        patient->open.release();
        QCoro::Task<QString> longWait = outcome(gatedPiece(patient, 10000ms, &order, QStringLiteral("long")));

        for (int ms = 0; ms < pieceNeedsMs; ms += 100) {
            clock.advance(100ms);
            QCoreApplication::processEvents();
        }
        slow->open.release();
        QCOMPARE(await(std::move(running), 5000), piece);
        QCOMPARE(await(std::move(shortWait), 5000), shortWaiter);
        QCOMPARE(await(std::move(longWait), 5000), longWaiter);
        QVERIFY(!quick->started.tryAcquire());
    }
};

QTEST_GUILESS_MAIN(StorageWorkTest)
#include "tst_storage_work.moc"
