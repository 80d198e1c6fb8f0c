// Mode "echo-stdin": a console client for the AFC relay. Writes modeArgs.banner,
// then answers every line it reads on standard input with modeArgs.prefix and the
// line, until a line equal to modeArgs.stopLine ("exit" unless given) or the end of
// the input, and exits with modeArgs.exit.

#include "fake_program.h"

#include <QByteArray>

#include <unistd.h>

namespace {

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
                return args.value(QStringLiteral("exit")).toInt();
            quorvix::fake::writeOut(prefix + line + '\n');
        }
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, n);
    }
    if (!pending.isEmpty())
        quorvix::fake::writeOut(prefix + pending + '\n');
    return args.value(QStringLiteral("exit")).toInt();
}

const quorvix::fake::ModeRegistrar registrar("echo-stdin", echoStdin);

} // namespace
