#pragma once

#include "core/lifetime.h"
#include "core/platform.h"
#include "models/device.h"
#include "models/mission.h"
#include "models/mission_scan_row.h"
#include "services/device_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvix {

// The mission catalogue of one transport: finds the DJI Fly waypoint missions on a
// device, newest first, and reads, downloads and overwrites single missions.
//
// Where a device keeps its missions is remembered for the whole process, shared by every
// service and every device, so the next load probes the folders that worked last time
// first. That memory lives only on the UI event loop.
class MissionService {
public:
    using LogSink = std::function<void(const QString &)>;

    // The transport must outlive the service and every operation started on it.
    // windowsPlatform selects the platform's rules for drive-letter / mount-root MTP devices.
    MissionService(DeviceTransport &transport, LogSink logSink, bool windowsPlatform = currentPlatform().windows);

    // --- finding missions --------------------------------------------------------------
    // progress, when given, is called on the event loop whenever a piece of a walk over
    // mounted storage returned (the other routes do not tell of progress).
    using ProgressSink = std::function<void()>;
    QCoro::Task<QList<Mission>> loadMissionsForDevice(Device device, ProgressSink progress = {});
    QCoro::Task<std::optional<int>> loadWaypointCountForMission(Device device, Mission mission);

    // --- one mission ---------------------------------------------------------------------
    QCoro::Task<std::optional<QByteArray>> loadPreviewBytes(Device device, Mission mission);
    QCoro::Task<std::optional<Mission>> loadMissionByUuid(Device device, QString uuid, QString preferredRoot);
    QCoro::Task<std::optional<QByteArray>> loadMissionKmzBytes(Device device, Mission mission);
    QCoro::Task<> downloadMissionKmz(Device device, QString localPath, Mission mission);
    QCoro::Task<> uploadMissionKmz(Device device, QString localPath, Mission target, bool touch);
    QCoro::Task<> uploadMissionPreview(Device device, QString localPreviewPath, Mission target, bool touch);
    QCoro::Task<> invalidateWaypointPreviewTempCache(Device device, Mission mission);
    QCoro::Task<> touchWaypointRootsForMission(Device device, Mission mission);

    // --- remembered roots (process-wide) -------------------------------------------------
    static void rememberPreferredWaypointRoot(const Device &device, const QString &root);
    static void rememberWindowsWaypointRoot(const Device &device, const QString &root);
    static void forgetPreferredWaypointRoot(const Device &device);
    static void forgetWindowsWaypointRoot(const Device &device);
    static QStringList orderedWaypointRoots(const Device &device);
    static QStringList orderedWindowsWaypointRoots(const Device &device);
    // Forgets every remembered root (tests).
    static void resetForTests();

    // --- pure helpers --------------------------------------------------------------------
    static QStringList defaultWaypointRootsForDevice(const Device &device);
    // True only for a whole name of the form 8-4-4-4-12 hexadecimal digits.
    static bool isMissionUuid(const QString &name);
    static QString skippedMissionLine(const QString &missionPath, const QString &reason);
    static std::optional<QString> storageLabelForPath(const QString &path);
    static QString windowsMtpDedupeKeyForPath(const QString &path);
    static QString dirname(const QString &path);
    // The key that tells two mission paths apart: Android's shared storage ignores case.
    static QString pathKey(const Device &device, const QString &path);
    // The folder that holds the mission's folder.
    static QString waypointRootOf(const Mission &mission);
    static QStringList alternatePreviewPaths(const QString &path);
    // Newest first, then uuid, then path (UTF-16 code unit order).
    static bool compareMissions(const Mission &a, const Mission &b);
    static void sortMissions(QList<Mission> &missions);
    static bool needsModifiedTime(const Mission &mission);
    static QDateTime epoch();
    // Rows to missions: invalid rows dropped, the two spellings of internal storage merged.
    static QList<Mission> missionsFromWindowsScan(const MissionScanRows &rows);
    static int countWindowsScanModifiedTimes(const MissionScanRows &rows);
    // The five diagnostics lines of a batch scan, as logged.
    static QStringList windowsScanDiagnostics(const QList<Mission> &missions, const QStringList &requestedRoots,
                                              const MissionScanRows &rows);
    // How a device's missions are found: one batch scan (falling back as the kind allows)
    // or a walk of its folders. A scan needs a transport that offers it.
    enum class SearchRoute { iosScan, windowsMtpScan, folderWalk };
    static SearchRoute searchRouteFor(const Device &device, bool windowsPlatform, bool hasWpdScanner,
                                      bool hasIosScanner);

private:
    QCoro::Task<QList<Mission>> loadIosMissions(Device device, IosMissionScanner *scanner);
    QCoro::Task<QList<Mission>> loadWindowsMtpMissions(Device device, WpdMissionScanner *scanner);
    struct WindowsScan {
        MissionScanRows rows;
        QList<Mission> missions;
    };
    // One batch scan, timed, with its diagnostics and the "<what> on <device> ..." line.
    QCoro::Task<WindowsScan> timedWindowsScan(Device device, WpdMissionScanner *scanner, QStringList roots,
                                              QString what);
    QCoro::Task<QList<Mission>> walkWaypointRoots(Device device, ProgressSink progress);
    // The walk over mounted storage: no KMZ read (the counts come later), a stall ends it
    // with what it found.
    QCoro::Task<QList<Mission>> walkMountRoots(Device device, MountMissionWalker *walker, QStringList roots,
                                               ProgressSink progress);
    // The same walk over the few-runs reading of every root at once.
    QCoro::Task<QList<Mission>> walkListedRoots(Device device, MissionFolderLister *lister, QStringList roots);
    QCoro::Task<QList<Mission>> windowsMtpFallback(Device device);
    // The missions of one root, in listing order; empty when the root does not exist.
    // knownKeys: path keys of missions found under earlier roots, which are not read again.
    QCoro::Task<QList<Mission>> walkRoot(Device device, QString root, bool withCounts, QSet<QString> knownKeys);
    // The waypoint roots of every storage folder of a mounted phone.
    QCoro::Task<QStringList> mountStorageWaypointRoots(Device device, ProgressSink progress);
    QCoro::Task<std::optional<Mission>> missionInRoot(Device device, QString uuid, QString root, bool withCount);
    QCoro::Task<std::optional<Mission>> loadMissionFromWaypointRoot(Device device, QString uuid, QString root);
    QCoro::Task<std::optional<int>> loadWaypointCount(Device device, QString kmzPath);
    QCoro::Task<QList<Mission>> enrichMissingModifiedTimes(Device device, QList<Mission> missions);
    // Time of the path, else of the fallback path; absent when neither has one.
    QCoro::Task<std::optional<QDateTime>> modifiedOf(Device device, QString path, QString fallbackPath);
    QCoro::Task<std::optional<QString>> firstExistingPreview(Device device, QString root, QString uuid);
    // A mission whose own files fail is left out of a list; the line names it.
    void logSkippedMission(const QString &missionPath, const QString &reason) const;

    void logWindowsScanDiagnostics(const QList<Mission> &missions, const QStringList &requestedRoots,
                                   const MissionScanRows &rows);
    void log(const QString &line) const;

    DeviceTransport &m_transport;
    LogSink m_logSink;
    bool m_windowsPlatform;
    LifetimeGuard m_lifetime;
};

} // namespace quorvix
