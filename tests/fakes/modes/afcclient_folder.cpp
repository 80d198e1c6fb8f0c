// Mode "afcclient-folder": the AFC command-line client over a folder that stands for an
// app's container. It keeps the real client's habits that the transport must cope with:
// the exit code is 0 even when a command failed, errors are "Error: ..." lines, "put"
// writes into an existing device file without truncating it and says nothing when the
// device file cannot be opened, and listings may carry colour codes and a prompt echo.
//
// modeArgs: "root" (the container folder), "udid" (the one device present; any when
// absent), "color" (bool), "promptEcho" (bool), "infoFormat" ("json" | "lines").

#include "fake_program.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace {

using quorvix::fake::writeErr;
using quorvix::fake::writeOut;

struct Afc {
    QString root;
    bool color = false;
    bool promptEcho = false;
    bool jsonInfo = true;
    QByteArray out;

    // Device paths are absolute below the container; ".." never leaves it.
    QString devicePath(const QString &path) const
    {
        QString abs = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
        return QDir::cleanPath(abs);
    }
    QString hostPath(const QString &path) const
    {
        const QString abs = devicePath(path);
        if (abs.startsWith(QLatin1String("/..")))
            return QString();
        return QDir::cleanPath(root + abs);
    }
    void line(const QByteArray &text) { out += text + '\n'; }
    int error(const QByteArray &text)
    {
        writeOut(out);
        writeErr(text + '\n');
        return 0;
    }
    int done()
    {
        if (promptEcho)
            out = "\x1b[1;32mafc:/\x1b[0m > " + out;
        writeOut(out);
        return 0;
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

int cmdLs(Afc &afc, const QStringList &args)
{
    const bool longForm = !args.isEmpty() && args.first() == QLatin1String("-l");
    const QString path = args.isEmpty() ? QStringLiteral(".") : args.last();
    const QString host = afc.hostPath(path);
    const QFileInfo info(host);
    if (host.isEmpty() || !info.exists())
        return afc.error("Error: Failed to list '" + path.toUtf8() + "': Object not found (8)");
    const QDir dir(host);
    for (const QFileInfo &entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                    QDir::Name)) {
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
    return afc.done();
}

int cmdInfo(Afc &afc, const QStringList &args)
{
    if (args.size() != 1)
        return afc.error("Error: Missing argument for 'info'");
    const QString host = afc.hostPath(args.first());
    const QFileInfo info(host);
    if (host.isEmpty() || !info.exists())
        return afc.error("Error: Failed to get file info for " + args.first().toUtf8() + ": Object not found (8)");
    const qint64 size = info.isDir() ? 64 : info.size();
    const qint64 ns = mtimeNs(host);
    if (afc.jsonInfo) {
        QJsonObject object{{"st_size", size},      {"st_blocks", (size + 511) / 512}, {"st_nlink", 1},
                           {"st_ifmt", QString::fromLatin1(ifmt(info))}, {"st_mtime", ns}, {"st_birthtime", ns}};
        afc.line(QJsonDocument(object).toJson(QJsonDocument::Indented).trimmed());
    } else {
        afc.line("st_size: " + QByteArray::number(size));
        afc.line("st_ifmt: " + ifmt(info));
        afc.line("st_mtime: " + QByteArray::number(ns));
    }
    return afc.done();
}

bool copyTree(const QString &from, const QString &to)
{
    if (QFileInfo(from).isDir()) {
        if (!QDir().mkpath(to))
            return false;
        for (const QString &name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!copyTree(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
                return false;
        return true;
    }
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return target.write(source.readAll()) >= 0;
}

QStringList withoutFlags(const QStringList &args)
{
    QStringList out;
    for (const QString &arg : args)
        if (!arg.startsWith(QLatin1Char('-')))
            out << arg;
    return out;
}

int cmdGet(Afc &afc, const QStringList &args)
{
    const QStringList paths = withoutFlags(args);
    if (paths.size() != 2)
        return afc.error("Error: Invalid number of arguments for 'get'");
    const QString host = afc.hostPath(paths.at(0));
    if (host.isEmpty() || !QFileInfo::exists(host))
        return afc.error("Error: Failed to read from file '" + afc.devicePath(paths.at(0)).toUtf8()
                         + "': Object not found (8)");
    QString target = paths.at(1);
    if (QFileInfo(target).isDir())
        target += QLatin1Char('/') + QFileInfo(host).fileName();
    if (!copyTree(host, target))
        return afc.error("Error: Failed to open local file '" + paths.at(1).toUtf8() + "': Permission denied");
    return afc.done();
}

int cmdPut(Afc &afc, const QStringList &args)
{
    const QStringList paths = withoutFlags(args);
    if (paths.size() != 2)
        return afc.error("Error: Invalid number of arguments for 'put'");
    QFile source(paths.at(0));
    if (!source.open(QIODevice::ReadOnly))
        return afc.error("Error: Failed to open local file '" + paths.at(0).toUtf8() + "': No such file or directory");
    QString host = afc.hostPath(paths.at(1));
    if (host.isEmpty())
        return afc.done();
    if (QFileInfo(host).isDir())
        host += QLatin1Char('/') + QFileInfo(paths.at(0)).fileName();
    // Opened read-write without truncation; a failed open is not reported.
    QFile target(host);
    if (!QFileInfo(host).absoluteDir().exists() || !target.open(QIODevice::ReadWrite))
        return afc.done();
    if (target.write(source.readAll()) < 0)
        return afc.error("Error: Failed to write to device file");
    return afc.done();
}

int cmdRm(Afc &afc, const QStringList &args)
{
    const QStringList paths = withoutFlags(args);
    if (paths.size() != 1)
        return afc.error("Error: Invalid number of arguments for 'rm'");
    const QString host = afc.hostPath(paths.first());
    const QFileInfo info(host);
    const QByteArray shown = paths.first().toUtf8();
    if (host.isEmpty() || !info.exists())
        return afc.error("Error: Failed to remove '" + shown + "': Object not found (8)");
    const bool ok = info.isDir() ? QDir().rmdir(host) : QFile::remove(host);
    if (!ok)
        return afc.error("Error: Failed to remove '" + shown + "': Directory not empty (33)");
    return afc.done();
}

int cmdMkdir(Afc &afc, const QStringList &args)
{
    if (args.size() != 1)
        return afc.error("Error: Invalid number of arguments for 'mkdir'");
    const QString host = afc.hostPath(args.first());
    const QByteArray shown = args.first().toUtf8();
    if (host.isEmpty() || !QFileInfo(host).absoluteDir().exists())
        return afc.error("Error: Failed to create directory '" + shown + "': Object not found (8)");
    if (QFileInfo::exists(host))
        return afc.error("Error: Failed to create directory '" + shown + "': Object exists (16)");
    if (!QDir().mkdir(host))
        return afc.error("Error: Failed to create directory '" + shown + "': Permission denied (10)");
    return afc.done();
}

int run(quorvix::fake::Run &run)
{
    const QJsonObject modeArgs = run.rule.value(QStringLiteral("modeArgs")).toObject();
    Afc afc;
    afc.root = modeArgs.value(QStringLiteral("root")).toString();
    afc.color = modeArgs.value(QStringLiteral("color")).toBool();
    afc.promptEcho = modeArgs.value(QStringLiteral("promptEcho")).toBool();
    afc.jsonInfo = modeArgs.value(QStringLiteral("infoFormat")).toString() != QLatin1String("lines");

    QString udid;
    QString app;
    QStringList args = run.args;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--"))
            break;
        if (option == QLatin1String("--udid") && !args.isEmpty())
            udid = args.takeFirst();
        else if (option == QLatin1String("--documents") && !args.isEmpty())
            app = args.takeFirst();
    }
    if (udid.isEmpty()) {
        writeErr("ERROR: UDID must not be empty!\n");
        return 2;
    }
    const QString present = modeArgs.value(QStringLiteral("udid")).toString();
    if (!present.isEmpty() && present != udid) {
        writeErr("ERROR: Device " + udid.toUtf8() + " not found!\n");
        return 1;
    }
    if (app.isEmpty()) {
        writeErr("ERROR: '--documents' requires a non-empty app ID!\n");
        return 2;
    }
    if (args.isEmpty())
        return 0;
    const QString command = args.takeFirst();
    if (command == QLatin1String("ls"))
        return cmdLs(afc, args);
    if (command == QLatin1String("info"))
        return cmdInfo(afc, args);
    if (command == QLatin1String("get"))
        return cmdGet(afc, args);
    if (command == QLatin1String("put"))
        return cmdPut(afc, args);
    if (command == QLatin1String("rm"))
        return cmdRm(afc, args);
    if (command == QLatin1String("mkdir"))
        return cmdMkdir(afc, args);
    return afc.error("Error: Unknown command '" + command.toUtf8() + "'");
}

const quorvix::fake::ModeRegistrar registrar("afcclient-folder", run);

} // namespace
