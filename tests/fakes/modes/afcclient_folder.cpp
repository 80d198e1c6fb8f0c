// Mode "afcclient-folder": the AFC command-line client over a folder that stands for an
// app's container, with the real client's habits:
// - one command from the command line, exit 0 whatever the command did; 1 when the device,
//   lockdown, the AFC service or the document-sharing service cannot be reached; 2 for a
//   bad option;
// - command errors on standard output as "Error: ..." lines: "Error: Failed to list
//   '<path>': <reason> (<code>)" and the like, some naming no path; reasons "Not found" (8),
//   "Object exists" (16), "Object busy" (17);
// - standard output is buffered: a client that ends by a signal loses it;
// - an unplug makes the client interrupt itself (SIGINT), and so does a SIGTERM;
// - "--udid" of a device that is not attached waits until the client is killed;
// - "put" opens the device file read-write without truncating it and says nothing when it
//   cannot be opened; "get" truncates its local destination once the remote file is open; a
//   client that ends in the middle of either leaves what it wrote;
// - "mv OLD NEW" ("rename") is the device's rename: it replaces an existing file, fails onto
//   a folder or from a missing path ("Error: Failed to rename 'OLD' -> 'NEW': ...");
// - release 1.4.0 starts in "/", the development line ("1.4.0-<n>-g<hash>") in "/Documents"
//   with "--documents"; snapshots before 1.4.0 ("1.3.0-...") print "key: value" info, no
//   "(code)" in their errors and know no "get -rf"/"put -rf".
//
// modeArgs: "root" (the container folder); "udid" (the one device attached, any when absent);
// "attached" (false: no device at all); "version" (default "1.4.0"); "readline" (bool);
// "color" (bool: colour folder names); "connect" ("lockdown" | "afcService" |
// "houseArrestStart" | "houseArrestSend" | "houseArrestResult" | "appMissing");
// "unplugDuring" (a command name) with "unplugAfterBytes" (bytes of a get/put that arrive
// first); "killAfterBytes" (the client is killed after this many bytes of a get/put);
// "busyPaths" (device paths that answer "Object busy (17)").

#include "fake_program.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using quorvix::fake::writeErr;
using quorvix::fake::writeOut;

enum Code { notFound = 8, isDir = 9, denied = 10, exists = 16, busy = 17, notEmpty = 33 };

QByteArray reason(int code)
{
    switch (code) {
    case notFound:
        return "Not found";
    case isDir:
        return "Object is a directory";
    case denied:
        return "Permission denied";
    case exists:
        return "Object exists";
    case busy:
        return "Object busy";
    case notEmpty:
        return "Directory not empty";
    }
    return "Unknown error";
}

[[noreturn]] void interrupt()
{
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    ::_exit(130);
}

extern "C" void onTerminate(int)
{
    interrupt();
}

struct Afc {
    QString root;
    QString cwd = QStringLiteral("/");
    bool color = false;
    bool oldSnapshot = false;
    QString unplugDuring;
    qint64 unplugAfterBytes = 0;
    qint64 killAfterBytes = -1;
    QStringList busyPaths;
    QString command;
    QByteArray out; // stdio's buffer: lost when the client ends by a signal

    QString absolute(const QString &path) const
    {
        const QString joined = path.startsWith(QLatin1Char('/')) ? path : cwd + QLatin1Char('/') + path;
        return QDir::cleanPath(joined);
    }
    // The host file for a device path; empty when the path leaves the container.
    QString host(const QString &path) const
    {
        const QString abs = absolute(path);
        if (abs.startsWith(QLatin1String("/..")))
            return QString();
        return QDir::cleanPath(root + abs);
    }
    bool isBusy(const QString &path) const { return busyPaths.contains(absolute(path)); }
    void line(const QByteArray &text) { out += text + '\n'; }
    // "<what>: <reason> (<code>)"; the snapshots before 1.4.0 print no code.
    void error(const QByteArray &what, int code)
    {
        line("Error: " + what + ": " + reason(code) + (oldSnapshot ? QByteArray() : " (" + QByteArray::number(code) + ")"));
    }
    // Bytes of a get/put before the client ends (-1: all of them).
    qint64 transferLimit(const char *during) const
    {
        if (killAfterBytes >= 0)
            return killAfterBytes;
        return unplugDuring == QLatin1String(during) ? unplugAfterBytes : -1;
    }
    void endTransferEarly(const char *during)
    {
        if (killAfterBytes >= 0)
            ::raise(SIGKILL);
        unplugIf(during);
    }
    void unplugIf(const char *during)
    {
        if (unplugDuring == QLatin1String(during)) {
            line("[disconnected]");
            interrupt();
        }
    }
};

QByteArray ifmt(const QFileInfo &info)
{
    if (info.isSymLink())
        return "S_IFLNK";
    return info.isDir() ? "S_IFDIR" : "S_IFREG";
}

qint64 mtimeNs(const QString &hostPath)
{
    struct stat st {};
    if (::stat(QFile::encodeName(hostPath).constData(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void cmdLs(Afc &afc, const QStringList &args)
{
    const bool longForm = !args.isEmpty() && args.first() == QLatin1String("-l");
    const QString path = args.isEmpty() || args.last() == QLatin1String("-l") ? QStringLiteral(".") : args.last();
    const QString host = afc.host(path);
    if (afc.isBusy(path))
        return afc.error("Failed to list '" + path.toUtf8() + "'", busy);
    if (host.isEmpty() || !QFileInfo::exists(host))
        return afc.error("Failed to list '" + path.toUtf8() + "'", notFound);
    const QDir dir(host);
    for (const QFileInfo &entry :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        QByteArray name = entry.fileName().toUtf8();
        if (afc.color && entry.isDir())
            name = "\x1b[1;36m" + name + "\x1b[0m";
        if (!longForm) {
            afc.line(name);
            continue;
        }
        const QDateTime t = entry.lastModified();
        const QByteArray mode = entry.isDir() ? "drwxr-xr-x" : "-rw-r--r--";
        // C-locale "%d %b %Y %H:%M:%S": the day is not padded.
        const QByteArray when = QByteArray::number(t.date().day()) + ' '
            + QLocale::c().toString(t, QStringLiteral("MMM yyyy HH:mm:ss")).toUtf8();
        afc.line(mode + ' ' + QByteArray::number(1).rightJustified(4, ' ') + " mobile mobile "
                 + QByteArray::number(entry.isDir() ? 64 : entry.size()).rightJustified(10, ' ') + ' ' + when + ' '
                 + name);
    }
    afc.unplugIf("ls");
}

void cmdInfo(Afc &afc, const QStringList &args)
{
    if (args.size() != 1)
        return afc.line("Error: Invalid number of arguments");
    const QString host = afc.host(args.first());
    const QFileInfo info(host);
    afc.unplugIf("info");
    if (afc.isBusy(args.first()))
        return afc.error("Failed to get file info for " + args.first().toUtf8(), busy);
    if (host.isEmpty() || !info.exists())
        return afc.error("Failed to get file info for " + args.first().toUtf8(), notFound);
    const qint64 size = info.isDir() ? 64 : info.size();
    const qint64 ns = mtimeNs(host);
    if (!afc.oldSnapshot) {
        QJsonObject object{{"st_size", size},      {"st_blocks", (size + 511) / 512}, {"st_nlink", 1},
                           {"st_ifmt", QString::fromLatin1(ifmt(info))}, {"st_mtime", ns}, {"st_birthtime", ns}};
        afc.line(QJsonDocument(object).toJson(QJsonDocument::Indented).trimmed());
    } else {
        afc.line("st_size: " + QByteArray::number(size));
        afc.line("st_ifmt: " + ifmt(info));
        afc.line("st_mtime: " + QByteArray::number(ns));
    }
}

// Copies in pieces so that an unplug can cut the copy after `limit` bytes (-1: never).
bool copyBytes(QFile &from, QFile &to, qint64 limit, bool &cut)
{
    char buffer[65536];
    qint64 copied = 0;
    for (;;) {
        qint64 want = qint64(sizeof buffer);
        if (limit >= 0)
            want = std::min(want, limit - copied);
        if (limit >= 0 && want <= 0) {
            cut = true;
            return true;
        }
        const qint64 got = from.read(buffer, want);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (to.write(buffer, got) != got)
            return false;
        copied += got;
    }
}

struct Transfer {
    bool recursive = false;
    QStringList paths;
    bool valid = true;
};

// "[-rf] SRC DST": the snapshots before 1.4.0 take exactly two arguments.
Transfer transferArgs(const Afc &afc, const QStringList &args)
{
    Transfer t;
    QStringList rest = args;
    if (!afc.oldSnapshot) {
        while (!rest.isEmpty() && rest.first().startsWith(QLatin1Char('-')) && rest.first().size() > 1) {
            const QString flags = rest.takeFirst();
            t.recursive = t.recursive || flags.contains(QLatin1Char('r'));
        }
    }
    t.paths = rest;
    t.valid = rest.size() == 2;
    return t;
}

void getTree(Afc &afc, const QString &remoteHost, const QString &local)
{
    QDir().mkpath(local);
    for (const QFileInfo &entry : QDir(remoteHost).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString target = local + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            getTree(afc, entry.filePath(), target);
            continue;
        }
        QFile source(entry.filePath());
        QFile dest(target);
        bool cut = false;
        if (!source.open(QIODevice::ReadOnly) || !dest.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !copyBytes(source, dest, -1, cut))
            return afc.line("Error: Failed to write to local file");
    }
}

void cmdGet(Afc &afc, const QStringList &args)
{
    const Transfer t = transferArgs(afc, args);
    if (!t.valid)
        return afc.line("Error: Invalid number of arguments");
    const QString remote = afc.absolute(t.paths.at(0));
    const QString host = afc.host(t.paths.at(0));
    const QFileInfo info(host);
    if (afc.isBusy(remote))
        return afc.error("Failed to read from file '" + remote.toUtf8() + "'", busy);
    if (host.isEmpty() || !info.exists())
        return afc.error("Failed to read from file '" + remote.toUtf8() + "'", notFound);
    QString local = t.paths.at(1);
    if (info.isDir()) {
        if (!t.recursive)
            return afc.error("Failed to read from file '" + remote.toUtf8() + "'", isDir);
        getTree(afc, host, local);
        return afc.unplugIf("get");
    }
    if (QFileInfo(local).isDir())
        local += QLatin1Char('/') + info.fileName();
    QFile source(host);
    if (!source.open(QIODevice::ReadOnly))
        return afc.error("Failed to read from file '" + remote.toUtf8() + "'", denied);
    QFile dest(local);
    if (!dest.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return afc.line("Error: Failed to open local file '" + local.toUtf8() + "': " + dest.errorString().toUtf8());
    bool cut = false;
    if (!copyBytes(source, dest, afc.transferLimit("get"), cut))
        return afc.line("Error: Failed to write to local file");
    dest.flush();
    if (cut)
        afc.endTransferEarly("get");
}

void cmdPut(Afc &afc, const QStringList &args)
{
    const Transfer t = transferArgs(afc, args);
    if (!t.valid)
        return afc.line("Error: Invalid number of arguments");
    QFile source(t.paths.at(0));
    if (!source.open(QIODevice::ReadOnly))
        return afc.line("Error: Failed to open local file '" + t.paths.at(0).toUtf8() + "': "
                        + source.errorString().toUtf8());
    QString host = afc.host(t.paths.at(1));
    if (host.isEmpty())
        return;
    if (QFileInfo(host).isDir())
        host += QLatin1Char('/') + QFileInfo(t.paths.at(0)).fileName();
    // Opened read-write without truncation; a failed open is not reported.
    QFile target(host);
    if (afc.isBusy(t.paths.at(1)) || !QFileInfo(host).absoluteDir().exists() || !target.open(QIODevice::ReadWrite))
        return;
    bool cut = false;
    if (!copyBytes(source, target, afc.transferLimit("put"), cut))
        return afc.line("Error: Failed to write to device file");
    target.flush();
    if (cut)
        afc.endTransferEarly("put");
}

void cmdRm(Afc &afc, const QStringList &args)
{
    QStringList paths;
    for (const QString &arg : args)
        if (!arg.startsWith(QLatin1Char('-')))
            paths << arg;
    if (paths.size() != 1)
        return afc.line("Error: Invalid number of arguments");
    const QString abs = afc.absolute(paths.first());
    const QString host = afc.host(paths.first());
    const QFileInfo info(host);
    afc.unplugIf("rm");
    if (afc.isBusy(abs))
        return afc.error("Failed to remove '" + abs.toUtf8() + "'", busy);
    if (host.isEmpty() || !info.exists())
        return afc.error("Failed to remove '" + abs.toUtf8() + "'", notFound);
    const bool ok = info.isDir() ? QDir().rmdir(host) : QFile::remove(host);
    if (!ok)
        afc.error("Failed to remove '" + abs.toUtf8() + "'", notEmpty);
}

void cmdMv(Afc &afc, const QStringList &args)
{
    if (args.size() != 2)
        return afc.line("Error: Invalid number of arguments");
    const QByteArray what = "Failed to rename '" + args.at(0).toUtf8() + "' -> '" + args.at(1).toUtf8() + "'";
    const QString from = afc.host(args.at(0));
    const QString to = afc.host(args.at(1));
    afc.unplugIf("mv");
    if (afc.isBusy(args.at(0)) || afc.isBusy(args.at(1)))
        return afc.error(what, busy);
    if (from.isEmpty() || to.isEmpty() || !QFileInfo::exists(from) || !QFileInfo(QFileInfo(to).path()).isDir())
        return afc.error(what, notFound);
    if (QFileInfo(to).isDir() && !QFileInfo(from).isDir())
        return afc.error(what, isDir);
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        afc.error(what, denied);
}

// The device's MakeDir makes the missing folders on the way and accepts a folder that is
// already there; only a file in the way is an error. The client reports each argument.
void cmdMkdir(Afc &afc, const QStringList &args)
{
    afc.unplugIf("mkdir");
    for (const QString &arg : args) {
        const QByteArray what = "Failed to create directory '" + arg.toUtf8() + "'";
        const QString abs = afc.absolute(arg);
        const QString host = afc.host(arg);
        if (afc.isBusy(abs)) {
            afc.error(what, busy);
            continue;
        }
        if (host.isEmpty()) {
            afc.error(what, notFound);
            continue;
        }
        bool blocked = false;
        for (QString step = host; step.size() > afc.root.size(); step = QFileInfo(step).path())
            blocked = blocked || (QFileInfo::exists(step) && !QFileInfo(step).isDir());
        if (blocked)
            afc.error(what, exists);
        else if (!QDir().mkpath(host))
            afc.error(what, denied);
    }
}

// The connection steps; a failure prints on standard error and gives the client's exit code.
std::optional<int> connectionFailure(const QString &step, const QString &app)
{
    if (step == QLatin1String("lockdown")) {
        writeErr("ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n");
        return 1;
    }
    if (step == QLatin1String("afcService")) {
        writeErr("ERROR: Failed to start service com.apple.mobile.house_arrest: Invalid service (-3)\n");
        return 1;
    }
    if (step == QLatin1String("houseArrestStart")) {
        writeErr("Could not start document sharing service!\n");
        return 1;
    }
    if (step == QLatin1String("houseArrestSend")) {
        writeErr("Could not send house_arrest command!\n");
        return 1;
    }
    if (step == QLatin1String("houseArrestResult")) {
        writeErr("Could not get result from document sharing service!\n");
        return 0;
    }
    if (step == QLatin1String("appMissing")) {
        writeErr("ERROR: InstallationLookupFailed\nThe App '" + app.toUtf8()
                 + "' is either not present on the device, or the 'UIFileSharingEnabled' key is not set in its "
                   "Info.plist. Starting with iOS 8.3 this key is mandatory to allow access to an app's Documents "
                   "folder.\n");
        return 0;
    }
    return std::nullopt;
}

int usage()
{
    writeErr("Usage: afcclient [OPTIONS] [COMMAND ...]\n");
    return 2;
}

int run(quorvix::fake::Run &run)
{
    const QJsonObject modeArgs = run.rule.value(QStringLiteral("modeArgs")).toObject();
    const QString version = modeArgs.value(QStringLiteral("version")).toString(QStringLiteral("1.4.0"));
    Afc afc;
    afc.root = modeArgs.value(QStringLiteral("root")).toString();
    afc.color = modeArgs.value(QStringLiteral("color")).toBool();
    afc.oldSnapshot = !version.startsWith(QLatin1String("1.4.")) && !version.startsWith(QLatin1String("1.5."));
    afc.unplugDuring = modeArgs.value(QStringLiteral("unplugDuring")).toString();
    afc.unplugAfterBytes = modeArgs.value(QStringLiteral("unplugAfterBytes")).toInteger();
    afc.killAfterBytes = modeArgs.value(QStringLiteral("killAfterBytes")).toInteger(-1);
    for (const QJsonValue &path : modeArgs.value(QStringLiteral("busyPaths")).toArray())
        afc.busyPaths << path.toString();
    std::signal(SIGTERM, onTerminate);

    QString udid;
    QString app;
    QStringList args = run.args;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--"))
            break;
        if ((option == QLatin1String("--udid") || option == QLatin1String("-u")) && !args.isEmpty()) {
            udid = args.takeFirst();
            if (udid.isEmpty()) {
                writeErr("ERROR: UDID must not be empty!\n");
                return usage();
            }
        } else if (option == QLatin1String("--documents") && !args.isEmpty()) {
            app = args.takeFirst();
            if (app.isEmpty()) {
                writeErr("ERROR: '--documents' requires a non-empty app ID!\n");
                return usage();
            }
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            writeOut("afcclient " + version.toUtf8()
                     + (modeArgs.value(QStringLiteral("readline")).toBool() ? " (readline)" : "") + "\n");
            return 0;
        } else if (option.startsWith(QLatin1Char('-'))) {
            return usage();
        } else {
            args.prepend(option);
            break;
        }
    }

    const bool anyAttached = modeArgs.value(QStringLiteral("attached")).toBool(true);
    const QString present = modeArgs.value(QStringLiteral("udid")).toString();
    const bool attached = anyAttached && (present.isEmpty() || udid.isEmpty() || present == udid);
    if (!attached) {
        if (udid.isEmpty()) {
            writeErr("No device found. Plug in a device or pass UDID with -u to wait for device to be available.\n");
            return 1;
        }
        // Waits for the named device to appear.
        for (;;)
            ::pause();
    }
    if (auto code = connectionFailure(modeArgs.value(QStringLiteral("connect")).toString(), app))
        return *code;
    // The development line opens the container in its Documents folder.
    if (!app.isEmpty() && !afc.oldSnapshot && version.contains(QLatin1Char('-')))
        afc.cwd = QStringLiteral("/Documents");
    if (args.isEmpty())
        return 0;

    afc.command = args.takeFirst();
    if (afc.command == QLatin1String("ls") || afc.command == QLatin1String("list"))
        cmdLs(afc, args);
    else if (afc.command == QLatin1String("info") || afc.command == QLatin1String("stat"))
        cmdInfo(afc, args);
    else if (afc.command == QLatin1String("get"))
        cmdGet(afc, args);
    else if (afc.command == QLatin1String("put"))
        cmdPut(afc, args);
    else if (afc.command == QLatin1String("rm") || afc.command == QLatin1String("remove"))
        cmdRm(afc, args);
    else if (afc.command == QLatin1String("mkdir"))
        cmdMkdir(afc, args);
    else if (afc.command == QLatin1String("mv") || afc.command == QLatin1String("rename"))
        cmdMv(afc, args);
    else
        afc.line("Unknown command '" + afc.command.toUtf8() + "'. Type 'help' to get a list of available commands.");
    writeOut(afc.out);
    return 0;
}

const quorvix::fake::ModeRegistrar registrar("afcclient-folder", run);

} // namespace
