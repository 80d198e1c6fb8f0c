#pragma once

#include "services/device_transport.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quorvix::test {

// One operation as the transport saw it. path is the remote path (for a scan, the
// candidate roots joined with "|"); localPath is set for pullFile and pushFile.
struct RecordedCall {
    QString op;
    QString deviceId;
    QString path;
    QString localPath;

    // "<op> <path>", the form tests compare call sequences in.
    QString line() const { return path.isEmpty() ? op : op + QLatin1Char(' ') + path; }
};

// A point where matching operations stop until the test releases them, so that tests
// can interleave work or look at state in the middle of a sequence.
class HoldPoint {
public:
    struct State {
        QString op;
        QString path;
        // Set: the hold matches the call with this index in calls() only.
        std::optional<int> index;
        int waiting = 0;
        bool released = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    HoldPoint() = default;
    explicit HoldPoint(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // Number of operations currently stopped here.
    int waiting() const { return m_state ? m_state->waiting : 0; }
    // Lets every stopped and every later matching operation go on (from the event loop).
    void release();

private:
    std::shared_ptr<State> m_state;
};

// An in-process transport over in-memory device files. It records every call, can fail
// chosen operations and hold them, and also offers both batch scans, whose rows tests
// script. Paths are used exactly as given: "/sdcard/x" and "sdcard/x" are different
// files unless an alias maps one prefix onto the other.
//
// Behaviour follows the interface's contract: a missing file reads as absent (or throws,
// as the iOS transport does, with setMissingReadThrows), deleting a missing file is no
// error, createDirectory makes parents, pushFile stamps the current clock time,
// setFileModifiedNow leaves missing paths alone.
class RecordingTransport : public DeviceTransport, public WpdMissionScanner, public IosMissionScanner {
public:
    using ScanHandler = std::function<MissionScanRows(const Device &, const QStringList &roots)>;

    RecordingTransport() = default;

    // --- device contents --------------------------------------------------------------
    void setDevices(QList<Device> devices) { m_devices = std::move(devices); }
    // Adds (or replaces) a file; missing parent folders are created without a time.
    void addFile(const QString &deviceId, const QString &path, const QByteArray &bytes,
                 std::optional<QDateTime> modified = std::nullopt);
    void addDirectory(const QString &deviceId, const QString &path, std::optional<QDateTime> modified = std::nullopt);
    // Removes a file or a folder with everything below it.
    void removePath(const QString &deviceId, const QString &path);
    // Paths that begin with aliasPrefix are looked up as targetPrefix + rest, as when two
    // spellings lead to the same folder on the device.
    void addAlias(const QString &deviceId, const QString &aliasPrefix, const QString &targetPrefix);

    bool hasFile(const QString &deviceId, const QString &path) const;
    bool hasDirectory(const QString &deviceId, const QString &path) const;
    std::optional<QByteArray> fileBytes(const QString &deviceId, const QString &path) const;
    std::optional<QDateTime> modifiedTime(const QString &deviceId, const QString &path) const;
    // Every file and folder path of the device, sorted.
    QStringList paths(const QString &deviceId) const;

    // --- behaviour ----------------------------------------------------------------------
    void setMissingReadThrows(bool on) { m_missingReadThrows = on; }
    // Rows of the batch scans. Without a handler a scan returns no rows. A handler may throw.
    void setWpdScanHandler(ScanHandler handler) { m_wpdScan = std::move(handler); }
    void setIosScanHandler(ScanHandler handler) { m_iosScan = std::move(handler); }

    // Makes the operation op (e.g. "readFileBytes", "scanWindowsDjiMissions", or "*" for
    // any) fail with error on path; an empty path matches every path, a path ending in
    // "*" matches by prefix. times < 0 fails every matching call.
    template<typename E>
    void failOn(const QString &op, const QString &path, E error, int times = -1)
    {
        m_failures.push_back(Failure{op, path, std::make_exception_ptr(std::move(error)), times});
    }
    void clearFailures()
    {
        m_failures.clear();
        m_failAt.reset();
        m_vanish.reset();
    }

    // What a failing write leaves at its target: nothing changed, the first half of the old
    // bytes, or no file. A write is a pushFile (the device file) or a pullFile (the local file).
    enum class Damage { none, truncate, remove };
    // How pushFile replaces a device file: in place (ADB), deleting the old file before the
    // new one is created (MTP), or removing it first and then writing (iOS). It decides
    // what a device that vanishes in the middle of a write leaves behind.
    enum class WriteModel { inPlace, deleteBeforeCreate, removeFirst };
    void setWriteModel(WriteModel model) { m_writeModel = model; }

    // The call with this index in calls() (counting from 0, every op) damages its target as
    // told and then fails with error, whatever op it is.
    template<typename E>
    void failAtCall(int index, E error, Damage damage = Damage::none)
    {
        m_failAt = IndexedFailure{index, std::make_exception_ptr(std::move(error)), damage};
    }
    // The device is gone from the call with this index on: that call and every later one
    // fail with error. A write caught in the middle leaves what the write model implies
    // (a half file in place, no file otherwise).
    template<typename E>
    void vanishFromCall(int index, E error)
    {
        m_vanish = IndexedFailure{index, std::make_exception_ptr(std::move(error)), Damage::none};
    }

    // Stops matching operations (same matching as failOn) before they act.
    HoldPoint holdOn(const QString &op, const QString &path = {});
    // Stops the call with this index in calls() (counting from 0, every op) before it acts.
    HoldPoint holdAtCall(int index);

    // --- call log ---------------------------------------------------------------------
    const QList<RecordedCall> &calls() const { return m_calls; }
    QStringList callLines() const;
    // Lines of the calls with this op only.
    QStringList callLines(const QString &op) const;
    void clearCalls() { m_calls.clear(); }

    // --- DeviceTransport ---------------------------------------------------------------
    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString remoteDir) override;
    QCoro::Task<bool> fileExists(Device device, QString remotePath) override;
    QCoro::Task<bool> directoryExists(Device device, QString remotePath) override;
    QCoro::Task<> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<> pushFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString remotePath) override;
    QCoro::Task<> deleteFile(Device device, QString remotePath) override;
    QCoro::Task<> createDirectory(Device device, QString remoteDir) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString remotePath) override;
    QCoro::Task<> setFileModifiedNow(Device device, QString remotePath) override;

    // --- scanners ---------------------------------------------------------------------
    QCoro::Task<MissionScanRows> scanWindowsDjiMissions(Device device, QStringList candidateRoots) override;
    QCoro::Task<MissionScanRows> scanDjiFlyMissions(Device device) override;

private:
    struct Node {
        bool directory = false;
        QByteArray bytes;
        std::optional<QDateTime> modified;
    };
    struct Failure {
        QString op;
        QString path;
        std::exception_ptr error;
        int times;
    };
    using Tree = QMap<QString, Node>;
    struct IndexedFailure {
        int index;
        std::exception_ptr error;
        Damage damage;
    };
    void applyDamage(const RecordedCall &call, Damage damage);

    // Records the call, waits at matching hold points, then throws an injected failure.
    QCoro::Task<> enter(QString op, QString deviceId, QString path, QString localPath = {});
    static bool pathMatches(const QString &pattern, const QString &path);
    QString resolve(const QString &deviceId, const QString &path) const;
    void makeParents(Tree &tree, const QString &path);
    const Node *node(const QString &deviceId, const QString &path) const;

    QList<Device> m_devices;
    QHash<QString, Tree> m_trees;
    QHash<QString, QList<QPair<QString, QString>>> m_aliases;
    QList<RecordedCall> m_calls;
    std::vector<Failure> m_failures;
    std::vector<std::shared_ptr<HoldPoint::State>> m_holds;
    bool m_missingReadThrows = false;
    WriteModel m_writeModel = WriteModel::inPlace;
    std::optional<IndexedFailure> m_failAt;
    std::optional<IndexedFailure> m_vanish;
    ScanHandler m_wpdScan;
    ScanHandler m_iosScan;
};

} // namespace quorvix::test
