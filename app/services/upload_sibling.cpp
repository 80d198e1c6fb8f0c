/*
 * Names the hidden siblings that uploads write into, and tells this run's siblings from those
 * other runs left, by the process id in the name and a per-process counter.
 */
#include "services/upload_sibling.h"

#include <QCoreApplication>

#include <atomic>

namespace quorvix::upload_sibling {

namespace {
std::atomic<quint64> g_sequence{0};
} // namespace

QString namePrefix()
{
    return QStringLiteral(".quorvix-upload-");
}

QString ownNamePrefix()
{
    return namePrefix() + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-');
}

QString pathFor(const QString &remotePath)
{
    const qsizetype slash = remotePath.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : remotePath.left(slash + 1);
    const QString name = remotePath.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot, or a dot only at index 0, gives no extension: ".hidden" has none, "x.tar.gz" gives
    // ".gz".
    const QString extension = dot <= 0 ? QString() : name.mid(dot);
    return folder + ownNamePrefix() + QString::number(++g_sequence) + extension;
}

bool isLeftover(const QString &fileName)
{
    return fileName.startsWith(namePrefix()) && !fileName.startsWith(ownNamePrefix());
}

} // namespace quorvix::upload_sibling
