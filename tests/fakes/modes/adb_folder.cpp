// Mode "adb-folder": adb with one device whose file system is a folder on this machine.
// Device path "/x/y" is "<root>/x/y". Shell commands (and "exec-out") are run by the real
// /bin/sh after every single-quoted device path ("'/...") is moved below the root, so
// the device sees exactly the command text the transport built, quoting included.
//
// modeArgs: "root" (the folder), "serial" (the one device), "model" (as "adb devices -l"
// prints it, e.g. "RC_N2"; "Pixel_7" when absent), "name" (answer of the name queries;
// none when absent).

#include "fake_program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <unistd.h>

namespace {

using quorvix::fake::writeErr;
using quorvix::fake::writeOut;

struct AdbFolder {
    QString root;
    QString serial;

    QString hostPath(const QString &devicePath) const
    {
        const QString clean = QDir::cleanPath(QLatin1Char('/') + devicePath);
        return root + clean;
    }

    // Replaces the fake by the shell, so no second process stays around.
    int runShell(const QString &command) const
    {
        // Only an opening quote starts a device path; "'x'/*" closes a token before a glob.
        static const QRegularExpression opening(QStringLiteral("(^|[\\s(<>;|&=])'/"));
        QString mapped = command;
        mapped.replace(opening, QStringLiteral("\\1'") + root + QLatin1Char('/'));
        const QByteArray text = mapped.toLocal8Bit();
        // The device's own tools, whatever PATH the app gave adb.
        char path[] = "PATH=/usr/bin:/bin";
        char *const env[] = {path, nullptr};
        ::execle("/bin/sh", "sh", "-c", text.constData(), static_cast<char *>(nullptr), env);
        writeErr("adb-folder: cannot run /bin/sh\n");
        return 127;
    }

    int push(const QString &local, const QString &remote) const
    {
        QFile in(local);
        if (!in.open(QIODevice::ReadOnly)) {
            writeErr("adb: error: cannot stat '" + local.toLocal8Bit() + "': No such file or directory\n");
            return 1;
        }
        const QString target = hostPath(remote);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile out(target);
        const QByteArray bytes = in.readAll();
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
            writeErr("adb: error: failed to copy '" + local.toLocal8Bit() + "' to '" + remote.toLocal8Bit()
                     + "': remote Permission denied\n");
            return 1;
        }
        writeOut(local.toLocal8Bit() + ": 1 file pushed, 0 skipped.\n");
        return 0;
    }

    int pull(const QString &remote, const QString &local) const
    {
        QFile in(hostPath(remote));
        if (!QFileInfo(in.fileName()).isFile() || !in.open(QIODevice::ReadOnly)) {
            writeErr("adb: error: failed to stat remote object '" + remote.toLocal8Bit()
                     + "': No such file or directory\n");
            return 1;
        }
        QFile out(local);
        const QByteArray bytes = in.readAll();
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
            writeErr("adb: error: cannot create '" + local.toLocal8Bit() + "'\n");
            return 1;
        }
        writeOut(remote.toLocal8Bit() + ": 1 file pulled, 0 skipped.\n");
        return 0;
    }
};

const quorvix::fake::ModeRegistrar registrar("adb-folder", [](quorvix::fake::Run &run) {
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    AdbFolder device{QDir::cleanPath(args.value(QStringLiteral("root")).toString()),
                     args.value(QStringLiteral("serial")).toString()};
    QStringList argv = run.args;

    if (argv.value(0) == QLatin1String("devices")) {
        const QString model = args.value(QStringLiteral("model")).toString(QStringLiteral("Pixel_7"));
        writeOut(QStringLiteral("List of devices attached\n%1\tdevice product:%2 model:%2 device:%2 transport_id:1\n\n")
                     .arg(device.serial, model)
                     .toUtf8());
        return 0;
    }
    if (argv.value(0) == QLatin1String("start-server") || argv.value(0) == QLatin1String("kill-server"))
        return 0;
    if (argv.value(0) != QLatin1String("-s") || argv.size() < 3) {
        writeErr("adb: usage: unknown command\n");
        return 1;
    }
    if (argv.value(1) != device.serial) {
        writeErr("adb: device '" + argv.value(1).toUtf8() + "' not found\n");
        return 1;
    }
    argv = argv.mid(2);
    const QString command = argv.value(0);

    if (command == QLatin1String("push") && argv.size() == 3)
        return device.push(argv.at(1), argv.at(2));
    if (command == QLatin1String("pull") && argv.size() == 3)
        return device.pull(argv.at(1), argv.at(2));
    if (command == QLatin1String("exec-out"))
        return device.runShell(argv.mid(1).join(QLatin1Char(' ')));
    if (command == QLatin1String("shell") && argv.size() >= 2) {
        const QString text = argv.mid(1).join(QLatin1Char(' '));
        if (text.startsWith(QLatin1String("settings get ")) || text.startsWith(QLatin1String("getprop "))) {
            const QString name = args.value(QStringLiteral("name")).toString();
            if (!name.isEmpty())
                writeOut(name.toUtf8() + '\n');
            return 0;
        }
        if (text.startsWith(QLatin1String("pidof ")))
            return 1;
        if (text.startsWith(QLatin1String("dumpsys ")) || text.startsWith(QLatin1String("am ")))
            return 0;
        return device.runShell(text);
    }
    writeErr("adb: unknown command " + command.toUtf8() + "\n");
    return 1;
});

} // namespace
