/*
 * Implements single-mission reads and writes on a device transport, the pure path and ordering
 * helpers, and the process-wide memory of waypoint roots that worked. Each remember call records a
 * root per device and moves it to the front of a capped shared priority list. The ordered lists
 * then try the device's own root first, then that list, then the defaults for the device's kind,
 * without duplicates. Every coroutine takes a lifetime token first and checks it after each await,
 * before its next step.
 */
#include "services/missions/mission_service.h"
#include "services/missions/mission_service_p.h"

#include "core/clock.h"
#include "services/adb/adb_mission_reader.h"
#include "services/missions/kmz_waypoint_parser.h"

#include <QHash>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <vector>
#include <cmath>
#include <exception>

namespace quorvix {

namespace mission_catalogue {

const QStringList &djiPackages()
{
    // This order sets the order of the default roots built from it, package by package.
    static const QStringList packages{QStringLiteral("dji.go.v5"), QStringLiteral("dji.go.v4"),
                                      QStringLiteral("com.dji.industry.pilot")};
    return packages;
}

RootMemory &rootMemory()
{
    // One memory for the whole process, shared by every service and device, built on first use.
    static RootMemory memory;
    return memory;
}

} // namespace mission_catalogue

using namespace mission_catalogue;

namespace {

// Cap on each priority list: remembering a ninth distinct root drops the one remembered longest
// ago.
constexpr int kMaxRememberedRoots = 8;

// Android's shared storage is case-insensitive: on ADB devices two spellings of a path are
// one folder.
Qt::CaseSensitivity pathCase(const Device &device)
{
    return device.connectionType == ConnectionType::adb ? Qt::CaseInsensitive : Qt::CaseSensitive;
}


void removeRoot(QStringList &roots, const QString &root, Qt::CaseSensitivity cs)
{
    // Removes every entry equal to root under the given case rule, so on ADB "/sdcard/Waypoint"
    // and "/sdcard/waypoint" count as one entry.
    roots.erase(std::remove_if(roots.begin(), roots.end(),
                               [&](const QString &other) { return other.compare(root, cs) == 0; }),
                roots.end());
}

void remember(QHash<QString, QString> &byDevice, QStringList &priority, const Device &device, const QString &root)
{
    // Empty roots are ignored. Otherwise the device's entry is replaced, any equal root is taken
    // out of the priority list and the root goes to the front. The list is then cut to eight. For
    // example, remembering the current third entry moves it to first without growing the list.
    if (root.isEmpty())
        return;
    byDevice.insert(device.id, root);
    removeRoot(priority, root, pathCase(device));
    priority.prepend(root);
    while (priority.size() > kMaxRememberedRoots)
        priority.removeLast();
}

// Both default spellings of a folder stay: on a case-sensitive device they are two folders.
QStringList ordered(const QString &deviceRoot, const QStringList &priority, const QStringList &defaults,
                    bool skipSdcardRoots)
{
    QStringList out;
    auto add = [&](const QString &root) {
        // Only exact, case-sensitive duplicates are skipped, and the first occurrence keeps its
        // place.
        if (root.isEmpty() || out.contains(root))
            return;
        if (skipSdcardRoots && (root.startsWith(QLatin1String("/sdcard/")) || root.startsWith(QLatin1String("sdcard/"))))
            return;
        out << root;
    };
    // Order of trial: this device's remembered root, then roots that worked on any device (latest
    // first), then the defaults for the device's kind.
    add(deviceRoot);
    for (const QString &root : priority)
        add(root);
    for (const QString &root : defaults)
        add(root);
    return out;
}

} // namespace

MissionService::MissionService(DeviceTransport &transport, LogSink logSink, bool windowsPlatform)
    : m_transport(transport), m_logSink(std::move(logSink)), m_windowsPlatform(windowsPlatform)
{
}

void MissionService::log(const QString &line) const
{
    // Without a sink, logging is off.
    if (m_logSink)
        m_logSink(line);
}

// --- remembered roots ------------------------------------------------------------------

void MissionService::rememberPreferredWaypointRoot(const Device &device, const QString &root)
{
    RootMemory &memory = rootMemory();
    remember(memory.preferredByDevice, memory.preferredPriority, device, root);
}

void MissionService::rememberWindowsWaypointRoot(const Device &device, const QString &root)
{
    RootMemory &memory = rootMemory();
    remember(memory.windowsByDevice, memory.windowsPriority, device, root);
}

void MissionService::forgetPreferredWaypointRoot(const Device &device)
{
    // Only the per-device entry goes; the root stays in the shared priority list, so it is still
    // tried, just not first.
    rootMemory().preferredByDevice.remove(device.id);
}

void MissionService::forgetWindowsWaypointRoot(const Device &device)
{
    rootMemory().windowsByDevice.remove(device.id);
}

QStringList MissionService::orderedWaypointRoots(const Device &device)
{
    const RootMemory &memory = rootMemory();
    return ordered(memory.preferredByDevice.value(device.id), memory.preferredPriority,
                   defaultWaypointRootsForDevice(device), false);
}

QStringList MissionService::orderedWindowsWaypointRoots(const Device &device)
{
    const RootMemory &memory = rootMemory();
    // On MTP, remembered /sdcard roots are skipped; these are ADB-style paths that the MTP
    // defaults never use.
    return ordered(memory.windowsByDevice.value(device.id), memory.windowsPriority,
                   defaultWaypointRootsForDevice(device), device.connectionType == ConnectionType::mtp);
}

void MissionService::resetForTests()
{
    // Replaces the whole memory, both maps and both priority lists together.
    rootMemory() = RootMemory{};
}

// --- pure helpers ----------------------------------------------------------------------

QStringList MissionService::defaultWaypointRootsForDevice(const Device &device)
{
    QStringList roots;
    switch (device.connectionType) {
    case ConnectionType::iosAfc:
        roots << kIosWaypointRoot;
        break;
    case ConnectionType::mtp:
        // Each package under both storage names, six roots, internal before SD for each package:
        // "Internal shared storage/Android/data/dji.go.v5/files/waypoint", then
        // "disk/Android/data/dji.go.v5/files/waypoint".
        for (const QString &package : djiPackages())
            for (const char *storage : {"Internal shared storage", "disk"})
                roots << QStringLiteral("%1/Android/data/%2/files/waypoint").arg(QLatin1String(storage), package);
        break;
    case ConnectionType::adb:
        // Both folder spellings for each package, six roots, e.g.
        // "/sdcard/Android/data/dji.go.v5/files/Waypoint" and then ".../waypoint".
        for (const QString &package : djiPackages())
            for (const char *folder : {"Waypoint", "waypoint"})
                roots << QStringLiteral("/sdcard/Android/data/%1/files/%2").arg(package, QLatin1String(folder));
        break;
    }
    return roots;
}

bool MissionService::isMissionUuid(const QString &name)
{
    // Anchored on the whole text: "$" alone would also accept a name ending in a newline.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    return pattern.match(name).hasMatch();
}

std::optional<QString> MissionService::storageLabelForPath(const QString &path)
{
    // Only MTP storage-name prefixes get a label; any other path, such as an /sdcard one, gives
    // none.
    if (path.startsWith(QLatin1String("disk/")))
        return QStringLiteral("SD");
    if (path.startsWith(QLatin1String("Internal shared storage/")) || path.startsWith(QLatin1String("Internal storage/")))
        return QStringLiteral("Internal");
    return std::nullopt;
}

QString MissionService::windowsMtpDedupeKeyForPath(const QString &path)
{
    // Maps ADB-style /sdcard paths onto the internal storage name, so both spellings of one file
    // share a key. For example, "/sdcard/Android/x" becomes "Internal shared storage/Android/x";
    // mid(8) and mid(7) drop exactly the prefix. "Internal storage/" is left as it is.
    const QString internal = QStringLiteral("Internal shared storage/");
    if (path.startsWith(QLatin1String("/sdcard/")))
        return internal + path.mid(8);
    if (path.startsWith(QLatin1String("sdcard/")))
        return internal + path.mid(7);
    return path;
}

QString MissionService::pathKey(const Device &device, const QString &path)
{
    return pathCase(device) == Qt::CaseInsensitive ? path.toCaseFolded() : path;
}

QString MissionService::dirname(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // slash > 0: a path with no slash, or whose only slash leads, comes back unchanged, so "/x"
    // stays "/x" rather than becoming empty.
    return slash > 0 ? path.left(slash) : path;
}

QString MissionService::waypointRootOf(const Mission &mission)
{
    // Two levels up from the mission file: "/r/abc/abc.kmz" gives "/r".
    return dirname(dirname(mission.missionPath));
}

QStringList MissionService::alternatePreviewPaths(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // No alternatives when there is no dot, the dot is first, or it is last. For "a/b.jpg" the
    // base is "a/b." and the result holds every kPreviewExtensions entry except "jpg", each
    // appended to that base.
    if (dot <= 0 || dot == path.size() - 1)
        return {};
    const QString base = path.left(dot + 1);
    const QString extension = path.mid(dot + 1).toLower();
    QStringList out;
    for (const QString &candidate : kPreviewExtensions)
        if (candidate != extension)
            out << base + candidate;
    return out;
}

bool MissionService::compareMissions(const Mission &a, const Mission &b)
{
    const qint64 timeA = msOf(a.modified);
    const qint64 timeB = msOf(b.modified);
    // Larger time sorts first, so newest missions lead; the uuid and then the path only break
    // ties.
    if (timeA != timeB)
        return timeA > timeB;
    if (a.uuid != b.uuid)
        return a.uuid < b.uuid;
    return a.missionPath < b.missionPath;
}

void MissionService::sortMissions(QList<Mission> &missions)
{
    // The order of compareMissions, with each time converted once: a local time costs a
    // time-zone look-up, which a comparison would repeat for thousands of missions.
    struct Keyed {
        // Time precomputed once per mission; at is the mission's index, so the sort moves small
        // keys instead of missions.
        qint64 time = 0;
        qsizetype at = 0;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(missions.size()));
    for (qsizetype i = 0; i < missions.size(); ++i)
        keyed.push_back({msOf(missions.at(i).modified), i});
    // stable_sort keeps input order for missions equal in time, uuid and path, since the
    // comparator has no further tie-break.
    std::stable_sort(keyed.begin(), keyed.end(), [&missions](const Keyed &a, const Keyed &b) {
        if (a.time != b.time)
            return a.time > b.time;
        const Mission &left = missions.at(a.at);
        const Mission &right = missions.at(b.at);
        if (left.uuid != right.uuid)
            return left.uuid < right.uuid;
        return left.missionPath < right.missionPath;
    });
    // Rebuilt by index into a new list and then moved in; missions must not change earlier,
    // because the comparator reads it during the sort.
    QList<Mission> sorted;
    sorted.reserve(missions.size());
    for (const Keyed &key : keyed)
        sorted.append(missions.at(key.at));
    missions = std::move(sorted);
}

bool MissionService::needsModifiedTime(const Mission &mission)
{
    // A time that converts to 0 ms counts as no time at all.
    return msOf(mission.modified) == 0;
}

QDateTime MissionService::epoch()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC).toLocalTime();
}

MissionService::SearchRoute MissionService::searchRouteFor(const Device &device, bool windowsPlatform,
                                                           bool hasWpdScanner, bool hasIosScanner)
{
    switch (device.connectionType) {
    case ConnectionType::iosAfc:
        // A batch scan is used only when its scanner exists; otherwise the device's folders are
        // walked.
        return hasIosScanner ? SearchRoute::iosScan : SearchRoute::folderWalk;
    case ConnectionType::mtp:
        // Off Windows a mounted MTP file system is the MTP route itself, readable as folders.
        if (!windowsPlatform && device.id.startsWith(QLatin1String("mtp-fs:")))
            return SearchRoute::folderWalk;
        return hasWpdScanner ? SearchRoute::windowsMtpScan : SearchRoute::folderWalk;
    case ConnectionType::adb:
        // ADB always walks folders, on every platform.
        break;
    }
    return SearchRoute::folderWalk;
}

// --- one mission -----------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> MissionService::loadPreviewBytes(Device device, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    // No preview flag or no path: absent, with no read at all.
    if (!mission.previewAvailable || !mission.previewPath)
        co_return std::nullopt;
    const QString primary = *mission.previewPath;
    if (device.connectionType != ConnectionType::iosAfc) {
        std::optional<QByteArray> bytes = co_await m_transport.readFileBytes(device, primary);
        life.check();
        // Other kinds read just the named path. An empty file counts as no preview, and a failing
        // read propagates to the caller.
        if (bytes && !bytes->isEmpty())
            co_return bytes;
        co_return std::nullopt;
    }

    // iOS scans always name the ".jpg"; the real file may have another extension, and
    // reading a missing one fails, so every candidate is tried before a failure counts.
    QStringList candidates{primary};
    candidates << alternatePreviewPaths(primary);
    // The first failure is kept and rethrown only if every candidate threw. If ".jpg" is missing
    // but ".png" reads, the png is returned. If ".jpg" throws and ".png" returns empty, the result
    // is absent, not an error.
    std::exception_ptr firstFailure;
    qsizetype failures = 0;
    for (const QString &path : candidates) {
        try {
            std::optional<QByteArray> bytes = co_await m_transport.readFileBytes(device, path);
            life.check();
            if (bytes && !bytes->isEmpty())
                co_return bytes;
        } catch (const AbandonedError &) {
            // Abandonment is never swallowed: it must end the load, not count as a missing file.
            throw;
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
            ++failures;
        }
    }
    // Any read that answered, even empty, prevents the rethrow and makes the result absent.
    if (failures == candidates.size())
        std::rethrow_exception(firstFailure);
    co_return std::nullopt;
}

QCoro::Task<std::optional<Mission>> MissionService::loadMissionByUuid(Device device, QString uuid,
                                                                      QString preferredRoot)
{
    const LifetimeToken life = m_lifetime.token();
    QStringList candidates;
    // The caller's root is tried first, then the ordered roots. Duplicates are compared exactly,
    // so another spelling of the same root may be probed twice.
    if (!preferredRoot.isEmpty())
        candidates << preferredRoot;
    for (const QString &root : orderedWaypointRoots(device))
        if (!root.isEmpty() && !candidates.contains(root))
            candidates << root;
    for (const QString &root : candidates) {
        std::optional<Mission> mission = co_await loadMissionFromWaypointRoot(device, uuid, root);
        life.check();
        if (mission) {
            // The root that worked becomes this device's preferred root and moves to the front of
            // the shared list.
            rememberPreferredWaypointRoot(device, root);
            co_return mission;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Mission>> MissionService::loadMissionFromWaypointRoot(Device device, QString uuid,
                                                                                QString root)
{
    const LifetimeToken life = m_lifetime.token();
    // true asks missionInRoot to include the waypoint count.
    std::optional<Mission> mission = co_await missionInRoot(device, uuid, root, true);
    life.check();
    co_return mission;
}

QCoro::Task<std::optional<QByteArray>> MissionService::loadMissionKmzBytes(Device device, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    std::optional<QByteArray> bytes = co_await m_transport.readFileBytes(device, mission.missionPath);
    life.check();
    co_return bytes;
}

QCoro::Task<> MissionService::downloadMissionKmz(Device device, QString localPath, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    co_await m_transport.pullFile(device, localPath, mission.missionPath);
    life.check();
}

QCoro::Task<> MissionService::uploadMissionKmz(Device device, QString localPath, Mission target, bool touch)
{
    const LifetimeToken life = m_lifetime.token();
    const QString folder = dirname(target.missionPath);
    // On ADB the file always gets the mission's own name in its folder.
    const QString destination = device.connectionType == ConnectionType::adb
                                    ? folder + QLatin1Char('/') + target.uuid + QStringLiteral(".kmz")
                                    : target.missionPath;
    co_await m_transport.pushFile(device, localPath, destination);
    life.check();
    // touch stamps the file and then its folder with the current time, each step starting only
    // after the previous one finished.
    if (touch) {
        co_await m_transport.setFileModifiedNow(device, destination);
        life.check();
        co_await m_transport.setFileModifiedNow(device, folder);
        life.check();
    }
}

QCoro::Task<> MissionService::uploadMissionPreview(Device device, QString localPreviewPath, Mission target, bool touch)
{
    const LifetimeToken life = m_lifetime.token();
    if (!target.previewAvailable || !target.previewPath)
        co_return;
    if (device.connectionType == ConnectionType::adb) {
        // The preview is always stored as "<uuid>.jpg"; siblings of another extension go,
        // so only the new image remains.
        const QString folder = QStringLiteral("%1/map_preview/%2").arg(waypointRootOf(target), target.uuid);
        // For uuid "abc" under root "/r": folder "/r/map_preview/abc", destination
        // "/r/map_preview/abc/abc.jpg".
        const QString stem = folder + QLatin1Char('/') + target.uuid;
        const QString destination = stem + QStringLiteral(".jpg");
        const QString jpegSibling = stem + QStringLiteral(".jpeg");
        const QString pngSibling = stem + QStringLiteral(".png");
        // The folder is created before the push that writes into it.
        co_await m_transport.createDirectory(device, folder);
        life.check();
        co_await m_transport.pushFile(device, localPreviewPath, destination);
        life.check();
        // Siblings are deleted only after the push succeeded, so a failed push leaves the old
        // preview in place.
        co_await m_transport.deleteFile(device, jpegSibling);
        life.check();
        co_await m_transport.deleteFile(device, pngSibling);
        life.check();
        if (touch) {
            co_await m_transport.setFileModifiedNow(device, destination);
            life.check();
            co_await m_transport.setFileModifiedNow(device, folder);
            life.check();
        }
        co_return;
    }
    // MTP and iOS overwrite the recorded preview path as it is, whatever its extension.
    const QString destination = *target.previewPath;
    const QString folder = dirname(destination);
    // The AFC client cannot open a file in a folder that is not there (a mission whose
    // preview folder is missing), so the folder is made first, as on ADB.
    if (device.connectionType == ConnectionType::iosAfc) {
        co_await m_transport.createDirectory(device, folder);
        life.check();
    }
    co_await m_transport.pushFile(device, localPreviewPath, destination);
    life.check();
    if (touch) {
        co_await m_transport.setFileModifiedNow(device, destination);
        life.check();
        co_await m_transport.setFileModifiedNow(device, folder);
        life.check();
    }
}

QCoro::Task<> MissionService::invalidateWaypointPreviewTempCache(Device device, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    // Only ADB has this temp preview; for other kinds nothing is done.
    if (device.connectionType != ConnectionType::adb)
        co_return;
    // For a mission under "/r" this is "/r/map_preview/temp/temp.jpg".
    const QString tempPreview = waypointRootOf(mission) + QStringLiteral("/map_preview/temp/temp.jpg");
    co_await m_transport.deleteFile(device, tempPreview);
    life.check();
}

QCoro::Task<> MissionService::touchWaypointRootsForMission(Device device, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    const QString root = waypointRootOf(mission);
    const QString previews = root + QStringLiteral("/map_preview");
    // Stamps the root, then its map_preview folder, then the mission's own preview folder if it
    // has one, in that order.
    co_await m_transport.setFileModifiedNow(device, root);
    life.check();
    co_await m_transport.setFileModifiedNow(device, previews);
    life.check();
    if (mission.previewAvailable && mission.previewPath) {
        const QString previewFolder = dirname(*mission.previewPath);
        co_await m_transport.setFileModifiedNow(device, previewFolder);
        life.check();
    }
}

} // namespace quorvix
