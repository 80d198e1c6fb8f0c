#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <functional>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvix::test {

// The longest time the event loop went without running a 1 ms timer.
//
// A gap counts what the program held the loop for: the time its thread spent runnable but
// waiting for a processor (the kernel's run-queue wait, where the system reports it) is
// taken off, so a machine busy with other work does not pass for a held loop, while work
// or a blocking call on the loop counts in full.
class LoopProbe {
public:
    LoopProbe()
    {
#ifdef Q_OS_LINUX
        const QByteArray path = "/proc/self/task/" + QByteArray::number(qint64(::gettid())) + "/schedstat";
        m_schedstat = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
#endif
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Sample now = sample();
            note(m_last, now);
            m_last = now;
            if (m_onTick)
                m_onTick();
        });
        m_clock.start();
        m_last = sample();
        m_timer.start(1);
    }
    ~LoopProbe()
    {
#ifdef Q_OS_LINUX
        if (m_schedstat >= 0)
            ::close(m_schedstat);
#endif
    }
    LoopProbe(const LoopProbe &) = delete;
    LoopProbe &operator=(const LoopProbe &) = delete;

    // The longest gap that the program held the loop for, in ms.
    qint64 largestGapMs() const { return worst().heldNs() / 1000000; }
    qint64 largestGapNs() const { return worst().heldNs(); }
    // Also run at every tick.
    void onTick(std::function<void()> work) { m_onTick = std::move(work); }
    // For a failure message: that gap, how its time was spent, and the longest gap as the
    // clock saw it.
    QString report() const
    {
        const auto ms = [](qint64 ns) { return QString::number(ns / 1000000); };
        const Gap held = worst();
        return QStringLiteral("held the loop %1 ms (a gap of %2 ms: ran %3 ms, waited %4 ms for a processor, "
                              "blocked %5 ms); longest gap %6 ms, of which %7 ms waiting")
            .arg(ms(held.heldNs()), ms(held.wallNs()), ms(held.cpuNs()), ms(held.waitNs()),
                 ms(held.heldNs() - held.cpuNs()), ms(m_longest.wallNs()), ms(m_longest.waitNs()));
    }

private:
    struct Sample {
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
        qint64 waitNs = 0;
    };
    struct Gap {
        Sample from;
        Sample to;
        qint64 wallNs() const { return to.wallNs - from.wallNs; }
        qint64 cpuNs() const { return to.cpuNs - from.cpuNs; }
        qint64 waitNs() const { return to.waitNs - from.waitNs; }
        qint64 heldNs() const { return wallNs() - waitNs(); }
    };

    // The gap held longest, the one still open included.
    Gap worst() const
    {
        const Gap open{m_last, sample()};
        return open.heldNs() > m_largest.heldNs() ? open : m_largest;
    }
    // schedstat: nanoseconds on a processor, then nanoseconds runnable on a run queue. Zero
    // where it cannot be read, so that gaps then count whole.
    Sample sample() const
    {
        Sample now{m_clock.nsecsElapsed(), 0, 0};
#ifdef Q_OS_LINUX
        char text[96];
        const ssize_t length = m_schedstat >= 0 ? ::pread(m_schedstat, text, sizeof text - 1, 0) : -1;
        if (length > 0) {
            text[length] = '\0';
            const QList<QByteArray> fields = QByteArray(text).simplified().split(' ');
            if (fields.size() >= 2) {
                now.cpuNs = fields[0].toLongLong();
                now.waitNs = fields[1].toLongLong();
            }
        }
#endif
        return now;
    }
    void note(const Sample &from, const Sample &to)
    {
        const Gap gap{from, to};
        if (gap.heldNs() > m_largest.heldNs())
            m_largest = gap;
        if (gap.wallNs() > m_longest.wallNs())
            m_longest = gap;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_schedstat = -1;
    Sample m_last;
    Gap m_largest;
    Gap m_longest;
    std::function<void()> m_onTick;
};

// The most the event loop may go without running while the service sends.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLargestLoopGapMs = 250;
#else
constexpr qint64 kLargestLoopGapMs = 100;
#endif

} // namespace quorvix::test
