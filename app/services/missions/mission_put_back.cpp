/*
 * Repairs a listed mission folder. A sweep puts back or removes partial files; its predicate
 * decides which scratch files belong to ended runs. Leftover upload siblings of runs that are no
 * longer running are then removed. Both name lists are returned together.
 */
#include "services/missions/mission_put_back.h"

#include "core/instance_lock.h"
#include "services/local_files.h"
#include "services/missions/upload_sibling.h"

#include <QCoreApplication>
#include <QDir>

namespace quorvix::mission_put_back {

Repair repairListedFolder(const QString &folder, const QStringList &names)
{
    const QDir dir(folder);
    const qint64 self = QCoreApplication::applicationPid();
    const local_files::SweptFiles swept = local_files::sweepListedPartialFiles(
        folder, names, [&](const local_files::ScratchName &parsed) {
            if (parsed.pid == self)
                return !local_files::writeInProgress(dir.filePath(parsed.original));
            return !InstanceLock::isRunningInstance(parsed.pid);
        });
    Repair repair{swept.putBack, swept.removed};
    QStringList running;
    for (const QString &name : names) {
        if (!name.startsWith(upload_sibling::namePrefix()))
            continue;
        // The running prefixes are looked up once, and only when the first name with the sibling
        // prefix appears, so a folder without such names never asks.
        if (running.isEmpty())
            running = upload_sibling::runningNamePrefixes();
        if (upload_sibling::isLeftover(name, running) && local_files::isOwnFileKind(name)
            && local_files::removeOwnRegularFile(dir.filePath(name)))
            repair.removed << name;
    }
    return repair;
}

} // namespace quorvix::mission_put_back
