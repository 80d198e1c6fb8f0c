// Mode "wpd-script": stands for PowerShell running the embedded WPD script. The action comes
// from QUORVIX_WPD_ACTION as the real script takes it, and the answer from modeArgs:
//
//   "modeArgs": {
//     "stampFile": "path",        appends "start <pid> <ms>" and "end <pid> <ms>" (also on SIGTERM)
//     "<action>" | "*": {         the answer for that action ("*": any other)
//       "stdout": "...", "stderr": "...", "exit": 0, "sleepMs": 0, "hang": false,
//       "writeLocalBase64": "..."  writes these bytes to the payload's "localPath" first
//     }
//   }

#include "fake_program.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

int g_stampFd = -1;

long long realtimeMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void stamp(const char *what)
{
    if (g_stampFd < 0)
        return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%s %d %lld\n", what, int(getpid()), realtimeMs());
    if (n > 0)
        (void)!::write(g_stampFd, line, size_t(n));
}

void onTerm(int)
{
    stamp("end");
    _exit(143);
}

int runWpdScript(quorvix::fake::Run &run)
{
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    const QString stampFile = args.value(QStringLiteral("stampFile")).toString();
    if (!stampFile.isEmpty()) {
        g_stampFd = ::open(QFile::encodeName(stampFile).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::signal(SIGTERM, onTerm);
    }
    stamp("start");

    const QString action = qEnvironmentVariable("QUORVIX_WPD_ACTION");
    QJsonObject answer = args.value(action).toObject();
    if (!args.contains(action))
        answer = args.value(QStringLiteral("*")).toObject();

    if (answer.contains(QStringLiteral("writeLocalBase64"))) {
        const QJsonObject payload = QJsonDocument::fromJson(
            QByteArray::fromBase64(qgetenv("QUORVIX_WPD_PAYLOAD_B64"))).object();
        QFile file(payload.value(QStringLiteral("localPath")).toString());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::fromBase64(answer.value(QStringLiteral("writeLocalBase64")).toString().toLatin1()));
    }
    if (const int ms = answer.value(QStringLiteral("sleepMs")).toInt(); ms > 0)
        ::usleep(useconds_t(ms) * 1000);
    quorvix::fake::writeOut(answer.value(QStringLiteral("stdout")).toString().toUtf8());
    quorvix::fake::writeErr(answer.value(QStringLiteral("stderr")).toString().toUtf8());
    if (answer.value(QStringLiteral("hang")).toBool()) {
        for (;;)
            ::pause();
    }
    stamp("end");
    return answer.value(QStringLiteral("exit")).toInt(0);
}

const quorvix::fake::ModeRegistrar registrar("wpd-script", runWpdScript);

} // namespace
