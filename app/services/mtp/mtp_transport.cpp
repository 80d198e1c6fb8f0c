/*
 * Finds MTP phones and moves mission files to and from them, through Windows Portable Devices or
 * through storage the system has mounted. On Windows, devices are listed by a bundled PowerShell
 * script run by runWindowsWpdAction, and all script runs go one at a time through a single queue.
 * Scans, existence checks, reads and pushes try a native wpdrelay executable first; scans and
 * pushes fall back to the script. Elsewhere getConnectedDevices lists mount roots on per-root
 * workers and keeps those that look like Android storage. The cached shell and relay paths,
 * logging flags and a test platform override share one class-level state that resetForTests
 * clears.
 */
#include "services/mtp/mtp_transport.h"

#include "core/clock.h"
#include "core/process_runner.h"
#include "services/mtp/mtp_transport_p.h"
#include "services/startup_diagnostics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <coroutine>
#include <deque>
#include <vector>

// The application library is static: its resources are linked in only when referenced.
static void initWpdScriptResource()
{
    // Q_INIT_RESOURCE has to be called outside any namespace, hence this global wrapper.
    Q_INIT_RESOURCE(wpd_script);
}

namespace quorvix {

using namespace std::chrono_literals;
namespace detail = mtp_detail;

namespace {

// Device ids start with one of these two prefixes; the WPD form carries the device's shell path in
// base64url.
const QString kWpdPrefix = QStringLiteral("mtp-wpd:");
const QString kFsPrefix = QStringLiteral("mtp-fs:");
// Package folders searched for missions, passed to both the relay scan and the script scan.
const QStringList kDjiPackages{QStringLiteral("dji.go.v5"), QStringLiteral("dji.go.v4"),
                               QStringLiteral("com.dji.industry.pilot")};
const QStringList kWaypointFolderNames{QStringLiteral("Waypoint"), QStringLiteral("waypoint")};
const QStringList kAndroidMarkers{QStringLiteral("DCIM"), QStringLiteral("Download"), QStringLiteral("Pictures"),
                                  QStringLiteral("Movies"), QStringLiteral("Music")};
constexpr auto kKillDelay = 250ms;
// Bounds each run of a bare shell name that checks whether it is usable.
constexpr auto kShellProbeTimeout = 15s;
constexpr auto kNativeExistsTimeout = 8s;
constexpr auto kNativeTransferTimeout = 15s;
constexpr auto kPushRetryPause = 1500ms;

// Class-level state of the transport.
struct ClassState {
    QString cachedShellExecutable;
    bool shellMissing = false; // off Windows only: no PowerShell, already logged
    bool wpdUnavailableLogged = false;
    // Set once a relay candidate exists as a file; resolveWindowsWpdrelayPath checks it again on
    // each use.
    std::optional<QString> cachedWpdrelayPath;
    // When set, platform() returns this instead of the real platform.
    std::optional<PlatformContext> platformOverride;
};
ClassState &state()
{
    static ClassState s;
    return s;
}

// The single queue of script runs: a run holds it from its start to its end, and the
// next waiter is resumed from the event loop in the order it arrived.
struct ScriptQueue {
    // Stays true while the turn passes straight to the next waiter; it becomes false only when
    // release finds no waiters.
    bool busy = false;
    // Increased by resetForTests so that turns taken before a reset do not release the fresh
    // queue.
    quint64 generation = 0;
    std::deque<std::coroutine_handle<>> waiters;

    void release()
    {
        if (waiters.empty()) {
            busy = false;
            return;
        }
        auto next = waiters.front();
        waiters.pop_front();
        // The waiter resumes later from the event loop, not inside the finishing run's QueueTurn
        // destructor, so the releasing coroutine completes first.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
    }
};
ScriptQueue &scriptQueue()
{
    static ScriptQueue q;
    return q;
}

struct QueueAwaiter {
    ScriptQueue *queue;
    // Always suspends; runQueued awaits only when the queue is busy.
    bool await_ready() const noexcept { return false; }
    // Waiters are appended, so they are served in arrival order.
    void await_suspend(std::coroutine_handle<> handle) { queue->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

class QueueTurn {
public:
    explicit QueueTurn(quint64 generation) : m_generation(generation) {}
    ~QueueTurn()
    {
        // A turn from before the last reset leaves the queue alone.
        if (scriptQueue().generation == m_generation)
            scriptQueue().release();
    }
    QueueTurn(const QueueTurn &) = delete;
    QueueTurn &operator=(const QueueTurn &) = delete;

private:
    quint64 m_generation;
};

QString bridgeFailure(const QString &action, const QString &backend, const QString &reason)
{
    return QStringLiteral("Windows WPD bridge failed (%1, backend=%2): %3").arg(action, backend, reason);
}

// Keeps the script text (one long argument) out of error texts and logs.
QStringList abbreviatedArguments(const QStringList &arguments)
{
    QStringList out;
    for (const QString &argument : arguments)
        out << (argument.size() > 200 ? QStringLiteral("<%1 characters>").arg(argument.size()) : argument);
    return out;
}

QString lastPathPiece(const QString &root)
{
    // Splits on both slash kinds and drops empty pieces: "E:\" gives "E:" and "/run/media/u/"
    // gives "u"; a root made only of separators is returned unchanged.
    const QStringList pieces = root.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? root : pieces.last();
}

bool isDirectory(const QString &path)
{
    return QFileInfo(path).isDir();
}

QStringList sortedSubfolders(const QString &folder)
{
    // Hidden and system folders are included, sorted by name.
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

QString joinPath(bool windows, const QString &left, const QString &right)
{
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    // No separator is doubled: "C:\" and "Android" give "C:\Android".
    if (left.endsWith(sep))
        return left + right;
    return left + sep + right;
}

QString withoutTrailingSeparator(QString root)
{
    // size > 1 keeps a lone "/" intact; "D:\" becomes "D:".
    if (root.size() > 1 && (root.endsWith(QLatin1Char('\\')) || root.endsWith(QLatin1Char('/'))))
        root.chop(1);
    return root;
}

Device mountRootDevice(const QString &root)
{
    return Device{kFsPrefix + root, QStringLiteral("MTP ") + mountRootLabel(root), ConnectionType::mtp};
}

// Each source folder is listed, and each root looked at, on the root's own worker within
// the scan bound: a root that does not answer is left out, the others are listed.
QCoro::Task<QList<Device>> scanMountRoots(PlatformContext ctx)
{
    const QList<MountRootSource> sources = mtpMountRootSources(ctx);
    // One slot per source, left empty for a source that is a root itself, so slot i always belongs
    // to sources[i].
    std::vector<std::optional<QCoro::Task<QStringList>>> listings;
    for (const MountRootSource &source : sources) {
        if (!source.listChildren) {
            listings.emplace_back();
            continue;
        }
        // Every listing task is created before the first is awaited; a child is kept only when its
        // name begins with the source's childPrefix.
        listings.emplace_back(detail::onMountWorker(source.path, detail::kMountScanBound, [source, windows = ctx.windows] {
            QStringList found;
            for (const QString &child : sortedSubfolders(source.path))
                if (child.startsWith(source.childPrefix))
                    found << joinPath(windows, source.path, child);
            return found;
        }));
    }
    QStringList roots;
    for (size_t i = 0; i < listings.size(); ++i) {
        if (!listings[i]) {
            roots << withoutTrailingSeparator(sources[int(i)].path);
            continue;
        }
        try {
            // Listings are awaited in source order, so roots keep that order.
            const QStringList found = co_await std::move(*listings[i]);
            for (const QString &root : found)
                roots << withoutTrailingSeparator(root);
        } catch (const DeviceStateError &) {
            // Not answering (a stuck root is logged by the mount workers), or queued behind work
            // that made no progress for the scan bound.
        }
    }
    // Each root is checked and offered once even if several sources yield it.
    roots.removeDuplicates();

    // Second phase: each root is checked for Android storage on its own worker, again within the
    // scan bound.
    std::vector<QCoro::Task<bool>> checks;
    for (const QString &root : std::as_const(roots))
        checks.push_back(detail::onMountWorker(root, detail::kMountScanBound, [root, windows = ctx.windows] {
            return MtpTransport::looksLikeAndroidPhoneStorage(root, windows);
        }));
    QList<Device> devices;
    for (size_t i = 0; i < checks.size(); ++i) {
        try {
            const bool phone = co_await std::move(checks[i]);
            // checks[i] was made from roots[i], so the index picks the matching root.
            if (phone)
                devices << mountRootDevice(roots.at(qsizetype(i)));
        } catch (const DeviceStateError &) {
        }
    }
    co_return devices;
}

MissionScanRows mapElements(const QJsonArray &array)
{
    MissionScanRows rows;
    // Elements that are not objects are skipped.
    for (const QJsonValue &value : array)
        if (value.isObject())
            rows << value.toObject();
    return rows;
}

QCoro::Task<MtpTransport::ProcessOutcome> runQueued(QString executable, QStringList arguments,
                                                    std::chrono::milliseconds timeout, QString label,
                                                    QProcessEnvironment environment)
{
    ScriptQueue &queue = scriptQueue();
    // The generation is read before any wait, so a run that began before resetForTests does not
    // release the queue afterwards.
    const quint64 generation = queue.generation;
    // A free queue is taken at once; otherwise the coroutine waits until release resumes it, with
    // busy still set for it.
    if (queue.busy) {
        QueueAwaiter awaiter{&queue};
        co_await awaiter;
    } else {
        queue.busy = true;
    }
    // The turn is released when this frame ends, whether the process run returns or throws.
    QueueTurn turn(generation);
    MtpTransport::ProcessOutcome outcome =
        co_await MtpTransport::runProcessWithTimeout(executable, arguments, timeout, label, environment);
    co_return outcome;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared with the file operations

namespace mtp_detail {

void log(const QString &message)
{
    // Every line gets the "[MTP/WPD] " prefix in the startup diagnostics log.
    StartupDiagnostics::instance().log(QStringLiteral("[MTP/WPD] ") + message);
}

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers print without a fraction: 3.0 becomes "3" while 2.5 stays "2.5".
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        // Undefined values give an empty string.
        break;
    }
    return {};
}

} // namespace mtp_detail

// ---------------------------------------------------------------------------------------------
// Platform tables

QStringList mtpShellCandidates(const PlatformContext &platform)
{
    // Off Windows only bare command names are offered, PowerShell before pwsh.
    if (!platform.windows)
        return {QStringLiteral("powershell"), QStringLiteral("pwsh")};
    QStringList out;
    // Full paths under SystemRoot, then WINDIR, come first so they are tried before bare names; an
    // unset variable adds nothing.
    for (const char *variable : {"SystemRoot", "WINDIR"}) {
        const QString base = platform.env(QLatin1String(variable));
        if (!base.isEmpty())
            out << platform.join({base, QStringLiteral("System32"), QStringLiteral("WindowsPowerShell"),
                                  QStringLiteral("v1.0"), QStringLiteral("powershell.exe")});
    }
    out << QStringLiteral("powershell.exe") << QStringLiteral("powershell") << QStringLiteral("pwsh.exe")
        << QStringLiteral("pwsh");
    return out;
}

QStringList mtpWpdrelayCandidates(const PlatformContext &platform)
{
    // The relay beside the executable comes first; on Windows, two build output folders under the
    // working directory follow, Release before Debug.
    const QString name = platform.executableName(QStringLiteral("wpdrelay"));
    QStringList out{platform.join({platform.executableDir, name})};
    if (platform.windows) {
        for (const char *config : {"Release", "Debug"})
            out << platform.join({platform.currentDir, QStringLiteral("build"), QStringLiteral("windows"),
                                  QStringLiteral("x64"), QStringLiteral("runner"), QLatin1String(config), name});
    }
    return out;
}

QList<MountRootSource> mtpMountRootSources(const PlatformContext &platform)
{
    QList<MountRootSource> out;
    if (platform.windows) {
        // On Windows the candidates are the drive letters D: to Z:, each as "X:\".
        for (char letter = 'D'; letter <= 'Z'; ++letter)
            out << MountRootSource{QStringLiteral("%1:\\").arg(QLatin1Char(letter))};
        return out;
    }
    // A non-empty QUORVIX_MTP_MOUNT_ROOTS replaces every default source.
    const QString listed = platform.env(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"));
    if (!listed.isEmpty()) {
        // Only a ":" that starts another absolute path separates two roots: gvfs folder names
        // hold one ("mtp:host=..."), and such a folder may be named here.
        const QRegularExpression separator(QStringLiteral(":+(?=/)"));
        // "/a:/b" splits into "/a" and "/b", while ".../gvfs/mtp:host=x" stays whole because its
        // ':' is not followed by '/'.
        for (const QString &root : listed.split(separator, Qt::SkipEmptyParts))
            out << MountRootSource{root};
        return out;
    }
    const QString runtime = platform.env(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty())
        out << MountRootSource{platform.join({runtime, QStringLiteral("gvfs")}), true, QStringLiteral("mtp:")};
    QString user = platform.env(QStringLiteral("USER"));
    if (user.isEmpty())
        user = platform.env(QStringLiteral("LOGNAME"));
    // A user name containing '/' or equal to ".." is refused, so the path cannot leave /media or
    // /run/media.
    if (!user.isEmpty() && !user.contains(QLatin1Char('/')) && user != QLatin1String("..")) {
        out << MountRootSource{QStringLiteral("/media/") + user, true};
        out << MountRootSource{QStringLiteral("/run/media/") + user, true};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Device ids

QString wpdDeviceId(const QString &shellPath)
{
    // Base64url of the UTF-8 path lets any path round-trip and keeps '/' and '+' out of the id.
    return kWpdPrefix + QString::fromLatin1(shellPath.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

std::optional<QString> decodeWpdDeviceId(const QString &id)
{
    if (!id.startsWith(kWpdPrefix))
        return std::nullopt;
    const QString encoded = id.mid(kWpdPrefix.size());
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*={0,2}$"));
    // The text must be non-empty, a multiple of 4 long, and use only the url alphabet with at most
    // two '=' pads; anything else is refused before decoding.
    if (encoded.isEmpty() || encoded.size() % 4 != 0 || !alphabet.match(encoded).hasMatch())
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // The bytes must be strict UTF-8 and must not decode to an empty path.
    const auto text = decodeUtf8Strict(*decoded);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

bool MtpTransport::isWindowsWpdDevice(const Device &device)
{
    return device.id.startsWith(kWpdPrefix);
}

QString MtpTransport::windowsWpdPath(const Device &device)
{
    const auto path = decodeWpdDeviceId(device.id);
    // Throws rather than returning a default, so a malformed id never reaches a device call.
    if (!path)
        throw InvalidArgumentError(QStringLiteral("Malformed MTP device id: ") + device.id);
    return *path;
}

// ---------------------------------------------------------------------------------------------
// Class state

PlatformContext MtpTransport::platform()
{
    if (state().platformOverride)
        return *state().platformOverride;
    return currentPlatform();
}

void MtpTransport::setPlatformForTests(std::optional<PlatformContext> platform)
{
    state().platformOverride = std::move(platform);
}

void MtpTransport::resetForTests()
{
    state().cachedShellExecutable.clear();
    state().shellMissing = false;
    state().wpdUnavailableLogged = false;
    state().cachedWpdrelayPath.reset();
    ScriptQueue &queue = scriptQueue();
    // Raising the generation keeps turns still running from releasing the new queue; the cleared
    // waiters are dropped without being resumed.
    ++queue.generation;
    queue.busy = false;
    queue.waiters.clear();
    detail::resetMountRootsForTests();
}

QString MtpTransport::wpdScriptText()
{
    // Read once per process; if the resource cannot be opened the cached text stays empty, and
    // runWindowsWpdAction reports that as a missing script.
    static const QString text = [] {
        initWpdScriptResource();
        QFile file(QStringLiteral(":/quorvix/wpd_script.ps1"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

// ---------------------------------------------------------------------------------------------
// Child processes and the script runner

std::chrono::milliseconds MtpTransport::windowsWpdTimeoutForAction(const QString &action)
{
    // Scans get 45 s, transfers 15 s and short queries 12 s; any other action, such as "devices",
    // gets 20 s.
    if (action == QLatin1String("scan-dji-missions"))
        return 45s;
    if (action == QLatin1String("push") || action == QLatin1String("pull"))
        return 15s;
    if (action == QLatin1String("exists") || action == QLatin1String("mtime") || action == QLatin1String("mkdirp"))
        return 12s;
    return 20s;
}

QCoro::Task<MtpTransport::ProcessOutcome> MtpTransport::runProcessWithTimeout(
    QString executable, QStringList arguments, std::chrono::milliseconds timeout, QString label,
    std::optional<QProcessEnvironment> environment)
{
    ProcessRequest request{executable, arguments};
    request.timeout = timeout;
    request.killDelay = kKillDelay;
    // Without an explicit environment the platform's environment is used.
    request.environment = environment ? *environment : platform().environment;
    const ProcessResult result = co_await runProcess(request);
    if (!result.started)
        throw ProcessError(executable, abbreviatedArguments(arguments), result.errorString, 127);
    const auto out = result.stdoutText();
    const auto err = result.stderrText();
    // Both streams must decode as UTF-8, or the run fails as a whole.
    if (!out || !err)
        throw ProcessError(executable, abbreviatedArguments(arguments),
                           QStringLiteral("%1: output is not valid UTF-8").arg(label), result.exitCode);
    ProcessOutcome outcome;
    outcome.stdoutText = *out;
    outcome.stderrText = *err;
    outcome.timedOut = result.timedOut;
    // Timed-out or crashed runs report -1, so no caller takes them for a clean exit.
    outcome.exitCode = (result.timedOut || result.crashed) ? -1 : result.exitCode;
    if (result.timedOut) {
        const QString note = QStringLiteral("Timed out after %1s (%2)")
                                 .arg(QString::number(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
                                      label);
        // The note goes on its own line; blank stderr gets no leading newline.
        if (!outcome.stderrText.trimmed().isEmpty())
            outcome.stderrText += QLatin1Char('\n');
        outcome.stderrText += note;
        detail::log(note);
    }
    co_return outcome;
}

std::optional<QJsonObject> MtpTransport::extractLastJsonObject(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        // Only single-line objects count: the trimmed line must start with '{' and end with '}'.
        // Lines are tried from the last backwards, so the final reply wins over earlier log lines.
        if (!line.startsWith(QLatin1Char('{')) || !line.endsWith(QLatin1Char('}')))
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            return document.object();
    }
    return std::nullopt;
}

QCoro::Task<QString> MtpTransport::resolveWindowsShellExecutable()
{
    // QCoro moves from the expression given to co_return: hand it copies, never the cache.
    ClassState &s = state();
    // A cached shell is returned without any probe.
    if (!s.cachedShellExecutable.isEmpty()) {
        const QString cached = s.cachedShellExecutable;
        co_return cached;
    }
    // shellMissing is set only off Windows, after every candidate failed once.
    if (s.shellMissing)
        co_return QString();
    const PlatformContext ctx = platform();
    const QStringList candidates = mtpShellCandidates(ctx);
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString candidate = candidates.at(i);
        bool accepted = false;
        // Candidates with a separator are checked as files; bare names are run to see whether they
        // answer.
        if (candidate.contains(QLatin1Char('\\')) || candidate.contains(QLatin1Char('/'))) {
            accepted = QFileInfo(candidate).isFile();
        } else {
            const QStringList probeArguments{QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
                                             QStringLiteral("$PSVersionTable.PSVersion.ToString()")};
            try {
                const ProcessOutcome probe = co_await runProcessWithTimeout(
                    candidate, probeArguments, kShellProbeTimeout, QStringLiteral("shell-probe"), std::nullopt);
                // A bare name counts only if the probe ends in time with exit 0; any throw, such
                // as a name that cannot be started, rejects it.
                accepted = !probe.timedOut && probe.exitCode == 0;
            } catch (...) {
                accepted = false;
            }
        }
        if (accepted) {
            // Another call may fill the cache while this one waits on a probe; the first stored
            // value is kept and returned.
            if (s.cachedShellExecutable.isEmpty())
                s.cachedShellExecutable = candidate;
            const QString chosen = s.cachedShellExecutable;
            co_return chosen;
        }
    }
    if (!ctx.windows) {
        // The missing shell is logged once; later calls return empty at the shellMissing check.
        if (!s.shellMissing)
            detail::log(QStringLiteral("no PowerShell on this platform; portable devices unavailable"));
        s.shellMissing = true;
        co_return QString();
    }
    // On Windows, when no candidate passes, powershell.exe is cached and returned anyway, so later
    // calls stop probing.
    s.cachedShellExecutable = QStringLiteral("powershell.exe");
    co_return QStringLiteral("powershell.exe");
}

QCoro::Task<QJsonObject> MtpTransport::runWindowsWpdAction(QString action, QJsonObject payload)
{
    // The payload travels base64-encoded in an environment variable, so its JSON needs no quoting
    // on the command line.
    const QString payloadBase64 =
        QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64());
    detail::log(QStringLiteral("action=") + action);
    const QString shell = co_await resolveWindowsShellExecutable();
    if (shell.isEmpty())
        throw DeviceStateError(bridgeFailure(action, QStringLiteral("powershell"), QStringLiteral("PowerShell not found")));
    const QString script = wpdScriptText();
    if (script.isEmpty())
        throw DeviceStateError(bridgeFailure(action, QStringLiteral("powershell"), QStringLiteral("script missing")));

    QProcessEnvironment environment = platform().environment;
    environment.insert(QStringLiteral("QUORVIX_WPD_ACTION"), action);
    environment.insert(QStringLiteral("QUORVIX_WPD_PAYLOAD_B64"), payloadBase64);
    // The whole script is the -Command argument; abbreviatedArguments keeps it out of error texts.
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                                QStringLiteral("Bypass"), QStringLiteral("-Command"), script};
    // Goes through the script queue, so only one script runs at a time.
    const ProcessOutcome outcome = co_await runQueued(shell, arguments, windowsWpdTimeoutForAction(action),
                                                      QStringLiteral("action=") + action, environment);
    detail::log(QStringLiteral("action=%1 shell=%2 exit=%3").arg(action, shell, QString::number(outcome.exitCode)));
    // A timeout throws before any parsing, even if some output arrived.
    if (outcome.timedOut)
        throw DeviceStateError(bridgeFailure(action, QStringLiteral("powershell"), QStringLiteral("timeout")));

    // stderr comes after stdout, so a JSON line on stderr wins over one on stdout.
    const QString text = outcome.stdoutText + QLatin1Char('\n') + outcome.stderrText;
    const auto reply = extractLastJsonObject(text);
    if (!reply) {
        // Only the first 700 characters of unparsable output reach the log.
        const QString shown = text.size() > 700 ? text.left(700) + QStringLiteral("...") : text;
        detail::log(QStringLiteral("parse-failed action=%1 output=%2").arg(action, shown));
        throw DeviceStateError(QStringLiteral("Windows WPD bridge returned no parsable JSON for ") + action);
    }
    if (detail::isTrue(reply->value(QStringLiteral("ok")))) {
        const QJsonValue data = reply->value(QStringLiteral("data"));
        // An object in data is returned as is; anything else is wrapped: data [1, 2] gives
        // {"values": [1, 2]}, and missing data gives {"values": null}.
        if (data.isObject())
            co_return data.toObject();
        co_return QJsonObject{{QStringLiteral("values"), data.isUndefined() ? QJsonValue() : data}};
    }
    const QJsonValue errorValue = reply->value(QStringLiteral("error"));
    // Without an error field the message is "Unknown WPD error"; any other JSON value is turned
    // into text by jsonText.
    const QString error = errorValue.isUndefined() ? QStringLiteral("Unknown WPD error") : detail::jsonText(errorValue);
    detail::log(QStringLiteral("action=%1 error=%2").arg(action, error));
    throw DeviceStateError(bridgeFailure(action, QStringLiteral("powershell"), error));
}

// ---------------------------------------------------------------------------------------------
// The wpdrelay client

std::optional<QString> MtpTransport::resolveWindowsWpdrelayPath()
{
    ClassState &s = state();
    // The cached path is reused only while it still names a file; otherwise every candidate is
    // searched again in order.
    if (s.cachedWpdrelayPath && QFileInfo(*s.cachedWpdrelayPath).isFile())
        return s.cachedWpdrelayPath;
    for (const QString &candidate : mtpWpdrelayCandidates(platform())) {
        if (QFileInfo(candidate).isFile()) {
            s.cachedWpdrelayPath = candidate;
            return candidate;
        }
    }
    // A miss is not cached, so the next call searches again.
    return std::nullopt;
}

QCoro::Task<std::optional<MissionScanRows>> MtpTransport::scanWindowsDjiMissionsWithHelper(QStringList candidateRoots,
                                                                                           QString devicePath)
{
    const auto helper = resolveWindowsWpdrelayPath();
    // No relay returns nullopt, which makes scanWindowsDjiMissions use the script instead.
    if (!helper || helper->isEmpty())
        co_return std::nullopt;
    try {
        // The lists are joined with ';' for the relay; the log below joins roots with '|'.
        const QStringList arguments{QStringLiteral("scan"), devicePath, kDjiPackages.join(QLatin1Char(';')),
                                    kWaypointFolderNames.join(QLatin1Char(';')),
                                    candidateRoots.join(QLatin1Char(';'))};
        // No time-out: the mission catalogue bounds the whole load.
        const ProcessOutcome outcome =
            co_await runProcessWithTimeout(*helper, arguments, 0ms, QStringLiteral("native-scan"), std::nullopt);
        detail::log(QStringLiteral("native-scan exit=%1 helper=%2 roots=%3 stderr=%4")
                        .arg(QString::number(outcome.exitCode), *helper, candidateRoots.join(QLatin1Char('|')),
                             outcome.stderrText.trimmed()));
        // A non-zero exit, a timeout's -1 included, sends the caller to the script fallback.
        if (outcome.exitCode != 0)
            co_return std::nullopt;
        const QString trimmed = outcome.stdoutText.trimmed();
        // Empty output is a successful scan with no rows, and the caller does not fall back from
        // it.
        if (trimmed.isEmpty())
            co_return MissionScanRows{};
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &parseError);
        // Invalid JSON is thrown and caught below, so it is only logged and also ends in the
        // script fallback.
        if (parseError.error != QJsonParseError::NoError)
            throw GenericError(QStringLiteral("wpdrelay scan output is not JSON: ") + parseError.errorString());
        if (!document.isArray())
            co_return std::nullopt;
        co_return mapElements(document.array());
    } catch (...) {
        // Every failure here, a relay that cannot start included, is logged and turned into
        // nullopt.
        StartupDiagnostics::instance().logError(QStringLiteral("[MTP/WPD] native scan failed"), currentErrorText());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> MtpTransport::windowsNativePathExists(QString devicePath, QString remotePath,
                                                                       QString kind)
{
    const auto helper = resolveWindowsWpdrelayPath();
    if (!helper || helper->isEmpty())
        co_return std::nullopt;
    // A relay that cannot be started fails the operation: it is not caught here.
    const QStringList arguments{QStringLiteral("exists"), devicePath, remotePath, kind};
    const ProcessOutcome outcome = co_await runProcessWithTimeout(*helper, arguments, kNativeExistsTimeout,
                                                                  QStringLiteral("native-exists"), std::nullopt);
    const QString out = outcome.stdoutText.trimmed();
    detail::log(QStringLiteral("native-exists type=%1 exit=%2 stdout=%3 stderr=%4")
                    .arg(kind, QString::number(outcome.exitCode), out, outcome.stderrText.trimmed()));
    // A timeout or non-zero exit gives no answer rather than false.
    if (outcome.timedOut || outcome.exitCode != 0)
        co_return std::nullopt;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // The answer is read from whitespace-separated tokens: "1" wins over "0" if both appear, and
    // neither gives no answer.
    const QStringList pieces = out.split(blanks, Qt::SkipEmptyParts);
    if (pieces.contains(QStringLiteral("1")))
        co_return true;
    if (pieces.contains(QStringLiteral("0")))
        co_return false;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> MtpTransport::readWindowsFileBytesWithHelper(QString devicePath,
                                                                                   QString remotePath)
{
    const auto helper = resolveWindowsWpdrelayPath();
    if (!helper || helper->isEmpty())
        co_return std::nullopt;
    try {
        const QStringList arguments{QStringLiteral("read"), devicePath, remotePath};
        // runProcess is called directly because stdout is file content and must not be decoded as
        // UTF-8; only stderr is decoded.
        ProcessRequest request{*helper, arguments};
        request.timeout = kNativeTransferTimeout;
        request.killDelay = kKillDelay;
        request.environment = platform().environment;
        const ProcessResult result = co_await runProcess(request);
        if (!result.started)
            throw ProcessError(*helper, arguments, result.errorString, 127);
        const auto err = result.stderrText();
        if (!err)
            throw ProcessError(*helper, arguments, QStringLiteral("native-read: error output is not valid UTF-8"),
                               result.exitCode);
        const int exitCode = (result.timedOut || result.crashed) ? -1 : result.exitCode;
        detail::log(QStringLiteral("native-read exit=%1 stderr=%2").arg(QString::number(exitCode), err->trimmed()));
        // Bytes are returned only for exit 0; a timeout or crash maps to -1 and gives nullopt.
        if (exitCode == 0)
            co_return result.stdoutBytes;
        co_return std::nullopt;
    } catch (...) {
        StartupDiagnostics::instance().logError(QStringLiteral("[MTP/WPD] native read failed"), currentErrorText());
    }
    co_return std::nullopt;
}

QCoro::Task<> MtpTransport::pushWindowsWpdFileWithRetry(Device device, QString localPath, QString remotePath)
{
    const QString devicePath = windowsWpdPath(device);
    const auto helper = resolveWindowsWpdrelayPath();
    if (!helper || helper->isEmpty()) {
        detail::log(QStringLiteral("push backend=powershell reason=native-helper-missing path=") + remotePath);
    } else {
        // The relay gets at most two attempts, 1.5 s apart.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            detail::log(QStringLiteral("push backend=native-helper attempt=%1 path=%2").arg(QString::number(attempt), remotePath));
            // Unlike the other relay calls, the push has no verb argument: only the device, the
            // remote path and the local path in native form.
            const QStringList arguments{devicePath, remotePath, QDir::toNativeSeparators(localPath)};
            const ProcessOutcome outcome = co_await runProcessWithTimeout(
                *helper, arguments, kNativeTransferTimeout, QStringLiteral("native-push"), std::nullopt);
            const QString err = outcome.stderrText.trimmed();
            detail::log(QStringLiteral("native-push attempt=%1 exit=%2 stderr=%3")
                            .arg(QString::number(attempt), QString::number(outcome.exitCode), err));
            if (!outcome.timedOut && outcome.exitCode == 0)
                co_return;
            // The reason is "timeout", else the trimmed stderr, else the exit code, as in
            // "exit=3".
            const QString reason = outcome.timedOut ? QStringLiteral("timeout")
                                   : !err.isEmpty() ? err
                                                    : QStringLiteral("exit=%1").arg(outcome.exitCode);
            const DeviceStateError failure(bridgeFailure(QStringLiteral("push"), QStringLiteral("native-helper"), reason));
            if (attempt == 1) {
                detail::log(QStringLiteral("native push failed; retrying once after 1500ms"));
                co_await Clock::instance().sleep(kPushRetryPause);
                continue;
            }
            const QString lower = outcome.stderrText.toLower();
            // After the second failure, stderr naming a missing file or path, or HRESULT
            // 0x80070002, ends the push with the relay's error and skips the script.
            if (lower.contains(QLatin1String("0x80070002")) || lower.contains(QLatin1String("file not found"))
                || lower.contains(QLatin1String("path not found"))) {
                detail::log(QStringLiteral("native push path/device missing; skipping powershell fallback path=")
                            + remotePath);
                throw failure;
            }
        }
        // Reached after two other relay failures; with no relay the push goes to the script at
        // once.
        detail::log(QStringLiteral("native push failed twice; falling back to powershell path=") + remotePath);
    }

    const QJsonObject payload{{QStringLiteral("devicePath"), devicePath},
                              {QStringLiteral("localPath"), QDir::toNativeSeparators(localPath)},
                              {QStringLiteral("remotePath"), remotePath}};
    std::exception_ptr lastError;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        detail::log(QStringLiteral("push backend=powershell attempt=%1 path=%2").arg(QString::number(attempt), remotePath));
        try {
            const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("push"), payload);
            // The script's data must also say ok; a reply without it counts as a failed attempt.
            if (detail::isTrue(data.value(QStringLiteral("ok"))))
                co_return;
            throw FileSystemError(QStringLiteral("MTP push failed"), remotePath);
        } catch (...) {
            lastError = std::current_exception();
        }
        // The pause sits outside the catch block because C++ does not allow co_await inside an
        // exception handler.
        if (attempt == 1) {
            detail::log(QStringLiteral("powershell push failed; retrying once after 1500ms"));
            co_await Clock::instance().sleep(kPushRetryPause);
        }
    }
    // After two failed script attempts, the second attempt's error is rethrown.
    std::rethrow_exception(lastError);
}

// ---------------------------------------------------------------------------------------------
// Discovery and the batch scan

QCoro::Task<QList<Device>> MtpTransport::getConnectedDevices()
{
    // The lifetime token is checked after each await, before any result is used.
    const LifetimeToken life = m_lifetime.token();
    const QList<Device> portable = co_await getWindowsWpdDevices();
    life.check();
    // Mount roots are scanned only when WPD lists no device; off Windows WPD never lists any, so
    // mounted storage always serves there.
    if (!portable.isEmpty())
        co_return portable;
    auto scanning = scanMountRoots(platform());
    QList<Device> mounted = co_await std::move(scanning);
    life.check();
    co_return mounted;
}

QCoro::Task<QList<Device>> MtpTransport::getWindowsWpdDevices()
{
    // The script needs Windows Portable Devices: elsewhere a PowerShell (pwsh on Linux) would
    // only fail every refresh, so portable devices are not asked for and mounted storage serves.
    if (!platform().windows) {
        // Logged only on the first refresh; the flag keeps later refreshes quiet.
        if (!state().wpdUnavailableLogged)
            detail::log(QStringLiteral("portable devices need Windows; using mounted storage"));
        state().wpdUnavailableLogged = true;
        co_return QList<Device>{};
    }
    const QString shell = co_await resolveWindowsShellExecutable();
    // With no usable shell, no portable devices are listed and nothing is thrown.
    if (shell.isEmpty())
        co_return QList<Device>{};
    const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("devices"));
    QList<Device> devices;
    const QJsonValue values = data.value(QStringLiteral("values"));
    for (const QJsonValue &element : values.toArray()) {
        if (!element.isObject())
            continue;
        const QJsonObject entry = element.toObject();
        const QJsonValue idValue = entry.value(QStringLiteral("id"));
        const QJsonValue nameValue = entry.value(QStringLiteral("name"));
        // A missing or null id becomes empty and the entry is skipped below.
        const QString id = (idValue.isUndefined() || idValue.isNull()) ? QString() : detail::jsonText(idValue);
        const QString name = (nameValue.isUndefined() || nameValue.isNull()) ? QStringLiteral("Portable Device")
                                                                             : detail::jsonText(nameValue);
        const bool hasAndroid = detail::isTrue(entry.value(QStringLiteral("hasAndroid")));
        if (id.isEmpty())
            continue;
        const QString lower = name.toLower();
        // Names containing iPhone, iPad or iPod, in any letter case, are left out of the list.
        if (lower.contains(QLatin1String("iphone")) || lower.contains(QLatin1String("ipad"))
            || lower.contains(QLatin1String("ipod"))) {
            detail::log(QStringLiteral("skipped Apple mobile device in MTP list: ") + name);
            continue;
        }
        // Entries without hasAndroid true are still listed: a device named "Phone" shows as "MTP
        // Phone" or as "MTP Phone (generic)".
        devices << Device{wpdDeviceId(id),
                          hasAndroid ? QStringLiteral("MTP ") + name : QStringLiteral("MTP %1 (generic)").arg(name),
                          ConnectionType::mtp};
    }
    detail::log(QStringLiteral("devices parsed=%1").arg(devices.size()));
    co_return devices;
}

bool MtpTransport::looksLikeAndroidPhoneStorage(const QString &root, bool windows)
{
    if (!isDirectory(root))
        return false;
    // An Android folder, or any of the common media folders, at the root is enough.
    if (isDirectory(joinPath(windows, root, QStringLiteral("Android"))))
        return true;
    for (const QString &marker : kAndroidMarkers)
        if (isDirectory(joinPath(windows, root, marker)))
            return true;
    if (!windows) {
        // MTP file systems put each storage one level below the device's mount point.
        for (const QString &storage : sortedSubfolders(root))
            if (isDirectory(joinPath(false, joinPath(false, root, storage), QStringLiteral("Android"))))
                return true;
    }
    return false;
}

QString mountRootLabel(const QString &root)
{
    const QString folder = lastPathPiece(root);
    // gvfs MTP folders show their parsed label; any other folder shows its own name.
    const std::optional<GvfsMtpMount> gvfs = parseGvfsMtpMountName(folder);
    return gvfs ? gvfs->label : folder;
}

QCoro::Task<MissionScanRows> MtpTransport::scanWindowsDjiMissions(Device device, QStringList candidateRoots)
{
    const LifetimeToken life = m_lifetime.token();
    // Mounted-storage devices get no rows from this scan.
    if (!isWindowsWpdDevice(device))
        co_return MissionScanRows{};
    const QString devicePath = windowsWpdPath(device);
    const std::optional<MissionScanRows> native = co_await scanWindowsDjiMissionsWithHelper(candidateRoots, devicePath);
    life.check();
    // A relay result, even an empty one, is final; only nullopt leads to the script scan.
    if (native)
        co_return *native;
    // The script scan gets the same packages, folder names and candidate roots as the relay.
    const QJsonObject payload{{QStringLiteral("devicePath"), devicePath},
                              {QStringLiteral("packages"), QJsonArray::fromStringList(kDjiPackages)},
                              {QStringLiteral("waypointFolderNames"), QJsonArray::fromStringList(kWaypointFolderNames)},
                              {QStringLiteral("candidateRoots"), QJsonArray::fromStringList(candidateRoots)}};
    const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("scan-dji-missions"), payload);
    life.check();
    co_return mapElements(data.value(QStringLiteral("values")).toArray());
}

} // namespace quorvix
