#include "core/platform.h"

#include <QCoreApplication>
#include <QDir>

namespace quorvix {

QString PlatformContext::join(const QStringList &parts) const
{
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    QString out;
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        if (out.isEmpty()) {
            out = part;
            continue;
        }
        if (!out.endsWith(sep))
            out += sep;
        out += part.startsWith(sep) ? part.mid(1) : part;
    }
    return out;
}

QString PlatformContext::executableName(const QString &base) const
{
    return windows ? base + QStringLiteral(".exe") : base;
}

QString PlatformContext::locatorCommand() const
{
    return windows ? QStringLiteral("where") : QStringLiteral("which");
}

PlatformContext currentPlatform()
{
    PlatformContext ctx;
#ifdef Q_OS_WIN
    ctx.windows = true;
#endif
    ctx.executableDir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    ctx.currentDir = QDir::toNativeSeparators(QDir::currentPath());
    ctx.environment = QProcessEnvironment::systemEnvironment();
    return ctx;
}

} // namespace quorvix
