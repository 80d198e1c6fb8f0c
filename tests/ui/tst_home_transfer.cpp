/*
 * Tests sending a local mission KMZ over a device mission through SendRig's RecordingTransport,
 * for ADB, MTP and iOS AFC. The helpers in the anonymous namespace read recorded usage events,
 * support-folder backups and log order, and map each call of a clean run to the phase a failed
 * send reports. faultTable_data runs one clean send per device kind, keeps the calls made before
 * its busy flag cleared, and adds a row for each call and each fault mode. faultTable then breaks
 * the send at that call and checks the device's KMZ: it ends up new, old, or backed up on the PC.
 * The other tests cover the gate dialogs, counter files, races between requests and selection
 * changes, and static helpers.
 */
#include "core/errors.h"
#include "ui/dialogs/gate_countdown.h"
#include "support/kmz_builder.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

// The declaration lets ConnectionType serve as a QTest data column type.
Q_DECLARE_METATYPE(quorvix::ConnectionType)

namespace {

// This is the log line a refused send writes when another transfer or dialog is already under way.
const QString kSelectBoth = QStringLiteral("Select both a device mission and a local mission first.");
// The eight-byte PNG file signature; an MTP preview must start with it.
const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Returns the first event with that name, or nullptr if there is none. The pointer stays valid
// only while usage.events is not changed.
const UsageEvent *findEvent(const RecordingUsageTracker &usage, const QString &name)
{
    for (const UsageEvent &event : usage.events)
        if (event.event == name)
            return &event;
    return nullptr;
}

// A missing key yields "<absent>", so a comparison with an expected phase fails visibly instead of
// matching an empty string.
QString extraText(const UsageEvent &event, const QString &key)
{
    for (const auto &[name, value] : event.extra)
        if (name == key)
            return value.toString();
    return QStringLiteral("<absent>");
}

// Keys come back in stored order, which lets tests pin the fixed key order of failure events.
QStringList extraKeys(const UsageEvent &event)
{
    QStringList keys;
    for (const auto &entry : event.extra)
        keys << entry.first;
    return keys;
}

// Returns the file as hex so QCOMPARE shows readable diffs; a file that cannot be opened gives an
// empty string, which never equals a non-empty KMZ.
QString readLocal(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : QString();
}

// The files of the support folder's device backups.
QStringList backupFiles(const SendRig &rig)
{
    // Hidden files are listed too, so no leftover backup escapes the count.
    return QDir(rig.fx.supportFile("overwrite_backups")).entryList(QDir::Files | QDir::Hidden);
}

// The phase in which a send meets each call of its clean run.
QStringList phasesOfCleanRun(const SendRig &rig)
{
    // Each call keeps the current phase until a later call switches it: the first pushFile starts
    // upload_kmz. createDirectory, or a second pushFile off ADB, starts upload_preview. Deleting
    // temp/temp.jpg starts invalidate_preview_cache, touching the root starts
    // touch_waypoint_roots, and any fileExists after that starts refresh_local_preview_cache. On
    // ADB, for example, the second pushFile of the preview JPEG stays in upload_preview, because
    // createDirectory came first.
    const QList<RecordedCall> &calls = rig.transport.calls();
    const bool adb = rig.device.connectionType == ConnectionType::adb;
    const QString preview = *rig.target.previewPath;
    QStringList phases;
    QString phase = QStringLiteral("resolve_destination");
    int pushes = 0;
    bool touchedRoots = false;
    for (const RecordedCall &call : calls) {
        // The pushes counter goes up on every pushFile, because the op test short-circuits before
        // the increment only for other calls.
        if (call.op == QLatin1String("pushFile") && ++pushes == 1)
            phase = QStringLiteral("upload_kmz");
        else if (call.op == QLatin1String("createDirectory"))
            phase = QStringLiteral("upload_preview");
        else if (!adb && call.op == QLatin1String("pushFile") && pushes == 2)
            phase = QStringLiteral("upload_preview");
        else if (call.op == QLatin1String("deleteFile") && call.path.endsWith(QLatin1String("temp/temp.jpg")))
            phase = QStringLiteral("invalidate_preview_cache");
        else if (call.op == QLatin1String("setFileModifiedNow") && call.path == rig.root())
            phase = QStringLiteral("touch_waypoint_roots"), touchedRoots = true;
        else if (touchedRoots && call.op == QLatin1String("fileExists"))
            phase = QStringLiteral("refresh_local_preview_cache");
        phases << phase;
    }
    Q_UNUSED(preview);
    return phases;
}

// Sends, and answers how many transport calls the send made before its busy flag cleared;
// the waypoint filler that the resume starts reads on after that.
qsizetype sendAndCountItsCalls(SendRig &rig)
{
    // The count stays -1 until the busy flag has been seen set and then cleared. Only the first
    // clearing is recorded.
    qsizetype count = -1;
    bool sending = false;
    // Every changed emission is checked, so the count is taken at the first update after
    // sendingToDevice drops.
    const QMetaObject::Connection watch = QObject::connect(rig.state.get(), &HomePageState::changed, [&] {
        if (rig.state->sendingToDevice)
            sending = true;
        else if (sending && count < 0)
            count = rig.transport.calls().size();
    });
    rig.sendAndWait();
    // The lambda captures locals by reference, so the connection must go before they do.
    QObject::disconnect(watch);
    return count;
}

// Whether the log holds these lines in this order (others may come between).
bool loggedInOrder(const QStringList &log, const QStringList &lines)
{
    // Each search starts just past the previous match. For example, the log [a, x, b] holds [a, b]
    // (a at 0, then b found from 1), but not [b, a] (b at 2, then no a from 3).
    qsizetype from = 0;
    for (const QString &line : lines) {
        from = log.indexOf(line, from);
        if (from < 0)
            return false;
        ++from;
    }
    return true;
}

// The seconds the open gate dialog's countdown starts from; -1 without one.
int openGateSeconds(const FakeDialogHost &dialogs)
{
    // The function reads the last opened dialog, so one must already be open; a missing or foreign
    // countdown property casts to null and gives -1.
    const auto *countdown = qobject_cast<GateCountdown *>(
        dialogs.opened().last().properties.value(QStringLiteral("countdown")).value<QObject *>());
    return countdown ? countdown->remaining() : -1;
}

// These log lines bracket a send's pause of background device fetches.
const QString kPaused = QStringLiteral("Device background fetches paused.");
const QString kResumed = QStringLiteral("Device background fetches resumed.");

} // namespace

class HomeTransferTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls init before every test function and data row, but not before _data functions.
    void init() { MissionService::resetForTests(); }

    // The whole overwrite per device kind with the real catalogue over the device.
    void mainRoad_data()
    {
        QTest::addColumn<ConnectionType>("type");
        QTest::newRow("adb") << ConnectionType::adb;
        QTest::newRow("mtp") << ConnectionType::mtp;
        QTest::newRow("ios") << ConnectionType::iosAfc;
    }
    void mainRoad()
    {
        QFETCH(ConnectionType, type);
        SendRig rig(type, true);
        const QString id = rig.device.id;
        const QString uuid = rig.target.uuid;
        // The device preview folder for the target, under map_preview/<uuid>.
        const QString previewFolder = rig.root() + "/map_preview/" + uuid;

        // The staged KMZ, seen while its push is held.
        HoldPoint hold = rig.transport.holdOn(QStringLiteral("pushFile"), rig.kmzDestination());
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }, 30000));
        QVERIFY(rig.state->sendingToDevice);
        // The held push is the last recorded call; its localPath is the staged copy.
        const QString staged = rig.transport.calls().last().localPath;
        QCOMPARE(QFileInfo(staged).fileName(), uuid + ".kmz");
        QVERIFY(QFileInfo(staged).dir().dirName().startsWith("quorvix-overwrite-"));
        if (type == ConnectionType::adb)
            QCOMPARE(QFileInfo(staged).lastModified(), at(1700000000));
        // The device's KMZ waits in the support folder while the device is written.
        const QStringList pending = backupFiles(rig);
        // While the device is being written, exactly one <uuid>_*.pending file holds the device's
        // old KMZ bytes.
        QCOMPARE(pending.size(), 1);
        QVERIFY2(pending.first().startsWith(uuid + "_") && pending.first().endsWith(".pending"), qPrintable(pending.first()));
        QCOMPARE(readLocal(rig.fx.supportFile("overwrite_backups/" + pending.first())), QString::fromLatin1(rig.oldKmz.toHex()));
        hold.release();
        await(std::move(sending));
        // Once the send completes, the backup is removed.
        QCOMPARE(backupFiles(rig), QStringList{});

        QCOMPARE(rig.transport.fileBytes(id, rig.kmzDestination()), std::optional<QByteArray>(rig.newKmz));
        if (type == ConnectionType::adb) {
            const auto jpg = rig.transport.fileBytes(id, previewFolder + "/" + uuid + ".jpg");
            // FF D8 FF opens a JPEG; on ADB the preview is always written as .jpg.
            QVERIFY(jpg && jpg->startsWith("\xff\xd8\xff"));
            QVERIFY(!rig.transport.hasFile(id, previewFolder + "/" + uuid + ".png"));
            QVERIFY(!rig.transport.hasFile(id, rig.root() + "/map_preview/temp/temp.jpg"));
            const QString kmz = rig.target.missionPath;
            const QString jpgPath = previewFolder + "/" + uuid + ".jpg";
            // Reads of the destination, the backup, then the writes, then the re-read.
            const QStringList expected{
                "fileExists " + kmz, "getLastModified " + kmz, "fileExists " + jpgPath,
                "fileExists " + previewFolder + "/" + uuid + ".jpeg", "fileExists " + previewFolder + "/" + uuid + ".png",
                "readFileBytes " + kmz, "pullFile " + kmz, "pushFile " + kmz, "setFileModifiedNow " + kmz,
                "setFileModifiedNow " + rig.root() + "/" + uuid, "createDirectory " + previewFolder, "pushFile " + jpgPath,
                "deleteFile " + previewFolder + "/" + uuid + ".jpeg", "deleteFile " + previewFolder + "/" + uuid + ".png",
                "setFileModifiedNow " + jpgPath, "setFileModifiedNow " + previewFolder,
                "deleteFile " + rig.root() + "/map_preview/temp/temp.jpg", "setFileModifiedNow " + rig.root(),
                "setFileModifiedNow " + rig.root() + "/map_preview", "setFileModifiedNow " + previewFolder,
                "fileExists " + kmz, "getLastModified " + kmz, "fileExists " + jpgPath, "readFileBytes " + kmz};
            QCOMPARE(rig.transport.callLines(), expected);
        } else {
            // Off ADB the preview goes to the target's own previewPath: PNG on MTP, JPEG on iOS.
            const auto preview = rig.transport.fileBytes(id, *rig.target.previewPath);
            QVERIFY(preview);
            if (type == ConnectionType::mtp)
                QVERIFY(preview->startsWith(kPngSignature));
            else
                QVERIFY(preview->startsWith("\xff\xd8\xff"));
            // Off ADB the temp preview stays on the device.
            QVERIFY(rig.transport.hasFile(id, rig.root() + "/map_preview/temp/temp.jpg"));
            // The backup, the two writes (on iOS the preview's folder first), then the resumed
            // filler counts the new entry.
            QStringList writes{"pullFile " + rig.target.missionPath, "pushFile " + rig.target.missionPath};
            if (type == ConnectionType::iosAfc)
                writes << "createDirectory " + QFileInfo(*rig.target.previewPath).path();
            writes << "pushFile " + *rig.target.previewPath << "readFileBytes " + rig.target.missionPath;
            QCOMPARE(rig.transport.callLines(), writes);
            // The new entry's preview is the one just sent.
            const QString base = rig.state->deviceMissionPreviewCacheBaseKey(rig.device, rig.target) + "|";
            QStringList seeded;
            for (auto it = rig.state->devicePreviewBytes.cbegin(); it != rig.state->devicePreviewBytes.cend(); ++it)
                if (it.key().startsWith(base) && it.value() == preview)
                    seeded << it.key();
            QCOMPARE(seeded.size(), 1);
        }
        // The list holds the overwritten mission, selected: on ADB as read again from the
        // device, else as sent (now, without a count, which the filler then fills in).
        rig.fx.spin();
        QCOMPARE(rig.state->deviceMissions.size(), 1);
        const Mission listed = rig.state->deviceMissions.first();
        QCOMPARE(listed.missionPath, rig.target.missionPath);
        QCOMPARE(rig.state->selectedDeviceMission->missionPath, rig.target.missionPath);
        if (type == ConnectionType::adb)
            QCOMPARE(std::optional<QDateTime>(listed.modified), rig.transport.modifiedTime(id, rig.kmzDestination()));
        else
            QVERIFY(listed.modified > rig.target.modified);
        // The count of 12 is the new KMZ's waypoint count, so the list entry reflects the sent
        // file.
        QCOMPARE(listed.waypointCount, std::optional<int>(12));
        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        QVERIFY(findEvent(rig.fx.usage, "import_ok")->durationMs.has_value());
        QCOMPARE(rig.fx.snacks.texts(), QStringList{"Mission sent to device"});
        QCOMPARE(rig.fx.snacks.shown.first().duration, SnackDuration::success);
        QVERIFY(rig.stagingLeftovers().isEmpty());
        QVERIFY(!rig.state->sendingToDevice);
        QVERIFY(!rig.state->sendFlowActive);
        QVERIFY(!rig.state->backgroundFetchesPaused);
        // The completion line sits between the pause and the resume.
        QVERIFY(loggedInOrder(rig.uiLog(), {kPaused, "Overwrite completed: " + rig.local.path + " -> " + rig.target.missionPath,
                                            kResumed}));
    }

    // Every call of a clean run made to fail in turn, the device vanishing at each call,
    // and the screen going away during each call: the device's KMZ is always the new one,
    // the old one, or kept on the PC.
    void faultTable_data()
    {
        QTest::addColumn<ConnectionType>("type");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("phase");
        const std::pair<ConnectionType, const char *> kinds[] = {
            {ConnectionType::adb, "adb"}, {ConnectionType::mtp, "mtp"}, {ConnectionType::iosAfc, "ios"}};
        for (const auto &[type, name] : kinds) {
            // QtTest runs no init before _data functions, so the reset is done here for each clean
            // run.
            MissionService::resetForTests();
            SendRig clean(type);
            clean.promptBothGates();
            // Only the send's own calls become rows; reads by the filler after the busy flag
            // cleared are dropped.
            const QList<RecordedCall> calls = clean.transport.calls().mid(0, sendAndCountItsCalls(clean));
            // Phases cover every recorded call, but indexes line up from 0 with the kept calls.
            const QStringList phases = phasesOfCleanRun(clean);
            for (int i = 0; i < calls.size(); ++i) {
                // Heavy under the sanitizers: there each phase is broken at its first call only.
                if (kSanitizedBuild && i > 0 && phases[i] == phases[i - 1])
                    continue;
                for (const char *mode : {"fail", "vanish", "abandon"}) {
                    // A row name reads, for example, "adb 7 pushFile upload_kmz fail".
                    QTest::addRow("%s %d %s %s %s", name, i, qPrintable(calls[i].op), qPrintable(phases[i]), mode)
                        << type << i << QString::fromLatin1(mode) << phases[i];
                }
            }
        }
    }
    void faultTable()
    {
        QFETCH(ConnectionType, type);
        QFETCH(int, index);
        QFETCH(QString, mode);
        QFETCH(QString, phase);
        SendRig rig(type);
        rig.promptBothGates();
        // Only in these phases can the device hold a partly written KMZ.
        const bool writing = phase == QLatin1String("upload_kmz") || phase == QLatin1String("upload_preview");
        if (mode == QLatin1String("abandon")) {
            // The send pauses at the index-th call so the state can be destroyed while that call
            // is in flight.
            HoldPoint hold = rig.transport.holdAtCall(index);
            auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
            QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
            // Destroying the state while the call is held makes the released call find no screen,
            // so the send ends with AbandonedError.
            rig.state.reset();
            hold.release();
            QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(sending)));
            // Until the device is known to hold a whole KMZ, its old one stays on the PC,
            // pending, for the next start to keep.
            const QStringList left = backupFiles(rig);
            // A write was under way, so the old KMZ stays as a .pending backup for the next start.
            if (writing) {
                QCOMPARE(left.size(), 1);
                QVERIFY2(left.first().endsWith(".pending"), qPrintable(left.first()));
                QCOMPARE(readLocal(rig.fx.supportFile("overwrite_backups/" + left.first())),
                         QString::fromLatin1(rig.oldKmz.toHex()));
            } else {
                // Removed on a worker once the send has ended.
                QVERIFY2(spinUntil([&] { return backupFiles(rig).isEmpty(); }), qPrintable(left.join(' ')));
            }
            QVERIFY(spinUntil([&] { return rig.stagingLeftovers().isEmpty(); }));
            return;
        }
        const bool vanish = mode == QLatin1String("vanish");
        const DeviceStateError error(QStringLiteral("Device not found: the cable was pulled"));
        using Damage = RecordingTransport::Damage;
        // The vanished device also fails the later calls, including the write-back checked below.
        if (vanish)
            rig.transport.vanishFromCall(index, error);
        else
            rig.transport.failAtCall(index, error, type == ConnectionType::adb ? Damage::truncate : Damage::remove);
        rig.sendAndWait();

        const QString id = rig.device.id;
        const std::optional<QByteArray> kmz = rig.transport.fileBytes(id, rig.kmzDestination());
        const QStringList log = rig.uiLog();
        // On MTP a failed preview upload still counts as a sent mission, with import_preview_fail
        // between the start and ok events.
        const bool mtpPreview = type == ConnectionType::mtp && phase == QLatin1String("upload_preview");
        const QString base = rig.state->deviceMissionPreviewCacheBaseKey(rig.device, rig.target) + "|";
        // Counts cache entries under the target's base key, whatever their bytes.
        const auto seededKeys = [&] {
            int n = 0;
            for (auto it = rig.state->devicePreviewBytes.cbegin(); it != rig.state->devicePreviewBytes.cend(); ++it)
                n += it.key().startsWith(base);
            return n;
        };
        if (mtpPreview) {
            QCOMPARE(rig.fx.usage.eventNames().filter("import"),
                     (QStringList{"import_start", "import_preview_fail", "import_ok"}));
            QCOMPARE(kmz, std::optional<QByteArray>(rig.newKmz));
            // Both gates were prompted and the send succeeded, so each counter went from 0 to 1.
            QCOMPARE(rig.state->mandatoryUpdateTransferCount, 1);
            QCOMPARE(rig.state->nonQuorvTransferCount, 1);
            QCOMPARE(seededKeys(), 0);
            QCOMPARE(backupFiles(rig), QStringList{});
            QVERIFY(log.contains("Device preview cache invalidated for mission " + rig.target.uuid + "."));
            QVERIFY(!log.contains("Refreshing connected devices..."));
        } else {
            QCOMPARE(rig.fx.usage.eventNames().filter("import"), (QStringList{"import_start", "import_fail"}));
            const UsageEvent *fail = findEvent(rig.fx.usage, "import_fail");
            QCOMPARE(extraText(*fail, "phase"), phase);
            // A failed send leaves both counters at 0 and writes no counter file.
            QCOMPARE(rig.state->mandatoryUpdateTransferCount, 0);
            QCOMPARE(rig.state->nonQuorvTransferCount, 0);
            QVERIFY(!QFileInfo::exists(rig.fx.supportFile("mandatory_update_transfer_count.txt")));
            const QString snack = rig.fx.snacks.texts().last();
            QVERIFY2(snack.startsWith("Failed to send to device: "), qPrintable(snack));
            QCOMPARE(rig.fx.snacks.shown.last().duration, SnackDuration::failure);
            // A failure before the first push leaves the device untouched, and the backup is
            // removed.
            if (phase == QLatin1String("resolve_destination")) {
                QCOMPARE(kmz, std::optional<QByteArray>(rig.oldKmz));
                QVERIFY(rig.transport.callLines("pushFile").isEmpty());
                QCOMPARE(backupFiles(rig), QStringList{});
            } else if (writing) {
                // A failed send leaves the device as it was: the KMZ is written back.
                if (!vanish) {
                    QCOMPARE(kmz, std::optional<QByteArray>(rig.oldKmz));
                    QVERIFY(log.contains("Device mission restored from backup: " + rig.target.missionPath));
                    QCOMPARE(backupFiles(rig), QStringList{});
                } else {
                    // The write-back met the same lost device: the backup stays on the PC.
                    QDir kept(rig.fx.supportFile("overwrite_backups"));
                    const QStringList files = backupFiles(rig);
                    QCOMPARE(files.size(), 1);
                    QVERIFY(files.first().startsWith(rig.target.uuid + "_"));
                    QVERIFY2(files.first().endsWith(".kmz"), qPrintable(files.first()));
                    const QString keptPath = kept.filePath(files.first());
                    QCOMPARE(readLocal(keptPath), QString::fromLatin1(rig.oldKmz.toHex()));
                    QVERIFY(log.contains("Device mission backup kept: " + keptPath));
                    QVERIFY2(snack.endsWith(" (backup: " + keptPath + ")"), qPrintable(snack));
                }
            } else {
                // After both uploads the new KMZ stays, even though the send is reported as
                // failed.
                QCOMPARE(kmz, std::optional<QByteArray>(rig.newKmz));
                QCOMPARE(backupFiles(rig), QStringList{});
            }
            // On MTP each failing row of this branch is read as a lost device; on ADB and iOS it
            // never is.
            const bool lost = type == ConnectionType::mtp;
            QCOMPARE(log.contains("MTP device/path disappeared during transfer. Refreshing devices."), lost);
            if (lost) {
                // The device list is scanned again, then the fetches resume.
                QVERIFY(spinUntil([&] { return rig.uiLog().contains(kResumed); }));
                QVERIFY(loggedInOrder(rig.uiLog(), {"MTP device/path disappeared during transfer. Refreshing devices.",
                                                    "Refreshing connected devices...", "Total devices found: " + QString::number(vanish ? 0 : 1) + ".",
                                                    kResumed}));
                QCOMPARE(rig.transport.callLines("getConnectedDevices").size(), 1);
                // The selection survives only if the rescan still finds the device.
                QCOMPARE(rig.state->selectedDevice.has_value(), !vanish);
            } else {
                QVERIFY(rig.transport.callLines("getConnectedDevices").isEmpty());
            }
        }
        // These end-state rules hold for every row: no staging leftovers, no busy marks, and
        // fetches resumed.
        QVERIFY(rig.stagingLeftovers().isEmpty());
        QVERIFY(!rig.state->sendingToDevice);
        QVERIFY(!rig.state->sendFlowActive);
        QVERIFY(spinUntil([&] { return !rig.state->backgroundFetchesPaused; }));
    }

    // Without the support folder the backup stays in the staging folder, which outlives a
    // failed write-back and a screen that went away during the upload.
    void backupKeptInStagingWithoutSupportFolder_data()
    {
        QTest::addColumn<bool>("abandon");
        QTest::newRow("write-back failed") << false;
        QTest::newRow("abandoned") << true;
    }
    void backupKeptInStagingWithoutSupportFolder()
    {
        QFETCH(bool, abandon);
        SendRig rig(ConnectionType::iosAfc);
        // With the support folder unusable, the backup has nowhere to go but the staging folder.
        rig.fx.paths.failing << QStringLiteral("support");
        if (abandon) {
            HoldPoint hold = rig.transport.holdOn(QStringLiteral("pushFile"), rig.kmzDestination());
            auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
            QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
            rig.state.reset();
            hold.release();
            QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(sending)));
        } else {
            // The device vanishes from the second call onward, so the write-back fails too.
            rig.transport.vanishFromCall(1, DeviceStateError(QStringLiteral("ERROR: Device 00008110 not found!")));
            rig.sendAndWait();
        }
        const QStringList left = rig.stagingLeftovers();
        QCOMPARE(left.size(), 1);
        const QString staging = rig.fx.paths.path("tmp/" + left.first());
        // In staging the backup is named device_backup.kmz.
        QCOMPARE(readLocal(staging + "/device_backup.kmz"), QString::fromLatin1(rig.oldKmz.toHex()));
        if (!abandon)
            QVERIFY(rig.fx.snacks.texts().value(0).endsWith(" (backup: " + staging + ")"));
        // The staging folder is kept on purpose here, so the test removes it itself.
        QDir(staging).removeRecursively();
    }

    // A local KMZ saved over after the folder scan goes out with the preview of the bytes
    // sent, not with the one cached for the file the scan saw.
    void previewOfFileSavedOverAfterScan()
    {
        SendRig rig(ConnectionType::mtp, true);
        rig.state->localFolderPath = rig.localDir.path();
        // The scan records the file's fingerprint.
        await(rig.state->scanLocalMissions());
        QVERIFY(rig.state->localMissionFingerprints.contains(rig.local.path));
        // The preview cached for the scanned bytes.
        const std::optional<QByteArray> scanned = await(rig.state->loadLocalPreview(rig.local).wait());
        QVERIFY(scanned && !scanned->isEmpty());

        const QByteArray saved = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(30, 9.0, 46.0)),
                                                     KmzBuilder::templateWithAuthor("Quorvix Planner"));
        writeTestFile(rig.local.path, saved);
        {
            QFile file(rig.local.path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Moving the modification time 60 s on makes the file differ from what the scan saw.
            QVERIFY(file.setFileTime(QFileInfo(rig.local.path).lastModified().addSecs(60),
                                     QFileDevice::FileModificationTime));
        }
        rig.sendAndWait();

        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
        QCOMPARE(rig.transport.fileBytes(rig.device.id, rig.kmzDestination()), std::optional<QByteArray>(saved));
        const std::optional<QByteArray> sent = rig.transport.fileBytes(rig.device.id, *rig.target.previewPath);
        // The preview the sent bytes should have, rendered straight from them.
        const std::optional<QByteArray> expected =
            await(rig.realRenderer.renderPreview(saved, rig.state->sharedPreviewBackground, rig.local.fileName));
        QVERIFY(expected && expected != scanned);
        QVERIFY(sent == expected);
    }

    // A backup that cannot be read stops the send before the device is written.
    void backupFailureStopsBeforeWriting()
    {
        SendRig rig(ConnectionType::mtp);
        // pullFile is where the backup is taken; a failure there lands in resolve_destination,
        // before any push.
        rig.transport.failOn(QStringLiteral("pullFile"), {}, FileSystemError(QStringLiteral("Cannot write local file"), "x"));
        rig.sendAndWait();
        QVERIFY(rig.transport.callLines("pushFile").isEmpty());
        QCOMPARE(extraText(*findEvent(rig.fx.usage, "import_fail"), "phase"), QStringLiteral("resolve_destination"));
        // Not a lost-device text.
        QVERIFY(rig.transport.callLines("getConnectedDevices").isEmpty());
    }

    void updateGateCountdown_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("seconds");
        // Up to four sends there is no countdown.
        for (int count : {0, 1, 2, 3, 4})
            QTest::addRow("%d", count) << count << 0;
        // The countdown is 3 s at 5 sends and 6 s at 8, and stays at 10 s from 12 up.
        QTest::newRow("5") << 5 << 3;
        QTest::newRow("8") << 8 << 6;
        QTest::newRow("12") << 12 << 10;
        QTest::newRow("20") << 20 << 10;
    }
    void updateGateCountdown()
    {
        QFETCH(int, count);
        QFETCH(int, seconds);
        SendRig rig(ConnectionType::adb);
        rig.promptBothGates();
        // The counter is set after the gates are prompted, so it is the value the gate reads.
        rig.state->mandatoryUpdateTransferCount = count;
        // A fresh host drops the dialogs and answers set up by promptBothGates.
        rig.fx.dialogs = FakeDialogHost();
        // The dialog is kept open so its countdown can be read.
        rig.fx.dialogs.holdOpen(dialogkind::mandatoryUpdate);
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }));
        QCOMPARE(openGateSeconds(rig.fx.dialogs), seconds);
        // Refusing the mandatory-update dialog cancels before the send starts: no event, no
        // transport call.
        QVERIFY(rig.fx.dialogs.answer(dialogkind::mandatoryUpdate, false));
        await(std::move(sending));
        QCOMPARE(rig.fx.dialogs.openedKinds(), QStringList{dialogkind::mandatoryUpdate});
        QCOMPARE(rig.fx.dialogs.opened().first().properties.value("link").toString(), QStringLiteral("https://example.test/get"));
        QVERIFY(rig.uiLog().contains("Send to device cancelled due to mandatory update warning."));
        QVERIFY(!rig.fx.usage.eventNames().contains("import_start"));
        QVERIFY(rig.transport.calls().isEmpty());
        QVERIFY(!rig.state->backgroundFetchesPaused);
        QVERIFY(!rig.state->sendFlowActive);
    }

    void authorGate_data()
    {
        QTest::addColumn<QByteArray>("kmz");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<QString>("detected");
        const QByteArray route = KmzBuilder::waylines(KmzBuilder::routeOf(4));
        // The brand check ignores case and also matches inside a longer author name.
        QTest::newRow("brand upper") << KmzBuilder::mission(route, KmzBuilder::templateWithAuthor("QUORVIX")) << false << "";
        QTest::newRow("brand inside") << KmzBuilder::mission(route, KmzBuilder::templateWithAuthor("myQuorvPlanner")) << false << "";
        QTest::newRow("other author") << KmzBuilder::mission(route, KmzBuilder::templateWithAuthor("DJI Fly")) << true << "DJI Fly";
        // A missing author, a file that is not a zip, and an empty file all report "missing".
        QTest::newRow("no author") << KmzBuilder::mission(route, "<kml><Document/></kml>") << true << "missing";
        QTest::newRow("not a zip") << QByteArray("not a zip at all") << true << "missing";
        QTest::newRow("empty file") << QByteArray() << true << "missing";
    }
    void authorGate()
    {
        QFETCH(QByteArray, kmz);
        QFETCH(bool, dialog);
        QFETCH(QString, detected);
        SendRig rig(ConnectionType::mtp);
        writeTestFile(rig.local.path, kmz);
        rig.fx.dialogs = FakeDialogHost();
        // Both dialogs refuse, so whichever opens first ends the send and no other dialog opens.
        rig.fx.dialogs.queueAnswer(dialogkind::authorWarning, false);
        rig.fx.dialogs.queueAnswer(dialogkind::confirmOverwrite, false);
        rig.sendAndWait();
        if (!dialog) {
            QCOMPARE(rig.fx.dialogs.openedKinds(), QStringList{dialogkind::confirmOverwrite});
            QVERIFY(!findEvent(rig.fx.usage, "non_quorv_detected"));
            QVERIFY(rig.uiLog().contains("Send to device cancelled."));
            return;
        }
        QCOMPARE(rig.fx.dialogs.openedKinds(), QStringList{dialogkind::authorWarning});
        const UsageEvent *event = findEvent(rig.fx.usage, "non_quorv_detected");
        QVERIFY(event);
        QCOMPARE(event->screen, QStringLiteral("home_transfer_gate"));
        QCOMPARE(event->result, std::optional<QString>("warning_shown"));
        QCOMPARE(event->detectedAuthor, std::optional<QString>(detected));
        QVERIFY(rig.uiLog().contains("Send to device cancelled after mission source warning."));
        QVERIFY(!rig.fx.usage.eventNames().contains("import_start"));
        QVERIFY(!rig.state->backgroundFetchesPaused);
    }

    void authorGateCountdown()
    {
        // The author-warning countdown is 0 s at 19 sends and 3 s at 20.
        for (const auto &[count, seconds] : {std::pair{19, 0}, std::pair{20, 3}}) {
            SendRig rig(ConnectionType::mtp);
            rig.promptBothGates();
            // With no update info, the mandatory-update gate does not open first.
            rig.state->updateInfo.reset();
            rig.state->nonQuorvTransferCount = count;
            rig.fx.dialogs = FakeDialogHost();
            rig.fx.dialogs.holdOpen(dialogkind::authorWarning);
            auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
            QVERIFY(spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }));
            QCOMPARE(openGateSeconds(rig.fx.dialogs), seconds);
            rig.fx.dialogs.closeTop();
            await(std::move(sending));
            // Closed without an answer: a refusal.
            QVERIFY(rig.uiLog().contains("Send to device cancelled after mission source warning."));
        }
    }

    void confirmRefused_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::newRow("no") << QVariant(false);
        // An invalid QVariant stands for a dialog dismissed without an answer; it refuses like
        // "no".
        QTest::newRow("dismissed") << QVariant();
    }
    void confirmRefused()
    {
        QFETCH(QVariant, answer);
        SendRig rig(ConnectionType::adb);
        rig.fx.dialogs = FakeDialogHost();
        rig.fx.dialogs.queueAnswer(dialogkind::confirmOverwrite, answer);
        // The screen's transfer buttons follow the send's mark: its last update sees it off.
        std::optional<bool> markAtLastUpdate;
        // The handler overwrites the value on each emission, so it ends up holding the mark seen
        // at the last update.
        QObject::connect(&*rig.state, &HomePageState::changed, &*rig.state,
                         [&] { markAtLastUpdate = rig.state->sendFlowActive; });
        rig.sendAndWait();
        QCOMPARE(markAtLastUpdate, std::optional<bool>(false));
        QVERIFY(rig.uiLog().contains("Send to device cancelled."));
        // A refused confirmation sends no usage event and makes no transport call.
        QVERIFY(rig.fx.usage.eventNames().isEmpty());
        QVERIFY(rig.transport.calls().isEmpty());
        QVERIFY(!rig.state->backgroundFetchesPaused);
    }

    void counterFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("count");
        QTest::newRow("seven") << QByteArray("7\n") << 7;
        // Text, a negative number and a missing file all count as 0.
        QTest::newRow("text") << QByteArray("abc") << 0;
        QTest::newRow("negative") << QByteArray("-3") << 0;
        QTest::newRow("missing") << QByteArray() << 0;
    }
    void counterFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, count);
        SendRig rig(ConnectionType::mtp);
        // For the missing row no file is written.
        if (!content.isEmpty()) {
            writeTestFile(rig.fx.supportFile("mandatory_update_transfer_count.txt"), content);
            writeTestFile(rig.fx.supportFile("non_quorv_transfer_count.txt"), content);
        }
        rig.promptBothGates();
        QCOMPARE(rig.state->mandatoryUpdateTransferCount, count);
        QCOMPARE(rig.state->nonQuorvTransferCount, count);
        rig.sendAndWait();
        // Each file ends with count + 1 in decimal and no newline: "7\n" becomes "8".
        QCOMPARE(readLocal(rig.fx.supportFile("mandatory_update_transfer_count.txt")),
                 QString::fromLatin1(QByteArray::number(count + 1).toHex()));
        QCOMPARE(readLocal(rig.fx.supportFile("non_quorv_transfer_count.txt")),
                 QString::fromLatin1(QByteArray::number(count + 1).toHex()));
    }

    // A send without a gate dialog leaves the counters alone.
    void countersNeedTheirDialog()
    {
        SendRig rig(ConnectionType::mtp);
        // The counters are loaded without prompting the gates, so no gate dialog opens during the
        // send.
        await(rig.state->initMandatoryUpdateTransferCounter());
        await(rig.state->initNonQuorvTransferCounter());
        rig.sendAndWait();
        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
        QCOMPARE(rig.state->mandatoryUpdateTransferCount, 0);
        // Without the dialog, the non-Quorv counter file is never created.
        QVERIFY(!QFileInfo::exists(rig.fx.supportFile("non_quorv_transfer_count.txt")));
    }

    void localFileDeletedAfterListing()
    {
        SendRig rig(ConnectionType::adb);
        QFile::remove(rig.local.path);
        // With the local folder set, the failure's rescan reports 0 missions.
        rig.state->localFolderPath = rig.localDir.path();
        rig.sendAndWait();
        QCOMPARE(rig.fx.snacks.texts(), QStringList{"Failed to send to device: FileSystemException: Local mission file not "
                                                    "found, path = '" + rig.local.path + "'"});
        QCOMPARE(rig.fx.snacks.shown.first().duration, SnackDuration::failure);
        const UsageEvent *fail = findEvent(rig.fx.usage, "import_fail");
        QVERIFY(fail);
        QCOMPARE(fail->result, std::optional<QString>("local_file_missing"));
        // Here the keys lack local_mission_size, since the file is gone; failureEventExtras shows
        // the key present.
        QCOMPARE(extraKeys(*fail), (QStringList{"phase", "local_mission_name", "local_mission_path", "target_uuid",
                                                "target_mission_path", "target_preview_path", "target_storage_label"}));
        QCOMPARE(extraText(*fail, "phase"), QStringLiteral("local_preflight"));
        QVERIFY(spinUntil([&] { return rig.uiLog().contains("Local missions found: 0."); }));
        // The missing file is caught before any gate dialog opens or fetches are paused.
        QVERIFY(rig.fx.dialogs.opened().isEmpty());
        QVERIFY(!rig.uiLog().contains(kPaused));
        QCOMPARE(rig.state->devicePreviewGeneration, 0);
        QVERIFY(rig.uiLog().contains("Local mission file not found: " + rig.local.path));
    }

    // A local file beyond the largest KMZ is refused before it is read, and the device keeps
    // its mission.
    void oversizedLocalFileIsRefusedUnread()
    {
        SendRig rig(ConnectionType::adb);
        // The sparse file is as large as kOversizedKmzBytes without taking that much disk.
        writeSparseFile(rig.local.path, kOversizedKmzBytes);
        // Its author cannot be read either: the user sends it anyway.
        rig.fx.dialogs.queueAnswer(dialogkind::authorWarning, true);
        // Peak resident memory may grow by less than a quarter of the file size, which shows the
        // file was never read into memory.
        const qint64 peak = peakResidentBytes();
        rig.sendAndWait();
        QVERIFY(peakResidentBytes() - peak < kOversizedKmzBytes / 4);
        QCOMPARE(rig.fx.usage.eventNames().filter("import"), (QStringList{"import_start", "import_fail"}));
        const QString snack = rig.fx.snacks.texts().value(0);
        QVERIFY2(snack.startsWith("Failed to send to device: FileSystemException: File is too large"), qPrintable(snack));
        QCOMPARE(rig.transport.fileBytes(rig.device.id, rig.kmzDestination()), std::optional<QByteArray>(rig.oldKmz));
    }

    // A failure event names the target and the local file, in a fixed key order.
    void failureEventExtras()
    {
        SendRig rig(ConnectionType::iosAfc);
        // The iOS preview push fails after the KMZ was written.
        rig.transport.failOn(QStringLiteral("pushFile"), *rig.target.previewPath,
                             ProcessError("afcclient", {"put"}, "ERROR: write failed", 1));
        rig.sendAndWait();
        const UsageEvent *fail = findEvent(rig.fx.usage, "import_fail");
        QCOMPARE(extraKeys(*fail), (QStringList{"phase", "local_mission_name", "local_mission_path", "local_mission_size",
                                                "target_uuid", "target_mission_path", "target_preview_path",
                                                "target_storage_label"}));
        QCOMPARE(extraText(*fail, "phase"), QStringLiteral("upload_preview"));
        QVERIFY(fail->durationMs.has_value());
        QVERIFY(fail->errorMessage->contains("write failed"));
        // iOS: a failed preview after the KMZ is a failed send, never a lost MTP device.
        QVERIFY(rig.transport.callLines("getConnectedDevices").isEmpty());
        // The failed send left the device's mission as it was.
        QCOMPARE(rig.transport.fileBytes(rig.device.id, rig.kmzDestination()), std::optional<QByteArray>(rig.oldKmz));
    }

    // A target without a preview gets none and the skip is logged.
    void targetWithoutPreview()
    {
        SendRig rig(ConnectionType::mtp);
        rig.target.previewAvailable = false;
        rig.target.previewPath.reset();
        // The selection must match the target, or the send is cancelled as a changed selection.
        rig.state->selectedDeviceMission = rig.target;
        rig.sendAndWait();
        QVERIFY(rig.uiLog().contains("Preview overwrite skipped: generated=true targetPreviewAvailable=false "
                                     "targetPreviewPath=null"));
        // Only the KMZ is pushed.
        QCOMPARE(rig.transport.callLines("pushFile").size(), 1);
        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
    }

    void raceSecondSendWhileGateWaits()
    {
        SendRig rig(ConnectionType::adb);
        rig.promptBothGates();
        rig.fx.dialogs = FakeDialogHost();
        rig.fx.dialogs.holdOpen(dialogkind::mandatoryUpdate);
        auto first = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }));
        // A second send while the first one's gate is open is refused and logs kSelectBoth once.
        rig.sendAndWait();
        QCOMPARE(rig.uiLog().filter(kSelectBoth).size(), 1);
        QVERIFY(rig.fx.dialogs.answer(dialogkind::mandatoryUpdate, false));
        await(std::move(first));
        // The first send, refused at its gate, opens no further dialog.
        QCOMPARE(rig.fx.dialogs.opened().size(), 1);
        QVERIFY(!rig.fx.usage.eventNames().contains("import_start"));
    }

    void raceSelectionChangesDuringConfirm_data()
    {
        QTest::addColumn<bool>("otherDevice");
        QTest::newRow("device") << true;
        QTest::newRow("mission") << false;
    }
    void raceSelectionChangesDuringConfirm()
    {
        QFETCH(bool, otherDevice);
        SendRig rig(ConnectionType::adb);
        rig.fx.dialogs = FakeDialogHost();
        rig.fx.dialogs.holdOpen(dialogkind::confirmOverwrite);
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }));
        if (otherDevice) {
            // Changing the selected device or mission while the confirmation is open cancels the
            // send even after a yes.
            rig.state->selectedDevice = kAdbOther;
        } else {
            Mission other = rig.target;
            other.missionPath = rig.root() + "/" + kUuidA + "/" + kUuidA + ".kmz";
            rig.state->selectedDeviceMission = other;
        }
        QVERIFY(rig.fx.dialogs.answer(dialogkind::confirmOverwrite, true));
        await(std::move(sending));
        QVERIFY(rig.uiLog().contains("Send to device cancelled."));
        QVERIFY(!rig.fx.usage.eventNames().contains("import_start"));
        QVERIFY(rig.transport.callLines("pushFile").isEmpty());
    }

    // A re-counted copy of the same mission is no change of the target.
    void recountedTargetIsTheSame()
    {
        SendRig rig(ConnectionType::mtp);
        rig.fx.dialogs = FakeDialogHost();
        rig.fx.dialogs.holdOpen(dialogkind::confirmOverwrite);
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }));
        // Only the waypoint count differs, so the send goes on.
        rig.state->selectedDeviceMission = rig.target.withWaypointCount(99);
        QVERIFY(rig.fx.dialogs.answer(dialogkind::confirmOverwrite, true));
        await(std::move(sending));
        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
    }

    void raceSelectionChangesDuringTransfer_data()
    {
        QTest::addColumn<ConnectionType>("type");
        QTest::newRow("adb") << ConnectionType::adb;
        QTest::newRow("mtp") << ConnectionType::mtp;
    }
    void raceSelectionChangesDuringTransfer()
    {
        QFETCH(ConnectionType, type);
        SendRig rig(type);
        HoldPoint hold = rig.transport.holdOn(QStringLiteral("pushFile"), rig.kmzDestination());
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        // The selection moves to another device while the KMZ push is held.
        rig.state->selectedDevice = Device{QStringLiteral("OTHER"), QStringLiteral("Other"), type};
        const qsizetype callsBefore = rig.transport.calls().size();
        hold.release();
        await(std::move(sending));
        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
        // The list of the newly selected device is left alone.
        QVERIFY(rig.state->deviceMissions.isEmpty());
        QCOMPARE(rig.state->selectedDeviceMission->modified, rig.target.modified);
        // No re-read of the mission for the list.
        QCOMPARE(rig.transport.callLines("getLastModified").size(), type == ConnectionType::adb ? 1 : 0);
        // The send keeps running on the old device after the selection change.
        QVERIFY(rig.transport.calls().size() > callsBefore);
    }

    void downloadDuringSendIsIgnored()
    {
        SendRig rig(ConnectionType::adb);
        rig.state->localFolderPath = rig.localDir.path();
        HoldPoint hold = rig.transport.holdOn(QStringLiteral("pushFile"), rig.kmzDestination());
        auto sending = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        const qsizetype callsBefore = rig.transport.calls().size();
        // Device downloads during a send return without transport calls or log lines.
        await(rig.state->downloadMissionKmz(rig.target));
        await(rig.state->downloadMissionPreview(rig.target));
        QCOMPARE(rig.transport.calls().size(), callsBefore);
        QVERIFY(rig.uiLog().filter("Downloading").isEmpty());
        // The local preview save stays free.
        await(rig.state->downloadLocalMissionPreview(rig.local));
        QVERIFY(QFileInfo::exists(rig.localDir.filePath("route_preview.png")));
        hold.release();
        await(std::move(sending));
        QCOMPARE(rig.fx.usage.eventNames().last(), QStringLiteral("import_ok"));
    }

    void sendRefusedWhileDownloading()
    {
        SendRig rig(ConnectionType::adb);
        rig.state->downloadingFromDevice = true;
        rig.sendAndWait();
        // The log holds only the refusal line.
        QCOMPARE(rig.uiLog(), QStringList{kSelectBoth});
    }

    // Two requests in one turn of the loop (a double click, the button and the context
    // menu, a send and a download): the first marks itself before it waits, the second is
    // refused.
    void requestsInOneTurnStartOne_data()
    {
        QTest::addColumn<QString>("second");
        QTest::newRow("send, send") << "send";
        QTest::newRow("send, KMZ download") << "kmz";
        QTest::newRow("send, preview download") << "preview";
    }
    void requestsInOneTurnStartOne()
    {
        QFETCH(QString, second);
        SendRig rig(ConnectionType::adb);
        rig.state->localFolderPath = rig.localDir.path();
        auto first = rig.state->sendLocalMissionToSelectedDevice(rig.local);
        // The first send marks itself synchronously, before its first wait.
        QVERIFY(rig.state->sendFlowActive);
        auto other = second == "send"  ? rig.state->sendLocalMissionToSelectedDevice(rig.local)
                     : second == "kmz" ? rig.state->downloadMissionKmz(rig.target)
                                       : rig.state->downloadMissionPreview(rig.target);
        // The second request is awaited first; it was refused at once.
        await(std::move(other));
        await(std::move(first));
        QCOMPARE(rig.fx.usage.eventNames().count("import_start"), 1);
        QCOMPARE(rig.uiLog().filter("Overwrite completed").size(), 1);
        QCOMPARE(rig.fx.dialogs.openedKinds().count(dialogkind::confirmOverwrite), 1);
        QVERIFY(rig.uiLog().filter("Downloading").isEmpty());
        QVERIFY(!rig.state->sendFlowActive);
    }

    void helpers()
    {
        QVERIFY(HomePageState::isLikelyMtpDeviceLostError("WPD: Parent Path Not Found (0x80070002)"));
        QVERIFY(HomePageState::isLikelyMtpDeviceLostError("libusb_claim_interface() = -3"));
        QVERIFY(!HomePageState::isLikelyMtpDeviceLostError("Access denied"));
        QCOMPARE(HomePageState::extensionFromPath("a/b.JPEG"), QStringLiteral("jpeg"));
        // The extension is lower-cased; an empty or missing extension gives "png".
        QCOMPARE(HomePageState::extensionFromPath("a/b."), QStringLiteral("png"));
        QCOMPARE(HomePageState::extensionFromPath("a/b"), QStringLiteral("png"));
        Mission mission;
        mission.missionPath = "/r/w/u/u.kmz";
        // The waypoint root lies two levels above the KMZ: "/r/w/u/u.kmz" gives "/r/w".
        QCOMPARE(HomePageState::waypointRootFromMission(mission), QStringLiteral("/r/w"));
        mission.missionPath = "/u.kmz";
        // A path too short for two levels comes back unchanged.
        QCOMPARE(HomePageState::waypointRootFromMission(mission), QStringLiteral("/u.kmz"));
    }
};

QTEST_MAIN(HomeTransferTest)
#include "tst_home_transfer.moc"
