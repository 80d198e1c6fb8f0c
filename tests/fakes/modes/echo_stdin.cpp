// Mode "echo-stdin": a console client for the AFC relay. Writes modeArgs.banner,
// then answers every line it reads on standard input with modeArgs.prefix and the
// line, until a line equal to modeArgs.stopLine ("exit" unless given) or the end of
// the input, and exits with modeArgs.exit. modeArgs.holderSeconds > 0: leaves a child
// behind that keeps the standard streams open that long.

#include "fake_program.h"

#include <QByteArray>

#include <csignal>

#include <unistd.h>

namespace {

int finish(const QJsonObject &args)
{
    if (const int seconds = args.value(QStringLiteral("holderSeconds")).toInt(); seconds > 0 && ::fork() == 0) {
        // Like a background helper, it outlives the hang-up of the terminal.
        std::signal(SIGHUP, SIG_IGN);
        ::sleep(unsigned(seconds));
        ::_exit(0);
    }
    return args.value(QStringLiteral("exit")).toInt();
}

int echoStdin(quorvix::fake::Run &run)
{
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    const QByteArray prefix = args.value(QStringLiteral("prefix")).toString().toUtf8();
    const QByteArray stopLine = args.value(QStringLiteral("stopLine")).toString(QStringLiteral("exit")).toUtf8();
    quorvix::fake::writeOut(args.value(QStringLiteral("banner")).toString().toUtf8());

    QByteArray pending;
    char buffer[4096];
    for (;;) {
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            if (line == stopLine)
                return finish(args);
            quorvix::fake::writeOut(prefix + line + '\n');
        }
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, n);
    }
    if (!pending.isEmpty())
        quorvix::fake::writeOut(prefix + pending + '\n');
    return finish(args);
}

const quorvix::fake::ModeRegistrar registrar("echo-stdin", echoStdin);

} // namespace
