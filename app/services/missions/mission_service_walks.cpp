/*
 * Finds a device's missions by one of several routes and turns them into one sorted list: JSON
 * scan rows become missions (iOS and Windows MTP), a folder lister lists every root at once, a
 * mount walker walks mounted storages, or a generic walk probes each waypoint root through the
 * transport. Each route keeps one mission per path or alias key, the newer of two, and sorts with
 * sortMissions. Roots that yield missions are remembered in the process-wide rootMemory; when
 * nothing is found and a preferred root was remembered, it is forgotten and the device's defaults
 * are tried again. Each coroutine takes a lifetime token and checks it after every await, and
 * parsing, merging, sorting and waypoint counting run on QtConcurrent workers.
 */
#include "services/missions/mission_service.h"
#include "services/missions/mission_service_p.h"

#include "core/clock.h"
#include "services/adb/adb_mission_reader.h"
#include "services/missions/kmz_waypoint_parser.h"

#include <QHash>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <exception>

namespace quorvix {

using namespace mission_catalogue;

namespace {

// A scan row value as text: absent for a missing or null value; whole numbers without a
// fraction, since JSON numbers arrive as doubles.
std::optional<QString> scanText(const QJsonValue &value)
{
    // Only strings, numbers and booleans produce text; the result is optional so callers can tell
    // an absent value from an empty string.
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // The 9.0e15 bound stays under 2^53, where every integer is exact in a double and the cast
        // to qint64 cannot overflow. For example, 42.0 gives "42", while 42.5 or 1e20 fall through
        // to QString::number(double).
        if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9.0e15)
            return QString::number(qint64(number));
        return QString::number(number);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, undefined, array and object values all come back as nullopt.
    default:
        return std::nullopt;
    }
}

QString scanTextOrEmpty(const QJsonValue &value)
{
    // An absent value collapses to an empty string, so callers test isEmpty rather than presence.
    return scanText(value).value_or(QString());
}

// Seconds beyond this (about 300,000 years) are no time a device reports; they would
// overflow the conversion to milliseconds.
constexpr double kMaxUnixSeconds = 1.0e13;

std::optional<QDateTime> rowTime(const MissionScanRow &row)
{
    // Only a JSON number counts: a time sent as a string gives no time, and the caller then
    // substitutes epoch().
    const QJsonValue value = row.value(QLatin1String(scan_row::unixSeconds));
    if (!value.isDouble())
        return std::nullopt;
    // Fractions are dropped before the range test; for example, 1700000000.9 becomes 1700000000
    // seconds.
    const double seconds = std::trunc(value.toDouble());
    if (!std::isfinite(seconds) || std::abs(seconds) > kMaxUnixSeconds)
        return std::nullopt;
    // The seconds are read as UTC and then converted to local time for display and comparison.
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC).toLocalTime();
}

QString joinedOrNone(const QStringList &parts, const QString &separator)
{
    // An empty list prints as "(none)" so a diagnostic line never ends in nothing.
    return parts.isEmpty() ? QStringLiteral("(none)") : parts.join(separator);
}

// Counts per key in order of first appearance.
class OrderedCounter {
public:
    // A key enters m_order only on its first add. For example, adding a, b, a gives entries "a=2"
    // and "b=1".
    void add(const QString &key)
    {
        if (!m_counts.contains(key))
            m_order << key;
        ++m_counts[key];
    }
    QStringList entries() const
    {
        QStringList out;
        for (const QString &key : m_order)
            out << key + QLatin1Char('=') + QString::number(m_counts.value(key));
        return out;
    }
    qsizetype size() const { return m_order.size(); }

private:
    QStringList m_order;
    QHash<QString, int> m_counts;
};

// Compares by size and membership only, so a reordered default list still counts as the same set.
bool sameRootSet(const QStringList &roots, const QStringList &defaults)
{
    if (roots.size() != defaults.size())
        return false;
    return std::all_of(roots.begin(), roots.end(), [&](const QString &root) { return defaults.contains(root); });
}

// Keeps one mission per key; a later one replaces the kept one only when strictly newer.
void keepNewer(QMap<QString, Mission> &byKey, QStringList &order, const QString &key, const Mission &mission)
{
    // The test is strict, so on equal times the first mission seen stays. msOf maps an invalid
    // time to 0, so any valid time replaces it. A replaced key keeps its first-seen place in
    // order.
    auto it = byKey.find(key);
    if (it == byKey.end()) {
        byKey.insert(key, mission);
        order << key;
    } else if (msOf(mission.modified) > msOf(it->modified)) {
        *it = mission;
    }
}

// order holds each key once, so the result has one mission per key in first-appearance order; the
// QMap's own sorted key order is not used.
QList<Mission> valuesInOrder(const QMap<QString, Mission> &byKey, const QStringList &order)
{
    QList<Mission> out;
    out.reserve(order.size());
    for (const QString &key : order)
        out << byKey.value(key);
    return out;
}

// One mission per path over the missions of each root in turn (of two, the newer), sorted,
// and the places of the roots that gave any. Run on a worker: a phone may hold thousands.
struct Merged {
    QList<Mission> missions;
    QList<qsizetype> yielded;
};

// Roots earlier in perRoot are offered first, so they win ties. yielded records every root whose
// list was non-empty, even when all its missions lost to duplicates. For example, perRoot [[],
// [m1], [m1']] yields [1, 2].
Merged mergeByPath(const Device &device, const QList<QList<Mission>> &perRoot)
{
    QMap<QString, Mission> byKey;
    QStringList order;
    Merged out;
    for (qsizetype i = 0; i < perRoot.size(); ++i) {
        for (const Mission &mission : perRoot.at(i))
            keepNewer(byKey, order, MissionService::pathKey(device, mission.missionPath), mission);
        if (!perRoot.at(i).isEmpty())
            out.yielded << i;
    }
    out.missions = valuesInOrder(byKey, order);
    MissionService::sortMissions(out.missions);
    return out;
}

// The listed missions of the given roots, merged, with the yielding roots as indexes of
// perRoot. The first pass leaves out what the device could not read; the second, over the
// default roots, takes every listed mission without its count.
enum class ListedPass { listed, defaultsAgain };

// rootIndexes chooses which perRoot lists are merged and in what order; perRoot.value gives an
// empty list for an index it does not hold.
Merged mergeListed(const Device &device, const QList<QList<AdbMissionReader::ListedMission>> &perRoot,
                   const QList<qsizetype> &rootIndexes, ListedPass pass)
{
    QList<QList<Mission>> taken;
    for (qsizetype i : rootIndexes) {
        QList<Mission> &missions = taken.emplace_back();
        for (const AdbMissionReader::ListedMission &listed : perRoot.value(i)) {
            // Only the first pass drops unreadable entries. The second pass keeps them, so a
            // default root made up only of unreadable missions can still yield.
            if (pass == ListedPass::listed && listed.unreadable)
                continue;
            missions << listed.mission;
            // Counts from the listing are dropped in the second pass, so those missions are left
            // to be counted later.
            if (pass == ListedPass::defaultsAgain)
                missions.last().waypointCount.reset();
        }
    }
    Merged out = mergeByPath(device, taken);
    // mergeByPath numbers places within taken, so they are mapped back to perRoot indexes. For
    // example, rootIndexes [2, 5] with yielded [1] becomes [5].
    for (qsizetype &place : out.yielded)
        place = rootIndexes.at(place);
    return out;
}

// The missions of a mount's walked roots, merged, and the lines to log for the folders
// that failed or were put back.
struct MountMerge {
    Merged merged;
    QStringList logLines;
};

// walks and roots are paired by index, and the loop stops at the shorter list.
MountMerge mergeMountWalks(const Device &device, const QStringList &roots,
                           const QList<MountMissionWalker::RootWalk> &walks)
{
    QList<QList<Mission>> found;
    MountMerge out;
    for (qsizetype i = 0; i < walks.size() && i < roots.size(); ++i) {
        const QString &root = roots.at(i);
        QList<Mission> &missions = found.emplace_back();
        for (const MountMissionWalker::Folder &folder : walks.at(i).folders) {
            // The mission file is always root/uuid/uuid.kmz; for example, root "R" with uuid "U"
            // gives "R/U/U.kmz".
            const QString kmz = QStringLiteral("%1/%2/%2.kmz").arg(root, folder.uuid);
            // A failed folder is logged and dropped; a folder that was put back is logged but
            // still listed.
            if (folder.failure) {
                out.logLines << MissionService::skippedMissionLine(kmz, *folder.failure);
                continue;
            }
            if (folder.putBack)
                out.logLines << QStringLiteral("Device mission put back: %1").arg(kmz);
            // No waypoint count is taken here: each count would need reading the whole kmz over
            // the mount.
            missions << Mission{
                .uuid = folder.uuid,
                .missionPath = kmz,
                .previewPath = folder.previewPath,
                .modified = folder.modified,
                .previewAvailable = folder.previewPath.has_value(),
                .waypointCount = std::nullopt,
                .storageLabel = MissionService::storageLabelForPath(kmz),
            };
        }
    }
    out.merged = mergeByPath(device, found);
    return out;
}

} // namespace

// --- the Windows scan's rows -----------------------------------------------------------

QList<Mission> MissionService::missionsFromWindowsScan(const MissionScanRows &rows)
{
    // Rows are parsed without touching the device, which is why callers can run this on a worker.
    QMap<QString, Mission> byKey;
    QStringList order;
    for (const MissionScanRow &row : rows) {
        const QString uuid = scanTextOrEmpty(row.value(QLatin1String(scan_row::uuid)));
        const QString missionPath = scanTextOrEmpty(row.value(QLatin1String(scan_row::missionPath)));
        // Rows without a uuid-shaped mission id or a mission path are dropped without a trace.
        if (!isMissionUuid(uuid) || missionPath.isEmpty())
            continue;
        std::optional<QString> previewPath = scanText(row.value(QLatin1String(scan_row::previewPath)));
        // An empty preview string is treated as no preview.
        if (previewPath && previewPath->isEmpty())
            previewPath.reset();
        const QJsonValue available = row.value(QLatin1String(scan_row::previewAvailable));
        std::optional<QString> storageLabel = scanText(row.value(QLatin1String(scan_row::storageLabel)));
        // The row's own storage label wins; only a missing one is derived from the path.
        if (!storageLabel)
            storageLabel = storageLabelForPath(missionPath);
        // previewAvailable needs both the row's flag set to true and a preview path, and a row
        // without a usable time gets epoch().
        Mission mission{
            .uuid = uuid,
            .missionPath = missionPath,
            .previewPath = previewPath,
            .modified = rowTime(row).value_or(epoch()),
            .previewAvailable = available.isBool() && available.toBool() && previewPath.has_value(),
            .waypointCount = std::nullopt,
            .storageLabel = storageLabel,
        };
        // Keyed by the alias key rather than the raw path, so two spellings of one mission
        // collapse to the newer one.
        keepNewer(byKey, order, windowsMtpDedupeKeyForPath(missionPath), mission);
    }
    QList<Mission> missions = valuesInOrder(byKey, order);
    sortMissions(missions);
    return missions;
}

// Counts every row whose time is a JSON number, including times that rowTime rejects as out of
// range.
int MissionService::countWindowsScanModifiedTimes(const MissionScanRows &rows)
{
    return int(std::count_if(rows.begin(), rows.end(), [](const MissionScanRow &row) {
        return row.value(QLatin1String(scan_row::unixSeconds)).isDouble();
    }));
}

// Builds five log lines: the requested roots, per-root row counts, storages seen, raw versus
// deduplicated counts with alias groups, and time samples.
QStringList MissionService::windowsScanDiagnostics(const QList<Mission> &missions, const QStringList &requestedRoots,
                                                   const MissionScanRows &rows)
{
    OrderedCounter rawRoots;
    OrderedCounter storageRoots;
    QStringList aliasOrder;
    QHash<QString, QStringList> aliasPaths;
    for (const MissionScanRow &row : rows) {
        const QString root = scanTextOrEmpty(row.value(QLatin1String(scan_row::waypointRoot)));
        // Rows without a waypoint root are counted together under "(missing root)".
        rawRoots.add(root.isEmpty() ? QStringLiteral("(missing root)") : root);

        const QString storageRoot = scanTextOrEmpty(row.value(QLatin1String(scan_row::storageRoot)));
        if (!storageRoot.isEmpty()) {
            // A missing storage index or label shows as "?", giving entries such as
            // "0:/Internal:?=12".
            const QString index = scanText(row.value(QLatin1String(scan_row::storageIndex))).value_or(QStringLiteral("?"));
            const QString label = scanText(row.value(QLatin1String(scan_row::storageLabel))).value_or(QStringLiteral("?"));
            storageRoots.add(QStringLiteral("%1:%2:%3").arg(index, storageRoot, label));
        }

        const QString path = scanTextOrEmpty(row.value(QLatin1String(scan_row::missionPath)));
        if (path.isEmpty())
            continue;
        const QString key = windowsMtpDedupeKeyForPath(path);
        // operator[] inserts an empty list for a new key, so an empty list marks the key's first
        // appearance.
        QStringList &paths = aliasPaths[key];
        if (paths.isEmpty())
            aliasOrder << key;
        if (!paths.contains(path))
            paths << path;
    }

    QStringList groups;
    for (const QString &key : aliasOrder) {
        const QStringList &paths = aliasPaths[key];
        // Only keys reached by two or more distinct paths are aliases, and at most four groups are
        // shown.
        if (paths.size() >= 2 && groups.size() < 4)
            groups << paths.join(QStringLiteral(" <=> "));
    }

    const QDateTime now = Clock::instance().now();
    QStringList samples;
    // At most eight missions are sampled, taken from the front of the already sorted list.
    for (qsizetype i = 0; i < missions.size() && i < 8; ++i) {
        const Mission &mission = missions.at(i);
        // secsTo is positive for past times: a mission changed 90 s ago prints "uuid:90s:..."
        // followed by its local ISO time.
        samples << QStringLiteral("%1:%2s:%3")
                       .arg(mission.uuid, QString::number(mission.modified.secsTo(now)),
                            mission.modified.toLocalTime().toString(Qt::ISODateWithMs));
    }

    return {
        QStringLiteral("[Windows MTP] roots requested (%1): %2")
            .arg(QString::number(requestedRoots.size()), requestedRoots.join(QStringLiteral(" | "))),
        QStringLiteral("[Windows MTP] raw scan roots (%1): %2")
            .arg(QString::number(rawRoots.size()), joinedOrNone(rawRoots.entries(), QStringLiteral(" | "))),
        QStringLiteral("[Windows MTP] storage roots with missions (%1): %2")
            .arg(QString::number(storageRoots.size()), joinedOrNone(storageRoots.entries(), QStringLiteral(" | "))),
        QStringLiteral("[Windows MTP] raw=%1 afterAliasDedupe=%2 duplicateAliases=%3")
            .arg(QString::number(rows.size()), QString::number(missions.size()),
                 joinedOrNone(groups, QStringLiteral(" || "))),
        QStringLiteral("[Windows MTP] mtime samples deltaFromNow: %1").arg(joinedOrNone(samples, QStringLiteral(" | "))),
    };
}

void MissionService::logWindowsScanDiagnostics(const QList<Mission> &missions, const QStringList &requestedRoots,
                                               const MissionScanRows &rows)
{
    // Logs the lines one at a time, in the order windowsScanDiagnostics returns them.
    for (const QString &line : windowsScanDiagnostics(missions, requestedRoots, rows))
        log(line);
}

// --- finding missions ------------------------------------------------------------------

QCoro::Task<QList<Mission>> MissionService::loadMissionsForDevice(Device device, ProgressSink progress)
{
    const LifetimeToken life = m_lifetime.token();
    // The transport's runtime type decides which scanners exist; a failed cast leaves that route
    // out of searchRouteFor's choice.
    auto *wpdScanner = dynamic_cast<WpdMissionScanner *>(&m_transport);
    auto *iosScanner = dynamic_cast<IosMissionScanner *>(&m_transport);
    const SearchRoute route = searchRouteFor(device, m_windowsPlatform, wpdScanner != nullptr, iosScanner != nullptr);

    if (route == SearchRoute::iosScan) {
        // A failed scan is not reported: the folder walk below is the answer then.
        try {
            QList<Mission> scanned = co_await loadIosMissions(device, iosScanner);
            life.check();
            co_return scanned;
        } catch (const AbandonedError &) {
            throw;
        } catch (...) {
        }
    } else if (route == SearchRoute::windowsMtpScan) {
        bool scanFailed = false;
        try {
            QList<Mission> scanned = co_await loadWindowsMtpMissions(device, wpdScanner);
            life.check();
            co_return scanned;
        } catch (const AbandonedError &) {
            throw;
        } catch (...) {
            // The fallback is awaited after the try block through this flag because C++ forbids
            // co_await inside a catch handler.
            scanFailed = true;
        }
        // A Windows scan that succeeds is returned even when empty; only a thrown error leads to
        // the fallback, and this route never reaches the folder walk.
        if (scanFailed) {
            QList<Mission> fallback = co_await windowsMtpFallback(device);
            life.check();
            co_return fallback;
        }
    }
    // Reached by every other route and by an iOS scan that failed.
    QList<Mission> walked = co_await walkWaypointRoots(device, std::move(progress));
    life.check();
    co_return walked;
}

QCoro::Task<std::optional<int>> MissionService::loadWaypointCountForMission(Device device, Mission mission)
{
    const LifetimeToken life = m_lifetime.token();
    // Counts through the mission's kmz path only; no other mission field is used.
    std::optional<int> count = co_await loadWaypointCount(device, mission.missionPath);
    life.check();
    co_return count;
}

QCoro::Task<std::optional<int>> MissionService::loadWaypointCount(Device device, QString kmzPath)
{
    const LifetimeToken life = m_lifetime.token();
    const std::optional<QByteArray> bytes = co_await m_transport.readFileBytes(device, kmzPath);
    life.check();
    // A file that could not be read, or that is empty, gives no count without running the parser.
    if (!bytes || bytes->isEmpty())
        co_return std::nullopt;
    // Off the event loop: a count grows with the mission (a survey of tens of thousands of
    // waypoints takes a second).
    QFuture<std::optional<int>> counting = QtConcurrent::run([kmz = *bytes] { return KmzWaypointParser::countWaypoints(kmz); });
    const std::optional<int> count = co_await counting;
    life.check();
    co_return count;
}

QCoro::Task<QList<Mission>> MissionService::loadIosMissions(Device device, IosMissionScanner *scanner)
{
    const LifetimeToken life = m_lifetime.token();
    // Errors from the scan propagate to loadMissionsForDevice, which then walks the folders.
    const MissionScanRows rows = co_await scanner->scanDjiFlyMissions(device);
    life.check();
    // A scan may list thousands: its missions are found on a worker.
    QFuture<QList<Mission>> finding = QtConcurrent::run(&MissionService::missionsFromWindowsScan, rows);
    QList<Mission> missions = co_await finding;
    life.check();
    QList<Mission> enriched = co_await enrichMissingModifiedTimes(device, missions);
    life.check();
    // The iOS root is remembered only when the scan produced at least one mission.
    if (!enriched.isEmpty())
        rememberPreferredWaypointRoot(device, kIosWaypointRoot);
    co_return enriched;
}

QCoro::Task<MissionService::WindowsScan> MissionService::timedWindowsScan(Device device, WpdMissionScanner *scanner,
                                                                        QStringList roots, QString what)
{
    const LifetimeToken life = m_lifetime.token();
    Clock &clock = Clock::instance();
    const qint64 started = clock.monotonicMs();
    MissionScanRows rows = co_await scanner->scanWindowsDjiMissions(device, roots);
    life.check();
    // elapsed covers only the device scan; parsing on the worker and logging are not included.
    const qint64 elapsed = clock.monotonicMs() - started;
    QFuture<QList<Mission>> finding = QtConcurrent::run(&MissionService::missionsFromWindowsScan, rows);
    QList<Mission> missions = co_await finding;
    life.check();
    WindowsScan scan{rows, std::move(missions)};
    logWindowsScanDiagnostics(scan.missions, roots, scan.rows);
    // mtimeReady reports rows carrying a numeric time out of all rows, for example
    // "mtimeReady=40/52".
    log(QStringLiteral("[Windows MTP] %1 on %2 found=%3 mtimeReady=%4/%5 in %6ms")
            .arg(what, device.id, QString::number(scan.missions.size()),
                 QString::number(countWindowsScanModifiedTimes(scan.rows)), QString::number(scan.rows.size()),
                 QString::number(elapsed)));
    co_return scan;
}

QCoro::Task<QList<Mission>> MissionService::loadWindowsMtpMissions(Device device, WpdMissionScanner *scanner)
{
    const LifetimeToken life = m_lifetime.token();
    // The first batch scan uses the roots in remembered order; defaultWaypointRootsForDevice is
    // consulted only when this scan finds nothing.
    const QStringList roots = orderedWindowsWaypointRoots(device);
    WindowsScan scan = co_await timedWindowsScan(device, scanner, roots, QStringLiteral("batch scan"));
    life.check();

    const QStringList defaults = defaultWaypointRootsForDevice(device);
    // The rescan happens only when the first scan found nothing and its roots were not already the
    // defaults, so scanning the defaults twice is avoided.
    if (scan.missions.isEmpty() && !sameRootSet(roots, defaults)) {
        // The remembered Windows root is forgotten before the rescan, so a stale root does not
        // lead the next load.
        forgetWindowsWaypointRoot(device);
        WindowsScan rescan = co_await timedWindowsScan(device, scanner, defaults, QStringLiteral("default rescan"));
        life.check();
        scan = std::move(rescan);
    }
    const MissionScanRows &rows = scan.rows;
    QList<Mission> &missions = scan.missions;

    Clock &clock = Clock::instance();
    // The enrich pass, and its timing log, run only when at least one mission lacks a modified
    // time.
    if (std::any_of(missions.begin(), missions.end(), &MissionService::needsModifiedTime)) {
        const qint64 started = clock.monotonicMs();
        QList<Mission> enriched = co_await enrichMissingModifiedTimes(device, missions);
        life.check();
        missions = std::move(enriched);
        log(QStringLiteral("[Windows MTP] modified-time enrich on %1 count=%2 in %3ms")
                .arg(device.id, QString::number(missions.size()), QString::number(clock.monotonicMs() - started)));
    }

    // The first row naming a waypoint root becomes the remembered Windows root; with no such row,
    // nothing is remembered.
    for (const MissionScanRow &row : rows) {
        const QString root = scanTextOrEmpty(row.value(QLatin1String(scan_row::waypointRoot)));
        if (!root.isEmpty()) {
            rememberWindowsWaypointRoot(device, root);
            break;
        }
    }
    co_return missions;
}

QCoro::Task<QList<Mission>> MissionService::walkWaypointRoots(Device device, ProgressSink progress)
{
    const LifetimeToken life = m_lifetime.token();
    QStringList roots = orderedWaypointRoots(device);
    // On a mount every call is a round trip to the phone: the list is shown first, and the
    // waypoint filler counts the missions after.
    const bool mount = !m_windowsPlatform && device.id.startsWith(QLatin1String("mtp-fs:"));
    if (mount) {
        const QStringList storageRoots = co_await mountStorageWaypointRoots(device, progress);
        life.check();
        // Storage roots found on the mount are appended after the ordered roots, skipping any
        // already listed.
        for (const QString &root : storageRoots)
            if (!roots.contains(root))
                roots << root;
        // A mount without a MountMissionWalker transport falls through to the lister or the
        // generic walk below.
        if (auto *walker = dynamic_cast<MountMissionWalker *>(&m_transport)) {
            QList<Mission> walked = co_await walkMountRoots(device, walker, roots, std::move(progress));
            life.check();
            co_return walked;
        }
    }
    // A lister takes the whole search when present, before the generic walk.
    if (auto *lister = dynamic_cast<MissionFolderLister *>(&m_transport)) {
        QList<Mission> listed = co_await walkListedRoots(device, lister, roots);
        life.check();
        co_return listed;
    }

    // Missions by path key; a root whose missions were all found under an earlier root (the
    // same folder under another spelling) yields nothing.
    QList<QList<Mission>> foundPerRoot;
    QSet<QString> known;
    // Each taken mission's path key goes into known, which later walkRoot calls receive as a copy,
    // so they skip folders already found.
    const auto take = [&](const QList<Mission> &found) {
        for (const Mission &mission : found)
            known.insert(pathKey(device, mission.missionPath));
        foundPerRoot << found;
    };
    bool anyYield = false;
    for (const QString &root : roots) {
        // Counts are taken while walking, except on a mount.
        const QList<Mission> found = co_await walkRoot(device, root, !mount, known);
        life.check();
        if (found.isEmpty())
            continue;
        anyYield = true;
        take(found);
        // Every yielding root is remembered in turn: the last one becomes the device's own.
        rememberPreferredWaypointRoot(device, root);
    }

    // The second pass runs only when no root yielded and a preferred root had been remembered. The
    // preferred root is forgotten first, and the defaults are walked without counts.
    if (!anyYield && rootMemory().preferredByDevice.contains(device.id)) {
        forgetPreferredWaypointRoot(device);
        const QStringList defaults = defaultWaypointRootsForDevice(device);
        for (const QString &root : defaults) {
            const QList<Mission> found = co_await walkRoot(device, root, false, known);
            life.check();
            if (found.isEmpty())
                continue;
            take(found);
            rememberPreferredWaypointRoot(device, root);
        }
    }

    // Merging and sorting run on a worker. The yielded list is not used here, because the roots
    // were remembered during the walk.
    QFuture<Merged> merging = QtConcurrent::run(mergeByPath, device, std::move(foundPerRoot));
    Merged merged = co_await merging;
    life.check();
    co_return std::move(merged.missions);
}

QCoro::Task<QList<Mission>> MissionService::walkListedRoots(Device device, MissionFolderLister *lister, QStringList roots)
{
    const LifetimeToken life = m_lifetime.token();
    AdbMissionReader reader(*lister, m_logSink);
    // The reader lists all roots in one call and returns one list per root, in the order of roots.
    const QList<QList<AdbMissionReader::ListedMission>> perRoot = co_await reader.missionsOfRoots(device, roots);
    life.check();

    QList<qsizetype> everyRoot;
    // The first merge covers every root, so its yielded indexes already match positions in roots.
    for (qsizetype i = 0; i < perRoot.size(); ++i)
        everyRoot << i;
    // Thousands of missions are merged and sorted on a worker, not on the window's thread.
    QFuture<Merged> merging = QtConcurrent::run(mergeListed, device, perRoot, everyRoot, ListedPass::listed);
    Merged merged = co_await merging;
    life.check();
    // Each yielding root is remembered in the order of roots.
    for (qsizetype i : std::as_const(merged.yielded))
        rememberPreferredWaypointRoot(device, roots.at(i));

    // The defaults were all part of the listing; taken once more, without counts, they hold
    // what the second pass of the folder walk would find.
    if (merged.yielded.isEmpty() && rootMemory().preferredByDevice.contains(device.id)) {
        forgetPreferredWaypointRoot(device);
        QList<qsizetype> defaults;
        // A default takes part only if it appears in roots and its listing was non-empty; its
        // index in roots is what mergeListed expects.
        for (const QString &root : defaultWaypointRootsForDevice(device)) {
            const qsizetype index = roots.indexOf(root);
            if (index >= 0 && !perRoot.value(index).isEmpty())
                defaults << index;
        }
        QFuture<Merged> again = QtConcurrent::run(mergeListed, device, perRoot, defaults, ListedPass::defaultsAgain);
        // The second pass's result replaces the first pass's empty result.
        merged = co_await again;
        life.check();
        for (qsizetype i : std::as_const(defaults))
            rememberPreferredWaypointRoot(device, roots.at(i));
    }
    co_return std::move(merged.missions);
}

QCoro::Task<QList<Mission>> MissionService::walkMountRoots(Device device, MountMissionWalker *walker, QStringList roots,
                                                           ProgressSink progress)
{
    const LifetimeToken life = m_lifetime.token();
    QList<MountMissionWalker::RootWalk> walks;
    QStringList walked;
    std::optional<QString> stopped;
    qsizetype foldersLeftOut = 0;
    qsizetype rootsLeftOut = 0;
    // Roots are walked one at a time, so a stop reported by one root is seen before the next root
    // is tried.
    for (const QString &root : roots) {
        // A storage that stopped answering answers no other root either.
        if (stopped) {
            ++rootsLeftOut;
            continue;
        }
        MountMissionWalker::RootWalk walk =
            co_await walker->walkMissionRoot(device, root, &MissionService::isMissionUuid, progress);
        life.check();
        if (walk.stopped) {
            stopped = walk.stopped;
            // Only the walk that stopped reports folders left out; roots skipped after it are
            // counted in rootsLeftOut instead.
            foldersLeftOut += walk.leftOut;
        }
        walks << std::move(walk);
        // walked lists only the roots actually walked, kept aligned with walks so that
        // mergeMountWalks pairs each walk with its own root.
        walked << root;
    }
    QFuture<MountMerge> merging = QtConcurrent::run(mergeMountWalks, device, walked, std::move(walks));
    MountMerge mount = co_await merging;
    life.check();
    for (const QString &line : std::as_const(mount.logLines))
        log(line);
    Merged &merged = mount.merged;
    // yielded indexes point into walked, not into roots, because skipped roots have no walk.
    for (qsizetype i : std::as_const(merged.yielded))
        rememberPreferredWaypointRoot(device, walked.at(i));
    // A storage that stopped before anything was listed gave no list: an empty one would say
    // the phone holds no mission.
    if (stopped && merged.missions.isEmpty())
        throw DeviceStateError(QStringLiteral("%1 stopped answering during the mission scan before any mission was "
                                              "listed (%2)")
                                   .arg(device.id, *stopped));
    // A stop after some missions were listed still returns the partial list, with a log line
    // giving what was left out.
    if (stopped) {
        log(QStringLiteral("[Missions] %1 stopped answering during the mission scan: %2 missions listed, %3 mission "
                           "folders left out, %4 waypoint folders not looked at (%5)")
                .arg(device.id, QString::number(merged.missions.size()), QString::number(foldersLeftOut),
                     QString::number(rootsLeftOut), *stopped));
    } else if (merged.yielded.isEmpty() && rootMemory().preferredByDevice.contains(device.id)) {
        // The defaults were all walked: a second pass over them would find nothing either.
        forgetPreferredWaypointRoot(device);
    }
    co_return std::move(merged.missions);
}

QString MissionService::skippedMissionLine(const QString &missionPath, const QString &reason)
{
    // For example, it gives "[Missions] skipped R/U/U.kmz: reason". It is used both by the
    // worker-side mount merge and by logSkippedMission.
    return QStringLiteral("[Missions] skipped %1: %2").arg(missionPath, reason);
}

void MissionService::logSkippedMission(const QString &missionPath, const QString &reason) const
{
    log(skippedMissionLine(missionPath, reason));
}

QCoro::Task<QStringList> MissionService::mountStorageWaypointRoots(Device device, ProgressSink progress)
{
    const LifetimeToken life = m_lifetime.token();
    // The progress sink is optional; it is called once after each round trip to the device.
    const auto told = [&progress] {
        if (progress)
            progress();
    };
    // A mounted phone names its storage folders in the phone's language: every folder of the
    // mount that holds "Android" is a storage (the mount itself may be one too).
    QStringList storages;
    const QStringList names = co_await m_transport.listDirectories(device, QStringLiteral("/"));
    life.check();
    told();
    for (const QString &name : names) {
        // A top-level "Android" makes the mount itself a storage, recorded as an empty prefix.
        if (name == QLatin1String("Android")) {
            storages << QString();
            continue;
        }
        // Every other top-level folder costs one existence probe for its own Android folder.
        const bool holdsAndroid = co_await m_transport.directoryExists(device, name + QStringLiteral("/Android"));
        life.check();
        told();
        if (holdsAndroid)
            storages << name + QLatin1Char('/');
    }
    QStringList roots;
    // Roots are ordered package first, then storage. For example, storages ["", "Card/"] with one
    // package P give "Android/data/P/files/waypoint" and then
    // "Card/Android/data/P/files/waypoint".
    for (const QString &package : djiPackages())
        for (const QString &storage : storages)
            roots << storage + QStringLiteral("Android/data/") + package + QStringLiteral("/files/waypoint");
    co_return roots;
}

QCoro::Task<QList<Mission>> MissionService::walkRoot(Device device, QString root, bool withCounts, QSet<QString> knownKeys)
{
    const LifetimeToken life = m_lifetime.token();
    QList<Mission> found;
    const bool exists = co_await m_transport.directoryExists(device, root);
    life.check();
    // A root that does not exist gives an empty list rather than an error.
    if (!exists)
        co_return found;
    const QStringList names = co_await m_transport.listDirectories(device, root);
    life.check();
    for (const QString &name : names) {
        if (!isMissionUuid(name))
            continue;
        // Folders whose kmz key an earlier root already produced are skipped before any file is
        // probed.
        if (knownKeys.contains(pathKey(device, QStringLiteral("%1/%2/%2.kmz").arg(root, name))))
            continue;
        // A failure of this mission's own files costs this mission only, while the root is
        // still there; without the root it is the device's failure.
        std::optional<Mission> mission;
        // Only FileSystemError is caught, and it is held as an exception_ptr so that it can be
        // rethrown after the awaited recheck, since a handler cannot await.
        std::exception_ptr failure;
        QString reason;
        try {
            mission = co_await missionInRoot(device, name, root, withCounts);
        } catch (const FileSystemError &error) {
            failure = std::current_exception();
            reason = error.text();
        }
        life.check();
        if (failure) {
            const bool rootRemains = co_await m_transport.directoryExists(device, root);
            life.check();
            // If the root has gone, the original error is rethrown, so the whole walk fails rather
            // than skipping missions one by one.
            if (!rootRemains)
                std::rethrow_exception(failure);
            logSkippedMission(QStringLiteral("%1/%2/%2.kmz").arg(root, name), reason);
            continue;
        }
        // A uuid folder without its kmz gives nullopt and is left out without a log line.
        if (mission)
            found << *mission;
    }
    co_return found;
}

QCoro::Task<std::optional<Mission>> MissionService::missionInRoot(Device device, QString uuid, QString root,
                                                                  bool withCount)
{
    const LifetimeToken life = m_lifetime.token();
    const QString folder = root + QLatin1Char('/') + uuid;
    const QString kmz = folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    const bool exists = co_await m_transport.fileExists(device, kmz);
    life.check();
    // The kmz must exist: its absence means no mission, not a mission without a file.
    if (!exists)
        co_return std::nullopt;
    // The time comes from the kmz, else from its folder, and falls back to epoch() below.
    const std::optional<QDateTime> modified = co_await modifiedOf(device, kmz, folder);
    life.check();
    const std::optional<QString> preview = co_await firstExistingPreview(device, root, uuid);
    life.check();
    std::optional<int> count;
    // Counting reads the whole kmz, so it happens only when the caller asks for it.
    if (withCount) {
        std::optional<int> counted = co_await loadWaypointCount(device, kmz);
        life.check();
        count = counted;
    }
    co_return Mission{
        .uuid = uuid,
        .missionPath = kmz,
        .previewPath = preview,
        .modified = modified.value_or(epoch()),
        .previewAvailable = preview.has_value(),
        .waypointCount = count,
        .storageLabel = storageLabelForPath(kmz),
    };
}

QCoro::Task<std::optional<QDateTime>> MissionService::modifiedOf(Device device, QString path, QString fallbackPath)
{
    const LifetimeToken life = m_lifetime.token();
    // The fallback path is asked only when the first path gives no time.
    const std::optional<QDateTime> own = co_await m_transport.getLastModified(device, path);
    life.check();
    if (own)
        co_return own;
    const std::optional<QDateTime> fallback = co_await m_transport.getLastModified(device, fallbackPath);
    life.check();
    co_return fallback;
}

QCoro::Task<std::optional<QString>> MissionService::firstExistingPreview(Device device, QString root, QString uuid)
{
    const LifetimeToken life = m_lifetime.token();
    // Previews live beside the missions, for example "R/map_preview/U/U.jpg".
    const QString stem = QStringLiteral("%1/map_preview/%2/%2.").arg(root, uuid);
    // Extensions are tried as jpg, jpeg, then png, and the first file that exists wins.
    for (const QString &extension : kPreviewExtensions) {
        const QString path = stem + extension;
        const bool exists = co_await m_transport.fileExists(device, path);
        life.check();
        if (exists)
            co_return path;
    }
    co_return std::nullopt;
}

QCoro::Task<QList<Mission>> MissionService::windowsMtpFallback(Device device)
{
    const LifetimeToken life = m_lifetime.token();
    QString root;
    const QStringList defaults = defaultWaypointRootsForDevice(device);
    // Only the first default root that exists is used; the rest are not tried even if it holds no
    // missions.
    for (const QString &candidate : defaults) {
        const bool exists = co_await m_transport.directoryExists(device, candidate);
        life.check();
        if (exists) {
            root = candidate;
            break;
        }
    }
    // No existing default root gives an empty list, and nothing is remembered.
    if (root.isEmpty())
        co_return QList<Mission>{};
    // The root is remembered as both the preferred and the Windows root before its folders are
    // listed.
    rememberPreferredWaypointRoot(device, root);
    rememberWindowsWaypointRoot(device, root);

    QMap<QString, Mission> byPath;
    QStringList order;
    const QStringList names = co_await m_transport.listDirectories(device, root);
    life.check();
    // Each uuid folder becomes a bare mission with no preview check, no count and an epoch time;
    // the times are filled in by the enrich pass below.
    for (const QString &name : names) {
        if (!isMissionUuid(name))
            continue;
        const QString path = QStringLiteral("%1/%2/%2.kmz").arg(root, name);
        // A repeated name keeps its first place in order, while insert overwrites the entry with
        // an identical mission.
        if (!byPath.contains(path))
            order << path;
        byPath.insert(path, Mission{
                                .uuid = name,
                                .missionPath = path,
                                .previewPath = std::nullopt,
                                .modified = epoch(),
                                .previewAvailable = false,
                                .waypointCount = std::nullopt,
                                .storageLabel = storageLabelForPath(path),
                            });
    }
    QList<Mission> missions = valuesInOrder(byPath, order);
    sortMissions(missions);
    QList<Mission> enriched = co_await enrichMissingModifiedTimes(device, missions);
    life.check();
    co_return enriched;
}

QCoro::Task<QList<Mission>> MissionService::enrichMissingModifiedTimes(Device device, QList<Mission> missions)
{
    const LifetimeToken life = m_lifetime.token();
    // Empty input returns at once without an await.
    if (missions.isEmpty())
        co_return missions;
    QList<Mission> copy = missions;
    bool changed = false;
    // Missions are asked about one at a time, each costing one or two getLastModified calls, with
    // the folder from dirname as the fallback.
    for (qsizetype i = 0; i < copy.size(); ++i) {
        if (!needsModifiedTime(copy.at(i)))
            continue;
        const QString path = copy.at(i).missionPath;
        const std::optional<QDateTime> time = co_await modifiedOf(device, path, dirname(path));
        life.check();
        if (time) {
            copy[i] = copy.at(i).withModified(*time);
            changed = true;
        }
    }
    // When no time was found, the input list is returned as it came, already in its order, and no
    // resort happens.
    if (!changed)
        co_return missions;
    // A changed time can move a mission, so the copy is resorted on a worker.
    QFuture<QList<Mission>> sorting = QtConcurrent::run([copy = std::move(copy)]() mutable {
        sortMissions(copy);
        return std::move(copy);
    });
    co_return co_await sorting;
}

} // namespace quorvix
