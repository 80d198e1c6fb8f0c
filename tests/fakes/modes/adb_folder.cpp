// Mode "adb-folder": adb with one device whose file system is a folder on this machine,
// behaving as the adb client and daemon do:
// - "exec-out CMD ARG...": the device runs CMD followed by each further ARG in single quotes
//   (the client quotes them), with standard error merged into standard output and exit 0
//   whatever the command did;
// - "shell WORDS...": the words joined by blanks, nothing escaped; with the shell protocol
//   ("shell_v2" in "features") standard error stays apart and the exit code is the
//   command's; without it, as under a terminal: LF becomes CR LF, standard error is merged
//   and the exit code is always 0;
// - "pull R L": R missing fails without touching L; otherwise L is removed, written and
//   removed again when the transfer fails; L's folder must exist;
// - "push L R": an existing R is removed first and a half-written R removed on failure, also
//   when the client is killed in the middle (the daemon sees its link drop); onto a folder the
//   file goes inside it; R keeps L's modification time;
// - "devices -l": the serial padded to 22 columns, the state, product, model (every character
//   that is not a letter or digit printed as "_"), device and transport_id;
// - client errors ("adb: error: ...") on standard output, as Debian's adb 29 prints them;
// - one server for every client: "kill-server" ends it, and a client whose transfer it was
//   serving fails with "protocol fault (couldn't read status): Connection reset by peer" and
//   exit code 1, its half-written file removed; the next command starts a new server.
// Device path "/x/y" is "<root>/x/y", and names are matched case-insensitively, as on
// Android's shared storage. Shell command texts run in the real /bin/sh after every
// single-quoted device path is moved below the root, so the device sees exactly the command
// text the transport built; names the device shell builds itself (a glob, "$d/x") are
// matched as the host's file system has them. The shell finds only the tools that Android's
// toybox has (and "toybox <tool>" runs them); GNU-only ones such as find, whose -printf an
// older toybox lacks, are not there.
//
// modeArgs: "root" (the folder), "serial" (the one device), "model", "product", "device"
// (as the device reports them; model "Pixel 7" when absent), "name" (answer of the name
// queries; none when absent), "shellV2" (default true), "caseSensitive" (default false),
// "errorsOnStderr" (newer clients; default false), "failTransferAfterBytes" (a pull or push
// breaks off after this many bytes, the link dropped), "killTransferAfterBytes" (the client
// is killed after this many bytes of a pull or push), "holdTransferAfterBytes" with
// "holdUntilFile" (a pull or push stops after this many bytes until that file exists: a
// transfer under way), and what other devices and links do:
// - "shell": the device's shell (default /bin/sh; "/bin/mksh" computes in 32 bits as
//   Android's does);
// - "stat": "none" (no stat tool at all) or "withoutL" (an older stat that refuses -L);
// - "catDelayMs": the device's cat waits this long before each file list (a slow device);
// - "statDelayMs": [min, max] (below 1000): every file status the device's storage answers
//   takes that long, drawn anew each time (a storage behind a slow FUSE layer): each test of
//   the shell ("[ ... ]") and each file that stat is asked about; the shell is then mksh;
// - "transferBytesPerSecond": a pull or push moves its bytes at this rate (a slow link);
// - "stallTransferAfterBytes": a pull or push stops moving after this many bytes and the
//   client waits for the link for ever, as adb does on a link that went quiet; a push's
//   half-written file goes when the client is ended;
// - "shellStallAfter": a text: the output of a shell command stops after the line that
//   holds it (the storage stopped answering) and the client waits for ever.
// - "execOutCuts": [{"matchRegex", "after", "occurrence", "extraBytes", "how"}]: the output of
//   an exec-out whose command matches (the first cut that does) ends extraBytes after the
//   occurrence-th (default 1) "after" text; then adb dies by SIGKILL ("how": "killed", the
//   default) or reports the closed link and exits 1 ("how": "closed");
// - "execOutEndless": a regular expression: an exec-out whose command matches prints bytes
//   without end, about 50 MB a second.
// A run that stalls creates "adb.stalled" beside the fake.

#include "fake_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quorvix::fake::writeErr;
using quorvix::fake::writeOut;

// The device file a stalled push was writing; removed when the client is ended.
char g_pushTarget[4096];

void dropPushTarget(int)
{
    ::unlink(g_pushTarget);
    ::_exit(128 + SIGTERM);
}

void removeOnTerm(const QString &target)
{
    const QByteArray path = QFile::encodeName(target);
    if (path.size() >= qsizetype(sizeof g_pushTarget))
        return;
    std::memcpy(g_pushTarget, path.constData(), size_t(path.size()) + 1);
    ::signal(SIGTERM, dropPushTarget);
}

// adb's own quoting of exec-out's further arguments.
QString clientQuoted(const QString &arg)
{
    QString inner = arg;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString modelField(const QString &text)
{
    QString out = text;
    for (QChar &c : out)
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            c = QLatin1Char('_');
    return out;
}

struct AdbFolder {
    QString root;
    QString serial;
    bool caseSensitive = false;
    bool shellV2 = true;
    bool errorsOnStderr = false;
    qint64 failAfter = -1;
    qint64 killAfter = -1;
    QString fakeFolder;
    QString shell = QStringLiteral("/bin/sh");
    QString stat;
    int catDelayMs = 0;
    qint64 holdAfter = -1;
    QString holdUntil;
    // The server this client talks to, from its start.
    qint64 server = 0;

    // The server's life: a count that every kill-server raises, kept beside the fake.
    QString serverFile() const { return fakeFolder + QStringLiteral("/adb-server.generation"); }
    qint64 serverGeneration() const
    {
        QFile file(serverFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
    void killServer() const
    {
        const QString staging = serverFile() + QStringLiteral(".%1").arg(::getpid());
        QFile file(staging);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray::number(serverGeneration() + 1));
            file.close();
            ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(serverFile()).constData());
        }
    }
    // Waits until the hold is released; false when the client's server has ended.
    bool waitForRelease() const
    {
        while (!QFileInfo::exists(holdUntil)) {
            if (serverGeneration() != server)
                return false;
            ::usleep(20000);
        }
        return serverGeneration() == server;
    }
    int statDelayMinMs = 0;
    int statDelayMaxMs = 0;
    qint64 bytesPerSecond = 0;
    qint64 stallAfter = -1;

    bool slowStat() const { return statDelayMaxMs > 0; }

    void clientError(const QByteArray &message) const
    {
        const QByteArray line = "adb: error: " + message + "\n";
        if (errorsOnStderr)
            writeErr(line);
        else
            writeOut(line);
    }

    // The host path of a device path; existing names are matched without regard to case
    // unless the device is case-sensitive.
    QString hostPath(const QString &devicePath) const
    {
        const QString clean = QDir::cleanPath(QLatin1Char('/') + devicePath);
        QString host = root;
        const QStringList segments = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const QString &segment = segments.at(i);
            QString chosen = segment;
            if (!caseSensitive && !QFileInfo::exists(host + QLatin1Char('/') + segment)) {
                const QStringList entries = QDir(host).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                                 | QDir::System);
                for (const QString &entry : entries)
                    if (entry.compare(segment, Qt::CaseInsensitive) == 0) {
                        chosen = entry;
                        break;
                    }
            }
            host += QLatin1Char('/') + chosen;
        }
        return host;
    }

    // Every single-quoted word that starts a device path ("'/..." with '\'' escapes) is
    // replaced by the quoted host path.
    QString mapCommand(const QString &command) const
    {
        static const QString delimiters = QStringLiteral(" \t\n(<>;|&=");
        QString out;
        qsizetype i = 0;
        const qsizetype n = command.size();
        while (i < n) {
            const bool opens = command.at(i) == QLatin1Char('\'') && i + 1 < n && command.at(i + 1) == QLatin1Char('/')
                               && (i == 0 || delimiters.contains(command.at(i - 1)));
            if (!opens) {
                // Skip over other quoted words unchanged.
                if (command.at(i) == QLatin1Char('\'')) {
                    const qsizetype end = command.indexOf(QLatin1Char('\''), i + 1);
                    const qsizetype stop = end < 0 ? n : end + 1;
                    out += command.mid(i, stop - i);
                    i = stop;
                    continue;
                }
                out += command.at(i++);
                continue;
            }
            QString path;
            for (;;) {
                const qsizetype end = command.indexOf(QLatin1Char('\''), i + 1);
                if (end < 0) {
                    path += command.mid(i + 1);
                    i = n;
                    break;
                }
                path += command.mid(i + 1, end - i - 1);
                i = end + 1;
                if (command.mid(i, 3) == QLatin1String("\\''")) {
                    path += QLatin1Char('\'');
                    i += 2; // now at the opening quote of the next piece
                    continue;
                }
                break;
            }
            out += clientQuoted(hostPath(path));
        }
        return out;
    }

    // A folder beside the fake holding the device's tools: links to the host's copies of the
    // commands that toybox offers, and "toybox" itself. Made once, by whichever run comes first.
    QString deviceTools(const QString &fakeFolder) const
    {
        static const char *const tools[] = {"basename", "cat",   "chmod", "cp",    "cut",   "date",  "dirname",
                                            "du",       "echo",  "env",   "expr",  "false", "head",  "id",
                                            "ln",       "ls",    "md5sum", "mkdir", "mktemp", "mv",   "printf",
                                            "pwd",      "readlink", "realpath", "rm", "rmdir", "sed",  "sleep",
                                            "sort",     "stat",  "tail",  "tee",   "touch", "tr",    "true",
                                            "uname",    "wc",    "xargs"};
        QString folder = fakeFolder + QStringLiteral("/adb-device-tools");
        if (!stat.isEmpty())
            folder += QLatin1Char('-') + stat;
        if (catDelayMs > 0)
            folder += QStringLiteral("-cat%1").arg(catDelayMs);
        if (slowStat())
            folder += QStringLiteral("-stat%1-%2").arg(statDelayMinMs).arg(statDelayMaxMs);
        const QString toybox = folder + QStringLiteral("/toybox");
        if (QFileInfo::exists(toybox))
            return folder;
        const QString staging = folder + QStringLiteral(".%1").arg(::getpid());
        QDir().mkpath(staging);
        const auto script = [&](const char *name, const QByteArray &text) {
            QFile file(staging + QLatin1Char('/') + QLatin1String(name));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(text);
                file.close();
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            }
        };
        for (const char *tool : tools) {
            const QLatin1String name(tool);
            if (name == QLatin1String("stat") && !stat.isEmpty()) {
                if (stat == QLatin1String("withoutL"))
                    script(tool, "#!/bin/sh\nfor a; do case $a in -L*) echo \"stat: Unknown option 'L'\" >&2; exit 1 ;; "
                                 "esac; done\nexec /usr/bin/stat \"$@\"\n");
                continue;
            }
            if (name == QLatin1String("stat") && slowStat()) {
                // One wait for all the files asked about, then the real stat.
                script(tool, QStringLiteral("#!/bin/mksh\nt=0; f=0\nfor a; do\n"
                                            "  if [ $f = 1 ]; then f=0; continue; fi\n"
                                            "  case $a in -c|--format) f=1 ;; -*) ;; *) t=$((t + %1)) ;; esac\n"
                                            "done\n"
                                            "ms=$((1000 + t % 1000)); [ $t -eq 0 ] || read -t $((t / 1000)).${ms#1} w <>%2\n"
                                            "exec /usr/bin/stat \"$@\"\n")
                                 .arg(delayExpression(), folder + QStringLiteral("/delay.fifo"))
                                 .toUtf8());
                continue;
            }
            if (name == QLatin1String("cat") && catDelayMs > 0) {
                script(tool, QStringLiteral("#!/bin/sh\nsleep %1\nexec /bin/cat \"$@\"\n")
                                 .arg(QString::number(catDelayMs / 1000.0, 'f', 3))
                                 .toUtf8());
                continue;
            }
            for (const char *dir : {"/usr/bin/", "/bin/"}) {
                const QString host = QLatin1String(dir) + QLatin1String(tool);
                if (QFileInfo(host).isExecutable()) {
                    QFile::link(host, staging + QLatin1Char('/') + QLatin1String(tool));
                    break;
                }
            }
        }
        if (slowStat())
            ::mkfifo(QFile::encodeName(staging + QStringLiteral("/delay.fifo")).constData(), 0600);
        QFile shim(staging + QStringLiteral("/toybox"));
        if (shim.open(QIODevice::WriteOnly)) {
            shim.write("#!/bin/sh\n[ $# -gt 0 ] || exit 0\nt=$1; shift\n"
                       "[ -x \"$(dirname \"$0\")/$t\" ] || { echo \"$t: no such tool\" >&2; exit 1; }\n"
                       "exec \"$(dirname \"$0\")/$t\" \"$@\"\n");
            shim.close();
            shim.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                | QFileDevice::ExeOther);
        }
        // Another run may have finished first; either folder is complete.
        if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(folder).constData()) != 0)
            QDir(staging).removeRecursively();
        return folder;
    }

    // One file status's delay in milliseconds, as mksh arithmetic.
    QString delayExpression() const
    {
        return QStringLiteral("%1 + RANDOM % %2").arg(statDelayMinMs).arg(statDelayMaxMs - statDelayMinMs + 1);
    }

    // Run before the command: every file test of the shell first waits for its delay (a read
    // of a pipe no one writes, so the shell starts no process for it).
    QString slowStatPrelude(const QString &toolsFolder) const
    {
        return QStringLiteral("q_() { case $1$2 in -[bcdefgGhkLOprsSuwx]*|*-ef) q_w=$((1000 + %1)); "
                              "read -t 0.${q_w#1} q_w <>%2 ;; esac; builtin [ \"$@\"; }\n"
                              "alias '['=q_\n")
            .arg(delayExpression(), toolsFolder + QStringLiteral("/delay.fifo"));
    }

    // Runs the command text in the device shell; returns its exit code and writes its output.
    // merged: standard error into standard output; terminal: LF as CR LF; cut: the output
    // ends where cut says, and the shell is killed.
    int runShell(const QString &command, bool merged, bool terminal,
                 const std::function<qsizetype(const QByteArray &)> &cut = {}) const
    {
        const QString toolsFolder = deviceTools(fakeFolder);
        const QByteArray text =
            ((slowStat() ? slowStatPrelude(toolsFolder) : QString()) + mapCommand(command)).toLocal8Bit();
        const QByteArray shellPath = QFile::encodeName(slowStat() ? QStringLiteral("/bin/mksh") : shell);
        const bool piped = terminal || cut;
        int pipeFds[2];
        if (piped && ::pipe(pipeFds) != 0)
            return 127;
        const pid_t pid = ::fork();
        if (pid < 0)
            return 127;
        if (pid == 0) {
            // A cut ends the shell with everything it started.
            if (cut)
                ::setpgid(0, 0);
            if (piped) {
                ::dup2(pipeFds[1], 1);
                ::close(pipeFds[0]);
                ::close(pipeFds[1]);
            }
            if (merged)
                ::dup2(1, 2);
            // The device's own tools, whatever PATH the app gave adb.
            QByteArray path = "PATH=" + QFile::encodeName(toolsFolder);
            char *const env[] = {path.data(), nullptr};
            ::execle(shellPath.constData(), "sh", "-c", text.constData(), static_cast<char *>(nullptr), env);
            ::_exit(127);
        }
        if (piped) {
            ::close(pipeFds[1]);
            QByteArray all;
            char buffer[65536];
            bool wasCut = false;
            for (;;) {
                const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
                if (got <= 0)
                    break;
                QByteArray piece(buffer, got);
                qsizetype end = -1;
                if (cut) {
                    const qsizetype before = all.size();
                    all.append(piece);
                    end = cut(all);
                    piece = all.mid(before, end >= 0 ? std::max<qsizetype>(0, end - before) : -1);
                }
                // As a terminal shows it, as it comes.
                if (terminal)
                    piece.replace("\n", "\r\n");
                writeOut(piece);
                if (end >= 0) {
                    ::kill(-pid, SIGKILL);
                    wasCut = true;
                    break;
                }
            }
            ::close(pipeFds[0]);
            if (wasCut) {
                ::waitpid(pid, nullptr, 0);
                return -1;
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Writes bytes to target as adb does: nothing left behind when the transfer breaks off.
    // toDevice: a push, whose half-written file the daemon removes once the client is gone;
    // lostServer is set when the server ended under the transfer.
    bool transfer(const QByteArray &bytes, const QString &target, bool toDevice, bool *lostServer = nullptr) const
    {
        QFile::remove(target);
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        if (holdAfter >= 0 && holdAfter < bytes.size() && !holdUntil.isEmpty()) {
            out.write(bytes.left(holdAfter));
            out.flush();
            if (!waitForRelease()) {
                out.close();
                QFile::remove(target);
                if (lostServer)
                    *lostServer = true;
                return false;
            }
            if (out.write(bytes.mid(holdAfter)) != bytes.size() - holdAfter) {
                out.close();
                QFile::remove(target);
                return false;
            }
            return true;
        }
        if (killAfter >= 0 && killAfter < bytes.size()) {
            out.write(bytes.left(killAfter));
            out.close();
            // The daemon removes what it got once the killed client's link is gone.
            QFile::remove(target);
            ::raise(SIGKILL);
        }
        if (failAfter >= 0 && failAfter < bytes.size()) {
            out.write(bytes.left(failAfter));
            out.close();
            QFile::remove(target);
            return false;
        }
        if (bytesPerSecond > 0 || stallAfter >= 0)
            return paced(bytes, target, out, toDevice);
        if (out.write(bytes) != bytes.size()) {
            out.close();
            QFile::remove(target);
            return false;
        }
        return true;
    }

    // The link went quiet: the client waits for ever. The marker tells a test it got here.
    [[noreturn]] void stallForEver() const
    {
        QFile marker(fakeFolder + QStringLiteral("/adb.stalled"));
        if (marker.open(QIODevice::WriteOnly))
            marker.close();
        for (;;)
            ::pause();
    }

    // The bytes at the link's rate, as far as the link moves them.
    bool paced(const QByteArray &bytes, const QString &target, QFile &out, bool toDevice) const
    {
        constexpr qint64 kChunk = 64 * 1024;
        QElapsedTimer elapsed;
        elapsed.start();
        qint64 done = 0;
        while (done < bytes.size()) {
            if (stallAfter >= 0 && done >= stallAfter) {
                out.flush();
                if (toDevice)
                    removeOnTerm(target);
                stallForEver();
            }
            qint64 chunk = std::min<qint64>(kChunk, bytes.size() - done);
            if (stallAfter >= 0)
                chunk = std::min(chunk, stallAfter - done);
            if (out.write(bytes.constData() + done, chunk) != chunk) {
                out.close();
                QFile::remove(target);
                return false;
            }
            done += chunk;
            if (bytesPerSecond > 0) {
                const qint64 ahead = done * 1000 / bytesPerSecond - elapsed.elapsed();
                if (ahead > 0)
                    ::usleep(useconds_t(ahead * 1000));
            }
        }
        return true;
    }

    int push(const QString &local, const QString &remote) const
    {
        QFile in(local);
        if (!QFileInfo(local).isFile() || !in.open(QIODevice::ReadOnly)) {
            clientError("cannot stat '" + local.toLocal8Bit() + "': No such file or directory");
            return 1;
        }
        QString target = hostPath(remote);
        if (QFileInfo(target).isDir())
            target = hostPath(remote + QLatin1Char('/') + QFileInfo(local).fileName());
        QDir().mkpath(QFileInfo(target).absolutePath());
        const QByteArray bytes = in.readAll();
        bool lostServer = false;
        if (!transfer(bytes, target, true, &lostServer)) {
            if (lostServer)
                clientError("protocol fault (couldn't read status): Connection reset by peer");
            else
                clientError("failed to copy '" + local.toLocal8Bit() + "' to '" + remote.toLocal8Bit()
                            + "': remote couldn't create file: Permission denied");
            return 1;
        }
        QFile written(target);
        if (written.open(QIODevice::ReadWrite))
            written.setFileTime(QFileInfo(local).lastModified(), QFileDevice::FileModificationTime);
        writeOut(local.toLocal8Bit() + ": 1 file pushed, 0 skipped.\n");
        return 0;
    }

    int pull(const QString &remote, const QString &local) const
    {
        const QString source = hostPath(remote);
        QFile in(source);
        if (!QFileInfo(source).isFile() || !in.open(QIODevice::ReadOnly)) {
            clientError("failed to stat remote object '" + remote.toLocal8Bit() + "': No such file or directory");
            return 1;
        }
        const QByteArray bytes = in.readAll();
        bool lostServer = false;
        if (!QFileInfo(QFileInfo(local).absolutePath()).isDir() || !transfer(bytes, local, false, &lostServer)) {
            clientError(lostServer ? QByteArray("protocol fault (couldn't read status): Connection reset by peer")
                                   : "cannot create '" + local.toLocal8Bit() + "': No such file or directory");
            return 1;
        }
        writeOut(remote.toLocal8Bit() + ": 1 file pulled, 0 skipped.\n");
        return 0;
    }
};

const quorvix::fake::ModeRegistrar registrar("adb-folder", [](quorvix::fake::Run &run) {
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    AdbFolder device;
    device.root = QDir::cleanPath(args.value(QStringLiteral("root")).toString());
    device.serial = args.value(QStringLiteral("serial")).toString();
    device.caseSensitive = args.value(QStringLiteral("caseSensitive")).toBool(false);
    device.shellV2 = args.value(QStringLiteral("shellV2")).toBool(true);
    device.errorsOnStderr = args.value(QStringLiteral("errorsOnStderr")).toBool(false);
    device.failAfter = args.value(QStringLiteral("failTransferAfterBytes")).toInteger(-1);
    device.killAfter = args.value(QStringLiteral("killTransferAfterBytes")).toInteger(-1);
    device.fakeFolder = run.folder;
    device.shell = args.value(QStringLiteral("shell")).toString(QStringLiteral("/bin/sh"));
    device.stat = args.value(QStringLiteral("stat")).toString();
    device.catDelayMs = args.value(QStringLiteral("catDelayMs")).toInt(0);
    device.holdAfter = args.value(QStringLiteral("holdTransferAfterBytes")).toInteger(-1);
    device.holdUntil = args.value(QStringLiteral("holdUntilFile")).toString();
    device.server = device.serverGeneration();
    const QJsonArray statDelay = args.value(QStringLiteral("statDelayMs")).toArray();
    device.statDelayMinMs = statDelay.at(0).toInt(0);
    device.statDelayMaxMs = std::max(device.statDelayMinMs, statDelay.at(1).toInt(device.statDelayMinMs));
    device.bytesPerSecond = args.value(QStringLiteral("transferBytesPerSecond")).toInteger(0);
    device.stallAfter = args.value(QStringLiteral("stallTransferAfterBytes")).toInteger(-1);
    QStringList argv = run.args;

    if (argv.value(0) == QLatin1String("devices")) {
        QByteArray listing = "List of devices attached\n";
        QString line = device.serial.leftJustified(22) + QStringLiteral(" device");
        if (argv.value(1) == QLatin1String("-l")) {
            const QString model = args.value(QStringLiteral("model")).toString(QStringLiteral("Pixel 7"));
            const QString product = args.value(QStringLiteral("product")).toString(QStringLiteral("phone"));
            const QString code = args.value(QStringLiteral("device")).toString(QStringLiteral("phone"));
            line += QStringLiteral(" usb:1-1 product:%1 model:%2 device:%3 transport_id:1")
                        .arg(product, modelField(model), code);
        }
        listing += line.toUtf8() + "\n\n";
        writeOut(listing);
        return 0;
    }
    if (argv.value(0) == QLatin1String("kill-server"))
        device.killServer();
    if (argv.value(0) == QLatin1String("start-server") || argv.value(0) == QLatin1String("kill-server"))
        return 0;
    if (argv.value(0) != QLatin1String("-s") || argv.size() < 3) {
        writeErr("adb: usage: unknown command\n");
        return 1;
    }
    if (argv.value(1) != device.serial) {
        writeErr("error: device '" + argv.value(1).toUtf8() + "' not found\n");
        return 1;
    }
    argv = argv.mid(2);
    const QString command = argv.value(0);

    if (command == QLatin1String("features")) {
        writeOut(device.shellV2 ? "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,fixed_push_symlink_timestamp\n"
                                : "cmd\n");
        return 0;
    }
    if (command == QLatin1String("push") && argv.size() == 3)
        return device.push(argv.at(1), argv.at(2));
    if (command == QLatin1String("pull") && argv.size() == 3)
        return device.pull(argv.at(1), argv.at(2));
    if (command == QLatin1String("exec-out") && argv.size() >= 2) {
        QString text = argv.at(1);
        for (const QString &more : argv.mid(2))
            text += QLatin1Char(' ') + clientQuoted(more);
        const QString endless = args.value(QStringLiteral("execOutEndless")).toString();
        if (!endless.isEmpty() && QRegularExpression(endless).match(text).hasMatch()) {
            const QByteArray chunk(1024 * 1024, 'z');
            for (;;) {
                writeOut(chunk);
                ::usleep(20000);
            }
        }
        QJsonObject cut;
        for (const QJsonValue &each : args.value(QStringLiteral("execOutCuts")).toArray())
            if (QRegularExpression(each.toObject().value(QStringLiteral("matchRegex")).toString()).match(text).hasMatch()) {
                cut = each.toObject();
                break;
            }
        if (!cut.isEmpty()) {
            const QByteArray after = cut.value(QStringLiteral("after")).toString().toUtf8();
            const int occurrence = cut.value(QStringLiteral("occurrence")).toInt(1);
            const qsizetype extra = cut.value(QStringLiteral("extraBytes")).toInteger(0);
            const int code = device.runShell(text, true, false, [&](const QByteArray &all) -> qsizetype {
                qsizetype at = -1;
                for (int i = 0; i < occurrence; ++i) {
                    at = all.indexOf(after, at + 1);
                    if (at < 0)
                        return -1;
                }
                const qsizetype end = at + after.size() + extra;
                return end <= all.size() ? end : -1;
            });
            if (code == -1) {
                if (cut.value(QStringLiteral("how")).toString() == QLatin1String("closed")) {
                    writeErr("error: closed\n");
                    return 1;
                }
                ::signal(SIGKILL, SIG_DFL);
                ::raise(SIGKILL);
            }
            return 0;
        }
        device.runShell(text, true, false);
        return 0;
    }
    if (command == QLatin1String("shell") && argv.size() >= 2) {
        const QString text = argv.mid(1).join(QLatin1Char(' '));
        if (text.startsWith(QLatin1String("settings get ")) || text.startsWith(QLatin1String("getprop "))) {
            const QString name = args.value(QStringLiteral("name")).toString();
            if (!name.isEmpty())
                writeOut(name.toUtf8() + (device.shellV2 ? "\n" : "\r\n"));
            return 0;
        }
        if (text.startsWith(QLatin1String("pidof ")))
            return device.shellV2 ? 1 : 0;
        if (text.startsWith(QLatin1String("dumpsys ")) || text.startsWith(QLatin1String("am ")))
            return 0;
        const QByteArray stallAfter = args.value(QStringLiteral("shellStallAfter")).toString().toUtf8();
        std::function<qsizetype(const QByteArray &)> stall;
        if (!stallAfter.isEmpty())
            stall = [&stallAfter](const QByteArray &all) -> qsizetype {
                const qsizetype at = all.indexOf(stallAfter);
                const qsizetype end = at < 0 ? -1 : all.indexOf('\n', at);
                return end < 0 ? -1 : end + 1;
            };
        const int code = device.runShell(text, !device.shellV2, !device.shellV2, stall);
        if (code == -1)
            device.stallForEver();
        return device.shellV2 ? code : 0;
    }
    writeErr("adb: unknown command " + command.toUtf8() + "\n");
    return 1;
});

} // namespace
