// Mode "exec": the run is handed to a real program with the same arguments, after the fake
// recorded it and applied its rule's timing, so a test sees the exact command lines of a
// real tool it runs.
// modeArgs: "program" (path), "env" (variables set for it).

#include "fake_program.h"

#include <QFile>
#include <QJsonObject>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

int run(quorvix::fake::Run &run)
{
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    const QByteArray program = QFile::encodeName(args.value(QStringLiteral("program")).toString());
    const QJsonObject env = args.value(QStringLiteral("env")).toObject();
    for (auto it = env.begin(); it != env.end(); ++it)
        ::setenv(it.key().toLocal8Bit().constData(), it.value().toString().toLocal8Bit().constData(), 1);
    std::vector<QByteArray> storage{program};
    for (const QString &arg : run.args)
        storage.push_back(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.constData(), argv.data());
    quorvix::fake::writeErr("fake: cannot run " + program + ": " + std::strerror(errno) + "\n");
    return 127;
}

const quorvix::fake::ModeRegistrar registrar("exec", run);

} // namespace
