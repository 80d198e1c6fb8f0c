// Runner overhead against a bare QProcess loop, and how long the UI thread stalls while
// many children start through the runner at once.
#include "bench_main.h"
#include "bench_rounds.h"
#include "core/process_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace quorvix;
using namespace quorvix::bench;

namespace {

constexpr int kRuns = 200;

// Passed on every run, as the transports pass their platform's environment.
const QProcessEnvironment &environment()
{
    static const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    return env;
}

QCoro::Task<> runTrueTimes(int count, QEventLoop *loop)
{
    for (int i = 0; i < count; ++i) {
        ProcessRequest request{QStringLiteral("/bin/true"), {}};
        request.timeout = std::chrono::milliseconds(12000);
        request.environment = environment();
        auto result = co_await runProcess(request);
        benchmark::DoNotOptimize(result.exitCode);
    }
    loop->quit();
}

double runnerMs()
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    auto task = runTrueTimes(kRuns, &loop);
    loop.exec();
    return timer.nsecsElapsed() / 1e6;
}

// The same runs as a bare QProcess loop on the event loop: one QProcess a run, as the runner
// has, and the next child starts when the previous one has finished.
void startBare(int &left, QEventLoop &loop)
{
    auto *process = new QProcess();
    process->setProgram(QStringLiteral("/bin/true"));
    process->setProcessEnvironment(environment());
    QObject::connect(process, &QProcess::finished, &loop, [process, &left, &loop](int exitCode) {
        benchmark::DoNotOptimize(exitCode);
        process->deleteLater();
        if (--left == 0)
            loop.quit();
        else
            startBare(left, loop);
    });
    process->start();
}

double bareMs()
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    int left = kRuns;
    startBare(left, loop);
    loop.exec();
    return timer.nsecsElapsed() / 1e6;
}

void BM_RunnerVsBareQProcess200True(benchmark::State &state)
{
    Rounds rounds;
    bool runnerFirst = false;
    for (auto _ : state) {
        runnerFirst = !runnerFirst;
        if (runnerFirst)
            rounds.add("runner_ms", runnerMs());
        rounds.add("bare_ms", bareMs());
        if (!runnerFirst)
            rounds.add("runner_ms", runnerMs());
    }
    rounds.report(state, {{"runner_ms", "bare_ms"}});
}

// Threads that keep every core busy while the probe runs.
class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyLoops()
    {
        m_stop = true;
        for (auto &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

QCoro::Task<> runSleep(int &left, QEventLoop *loop)
{
    ProcessRequest request{QStringLiteral("/bin/sleep"), {QStringLiteral("0.2")}};
    request.timeout = std::chrono::milliseconds(12000);
    request.environment = environment();
    auto result = co_await runProcess(request);
    benchmark::DoNotOptimize(result.exitCode);
    if (--left == 0)
        loop->quit();
}

// Largest gap in ms between the ticks of a 1 ms timer, while `children` children start at once
// through the runner and run to their end, or (none) for as long as such a burst takes.
double largestTickGapMs(int children, int windowMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 largestGap = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        largestGap = std::max(largestGap, now - last);
        last = now;
    });
    tick.start();
    int left = children;
    std::vector<QCoro::Task<>> tasks;
    // Started from inside the loop, as a burst of refreshes would be.
    QTimer::singleShot(0, &loop, [&] {
        for (int i = 0; i < children; ++i)
            tasks.push_back(runSleep(left, &loop));
    });
    if (children == 0)
        QTimer::singleShot(windowMs, &loop, &QEventLoop::quit);
    loop.exec();
    return largestGap / 1e6;
}

void BM_EventLoopStall32ChildrenBeside8BusyLoops(benchmark::State &state)
{
    Rounds rounds;
    BusyLoops busy(8);
    // A first burst starts the worker and warms the caches; the quiet probe lasts as long as
    // the last burst took.
    QElapsedTimer window;
    window.start();
    largestTickGapMs(32, 0);
    int burstMs = int(window.elapsed());
    bool childrenFirst = false;
    for (auto _ : state) {
        childrenFirst = !childrenFirst;
        if (!childrenFirst)
            rounds.add("quiet_gap_ms", largestTickGapMs(0, burstMs));
        window.restart();
        rounds.add("children_gap_ms", largestTickGapMs(32, 0));
        burstMs = int(window.elapsed());
        if (childrenFirst)
            rounds.add("quiet_gap_ms", largestTickGapMs(0, burstMs));
    }
    rounds.report(state, {{"children_gap_ms", "quiet_gap_ms"}});
}

} // namespace

BENCHMARK(BM_RunnerVsBareQProcess200True)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EventLoopStall32ChildrenBeside8BusyLoops)->Unit(benchmark::kMillisecond)->Iterations(20);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
