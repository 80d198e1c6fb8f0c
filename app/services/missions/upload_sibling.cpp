/*
 * Names, tracks and classifies the hidden upload siblings that uploads write before renaming.
 * Every name is namePrefix plus a process id, a '-' and a per-process counter. isLeftover compares
 * a folder entry with the prefixes of running instances. isEndedOwnUpload checks this process's
 * in-flight set, which InFlight objects fill and empty under one mutex.
 */
#include "services/missions/upload_sibling.h"

#include "core/instance_lock.h"

#include <QCoreApplication>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <atomic>

namespace quorvix::upload_sibling {

namespace {
// Atomic, so concurrent pathFor calls in one process never get the same number; pre-increment
// makes the first sibling number 1.
std::atomic<quint64> g_sequence{0};

QMutex g_inFlightMutex;
QSet<QString> g_inFlight; // file names of this process's uploads under way

QString fileNameOf(const QString &path)
{
    // With no '/', lastIndexOf returns -1, so the whole path is the name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isInFlight(const QString &fileName)
{
    const QMutexLocker lock(&g_inFlightMutex);
    return g_inFlight.contains(fileName);
}

QString prefixOf(qint64 pid)
{
    // The trailing '-' keeps the prefix of pid 12 from matching the siblings of pid 123.
    return namePrefix() + QString::number(pid) + QLatin1Char('-');
}
} // namespace

QString namePrefix()
{
    return QStringLiteral(".quorvix-upload-");
}

QString ownNamePrefix()
{
    return prefixOf(QCoreApplication::applicationPid());
}

QStringList runningNamePrefixes()
{
    return runningNamePrefixes(InstanceLock::otherRunningInstances());
}

// Returning the bare namePrefix makes isLeftover false for every sibling, since each name starts
// with it.
QStringList runningNamePrefixes(const std::optional<QList<qint64>> &otherInstances)
{
    // Where no instance can be told from another, any other process's sibling may be under way.
    if (!otherInstances)
        return {ownNamePrefix(), namePrefix()};
    QStringList prefixes{ownNamePrefix()};
    for (const qint64 pid : *otherInstances)
        prefixes << prefixOf(pid);
    return prefixes;
}

QString pathFor(const QString &remotePath)
{
    const qsizetype slash = remotePath.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : remotePath.left(slash + 1);
    const QString name = remotePath.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name with no dot, or only a leading one, gives a sibling with no extension; "a/b/plan.kmz"
    // becomes "a/b/.quorvix-upload-<pid>-<n>.kmz".
    const QString extension = dot <= 0 ? QString() : name.mid(dot);
    return folder + ownNamePrefix() + QString::number(++g_sequence) + extension;
}

bool isLeftover(const QString &fileName, const QStringList &runningPrefixes)
{
    // A leftover must carry the shared prefix and match none of the running prefixes.
    return fileName.startsWith(namePrefix())
        && std::none_of(runningPrefixes.cbegin(), runningPrefixes.cend(),
                        [&](const QString &prefix) { return fileName.startsWith(prefix); });
}

bool isEndedOwnUpload(const QString &fileName)
{
    // Own siblings count as ended only when no live InFlight holds their name.
    return fileName.startsWith(ownNamePrefix()) && !isInFlight(fileName);
}

// Only the file name is recorded, without its folder.
InFlight::InFlight(const QString &siblingPath) : m_name(fileNameOf(siblingPath))
{
    const QMutexLocker lock(&g_inFlightMutex);
    g_inFlight.insert(m_name);
}

// After this, isEndedOwnUpload reports the name as ended.
InFlight::~InFlight()
{
    const QMutexLocker lock(&g_inFlightMutex);
    g_inFlight.remove(m_name);
}

} // namespace quorvix::upload_sibling
