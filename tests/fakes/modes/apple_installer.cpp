// Mode "apple-installer": Apple's installer unpacking itself. Run as
// "<installer> <switch> <folder> ...", it creates the files listed in modeArgs "files"
// (paths relative to the folder) and exits with modeArgs "exit" (0 by default).

#include "fake_program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace {

int run(quorvix::fake::Run &run)
{
    const QJsonObject modeArgs = run.rule.value(QStringLiteral("modeArgs")).toObject();
    if (run.args.size() < 2) {
        quorvix::fake::writeErr("installer: missing folder\n");
        return 2;
    }
    const QDir folder(run.args.at(1));
    for (const auto &value : modeArgs.value(QStringLiteral("files")).toArray()) {
        const QString path = folder.filePath(value.toString());
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("msi");
    }
    return modeArgs.value(QStringLiteral("exit")).toInt(0);
}

const quorvix::fake::ModeRegistrar registrar("apple-installer", run);

} // namespace
