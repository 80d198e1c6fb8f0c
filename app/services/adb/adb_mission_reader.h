#pragma once

#include "core/lifetime.h"
#include "models/device.h"
#include "models/mission.h"
#include "services/device_transport.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvix {

// The catalogue's walk over adb in a few runs: one listing of every root, one stream of their
// KMZs beside it, then reads by name of what the stream left out.
//
// No read costs more than its own missions: a KMZ whose listed size passes the cap is not
// read; a read that fails, is cut or times out leaves its missions without a count, and keeps
// what it confirmed; only a failed listing fails. Every byte run has an output cap and a time
// bound from what it asked for, and its bytes are counted on a worker and dropped before the
// next run starts.
class AdbMissionReader {
public:
    using LogSink = std::function<void(const QString &)>;

    struct ListedMission {
        Mission mission; // with its count when its KMZ was read
        // The device reported that it cannot read the KMZ (not a failed run).
        bool unreadable = false;
    };
    struct KmzRef {
        QString root;
        QString uuid;
        std::optional<qint64> listedSize;
    };
    struct KmzCount {
        enum class Status { counted, absent, unreadable, unread };
        Status status = Status::unread;
        std::optional<int> count; // counted: absent for a KMZ without waypoints or none at all
        QString detail;           // unreadable: the device's reason
    };

    // Bytes of files a device puts in one stream or one read by name.
    static constexpr qint64 kStreamBytes = 32 * 1024 * 1024;
    // A run that gives no byte for this long has stopped.
    static constexpr std::chrono::milliseconds kProgressTimeout{12000};

    // The lister must outlive the reader and its operations.
    AdbMissionReader(MissionFolderLister &lister, LogSink log);

    // The missions of each root, in the roots' order and each root's listing order; a mission
    // whose path an earlier root already holds (the same folder under another case) is left
    // out. Fails only when the listing fails.
    QCoro::Task<QList<QList<ListedMission>>> missionsOfRoots(Device device, QStringList roots);
    // The counts of "<root>/<uuid>/<uuid>.kmz" of every reference, in their order.
    QCoro::Task<QList<KmzCount>> countKmzs(Device device, QList<KmzRef> kmzs);

    // The bounds of a run that reads expectedBytes and may print maxOutputBytes.
    static AdbByteReadBounds boundsFor(qint64 expectedBytes, qint64 maxOutputBytes);

private:
    // Counts of the stream of whole roots: the root index and UUID of each, and its count.
    struct Streamed {
        QList<std::pair<int, QString>> keys;
        QList<std::optional<int>> counts;
    };
    // The listed missions of each root, the KMZs still to read (with the root and place of
    // their mission), and what to log.
    struct Assembly {
        QList<QList<ListedMission>> perRoot;
        QList<KmzRef> refs;
        QList<std::pair<qsizetype, qsizetype>> refOf;
        QStringList logLines;
    };
    QCoro::Task<Streamed> streamRoots(Device device, QStringList roots);
    static Assembly assemble(const Device &device, const QStringList &roots,
                             const QList<MissionFolderLister::RootListing> &listings, const Streamed &streamed);
    void log(const QString &line) const;

    MissionFolderLister &m_lister;
    LogSink m_log;
    LifetimeGuard m_lifetime;
};

} // namespace quorvix
