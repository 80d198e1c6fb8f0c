// Start to first frame and idle resident memory of `quorvix` against an empty Material
// window started the same way (bench/empty_window_main.cpp), and against that window with one
// item of each kind drawn ("drawn": what a first frame that draws anything costs at least),
// with private, empty per-user folders (every run is a first start, with empty caches); the
// rounds rotate the order of the three programs. BM_StartToFirstFrame runs both offscreen; BM_StartToFirstFrameOnDisplay on an
// X server of its own (Xvfb, drawn through Mesa's software OpenGL), as on a desktop. QProcess
// is used directly: the time is taken when the first-frame line arrives, while the child
// still runs.
#include "bench_main.h"
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 10;
// The child closes itself this long after its first frame; memory is read before that.
constexpr int kIdleCloseMs = 1500;
constexpr int kIdleMeasureMs = 1000;

struct Sample {
    double firstFrameMs = -1;
    double rssMb = -1;
};

double residentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Where the programs draw: offscreen, or the X display named.
struct Platform {
    QString name = QStringLiteral("offscreen");
    QString display;
};

// An Xvfb of the benchmark's own for as long as it lives; it picks a free display itself.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        m_server.setProgram(QStringLiteral("Xvfb"));
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start();
        QByteArray out;
        while (!out.contains('\n') && m_server.waitForReadyRead(10000))
            out += m_server.readAllStandardOutput();
        bool ok = false;
        const int number = out.trimmed().toInt(&ok);
        if (ok)
            m_display = QStringLiteral(":%1").arg(number);
    }
    ~VirtualDisplay()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(5000);
    }
    // Empty when the server did not start.
    QString display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

// cacheDir: the run's cache folder (a later start, which finds what earlier ones cached);
// empty: a fresh one (a first start).
Sample runOnce(const QString &program, const QStringList &arguments, const Platform &platform,
               const QString &cacheDir = {})
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    for (const char *sub : {"data", "cache", "tmp", "home"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(sub)));
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform.name);
    if (!platform.display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), platform.display);
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheDir.isEmpty() ? dir.filePath(QStringLiteral("cache")) : cacheDir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    // A first start: no earlier run's caches, settings or missions folder.
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.remove(QStringLiteral("QUORVIX_APP_SUPPORT_DIR"));
    env.insert(QStringLiteral("QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME"), QString::number(kIdleCloseMs));

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    Sample sample;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    QByteArray out;
    while (sample.firstFrameMs < 0 && process.waitForReadyRead(30000)) {
        out += process.readAllStandardOutput();
        if (out.contains("[HOST] First frame:"))
            sample.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
    }
    if (sample.firstFrameMs >= 0) {
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < kIdleMeasureMs)
            process.waitForFinished(int(kIdleMeasureMs - idle.elapsed()));
        sample.rssMb = residentMb(process.processId());
    }
    if (!process.waitForFinished(30000))
        process.kill();
    process.waitForFinished(5000);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// laterStart: each program keeps one cache folder over its runs (the shader caches of Qt and
// Mesa among them) and has run once before the rounds; otherwise every run is a first start.
void measureStartToFirstFrame(benchmark::State &state, const Platform &platform, bool laterStart = false)
{
    // The application, the empty window and the empty window with one item of each kind drawn.
    struct Program {
        const char *name;
        QString path;
        QStringList arguments;
        std::vector<double> ms, mb;
        std::shared_ptr<QTemporaryDir> cache;
    };
    std::vector<Program> programs{
        {"quorvix", QStringLiteral(QUORVIX_BENCH_APP_PROGRAM), {}, {}, {}, {}},
        {"empty", QStringLiteral(QUORVIX_EMPTY_WINDOW_PROGRAM), {}, {}, {}, {}},
        {"drawn", QStringLiteral(QUORVIX_EMPTY_WINDOW_PROGRAM), {QStringLiteral("--drawn")}, {}, {}, {}},
    };
    const auto cacheOf = [](const Program &program) { return program.cache ? program.cache->path() : QString(); };
    if (laterStart) {
        for (Program &program : programs) {
            program.cache = std::make_shared<QTemporaryDir>();
            runOnce(program.path, program.arguments, platform, cacheOf(program));
        }
    }
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // Rotate which program goes first, so none always meets a warm cache.
            std::fprintf(stderr, "round %2d:", round + 1);
            for (size_t i = 0; i < programs.size(); ++i) {
                Program &program = programs[(i + size_t(round)) % programs.size()];
                const Sample sample = runOnce(program.path, program.arguments, platform, cacheOf(program));
                if (sample.firstFrameMs < 0 || sample.rssMb < 0) {
                    state.SkipWithError("a program did not report its first frame");
                    return;
                }
                program.ms.push_back(sample.firstFrameMs);
                program.mb.push_back(sample.rssMb);
                std::fprintf(stderr, " | %s %7.1f ms %6.1f MB", program.name, sample.firstFrameMs, sample.rssMb);
            }
            std::fprintf(stderr, "\n");
        }
    }
    const auto minOf = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    for (const Program &program : programs) {
        state.counters[std::string(program.name) + "_ms_min"] = minOf(program.ms);
        state.counters[std::string(program.name) + "_ms_median"] = median(program.ms);
        state.counters[std::string(program.name) + "_rss_mb_median"] = median(program.mb);
    }
    const Program &app = programs[0], &empty = programs[1], &drawn = programs[2];
    state.counters["frame_ratio_median"] = median(app.ms) / median(empty.ms);
    state.counters["drawn_frame_ratio_median"] = median(drawn.ms) / median(empty.ms);
    state.counters["rss_ratio_median"] = median(app.mb) / median(empty.mb);
}

void BM_StartToFirstFrame(benchmark::State &state)
{
    measureStartToFirstFrame(state, Platform{});
}

void BM_StartToFirstFrameOnDisplay(benchmark::State &state)
{
    const VirtualDisplay server;
    if (server.display().isEmpty()) {
        state.SkipWithError("Xvfb did not start (scripts/setup --test installs it)");
        return;
    }
    measureStartToFirstFrame(state, Platform{QStringLiteral("xcb"), server.display()}, state.range(0) == 1);
}

} // namespace

BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);
// Argument 0: every run a first start; 1: later starts.
BENCHMARK(BM_StartToFirstFrameOnDisplay)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
