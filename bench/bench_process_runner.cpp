// Runner overhead against a bare QProcess loop, and how long the UI thread stalls while
// many children run through the runner at once.
#include "core/clock.h"
#include "core/process_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quorvix;

namespace {

// Runs a real event loop (as the application does) until done is set.
void spinUntil(const bool &done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(1);
    if (!done)
        loop.exec();
}

QCoro::Task<> runTrueTimes(int count, bool &done)
{
    for (int i = 0; i < count; ++i) {
        ProcessRequest request{QStringLiteral("/bin/true"), {}};
        request.timeout = std::chrono::milliseconds(12000);
        auto result = co_await runProcess(request);
        benchmark::DoNotOptimize(result.exitCode);
    }
    done = true;
}

void BM_Runner200True(benchmark::State &state)
{
    for (auto _ : state) {
        bool done = false;
        auto task = runTrueTimes(200, done);
        spinUntil(done);
    }
}

void BM_BareQProcess200True(benchmark::State &state)
{
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            QProcess process;
            process.start(QStringLiteral("/bin/true"), {});
            process.waitForFinished(12000);
            benchmark::DoNotOptimize(process.exitCode());
        }
    }
}

QCoro::Task<> runOne(int &left, bool &allDone)
{
    ProcessRequest request{QStringLiteral("/bin/sleep"), {QStringLiteral("0.2")}};
    request.timeout = std::chrono::milliseconds(12000);
    auto result = co_await runProcess(request);
    benchmark::DoNotOptimize(result.exitCode);
    if (--left == 0)
        allDone = true;
}

// Largest gap between 1 ms timer ticks while 32 children run through the runner.
void BM_EventLoopLatency32Children(benchmark::State &state)
{
    double worstMs = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        qint64 largestGap = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            largestGap = std::max(largestGap, now - last);
            last = now;
        });
        tick.start();
        int left = 32;
        bool allDone = false;
        std::vector<QCoro::Task<>> tasks;
        for (int i = 0; i < 32; ++i)
            tasks.push_back(runOne(left, allDone));
        spinUntil(allDone);
        tick.stop();
        worstMs = std::max(worstMs, double(largestGap) / 1e6);
    }
    state.counters["largest_gap_ms"] = worstMs;
}

} // namespace

BENCHMARK(BM_Runner200True)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareQProcess200True)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EventLoopLatency32Children)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
