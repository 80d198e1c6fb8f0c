/*
 * Builds a send-to-device test scene: a home page state whose selected device mission lives in a
 * RecordingTransport, plus a local KMZ ready to overwrite it. The constructor seeds the device
 * files and the matching selected Mission, writes the new KMZ locally, registers the transport
 * with the fixture and queues an overwrite confirmation. Tests then call sendAndWait, optionally
 * after promptBothGates, and inspect the transport, staging folders and UI log. The destructor
 * waits for the state's lifetime tokens to drain before the state is destroyed.
 */
#include "support/send_rig.h"

#include "support/kmz_builder.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QImage>

namespace quorvix::test {

using namespace missionfx;

QByteArray TinyPreviewRenderer::png()
{
    // Encodes a fresh 40x30 single-colour image to PNG in memory on each call.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(20, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QCoro::Task<std::optional<QByteArray>> TinyPreviewRenderer::renderPreview(QByteArray kmz, std::optional<QByteArray>,
                                                                          QString)
{
    // The count and the hook run before the empty check, so a render of an empty KMZ is still
    // counted and seen by onRender.
    ++renders;
    if (onRender)
        onRender();
    if (kmz.isEmpty())
        co_return std::nullopt;
    co_return png();
}

SendRig::SendRig(ConnectionType type, bool useRealRenderer)
{
    QString previewExtension;
    // Each connection type gets its own device, mission root, preview extension and write model;
    // ADB keeps the transport's default in-place model.
    switch (type) {
    case ConnectionType::adb:
        device = kAdb;
        m_root = kV5Upper;
        previewExtension = QStringLiteral("png");
        break;
    case ConnectionType::mtp:
        device = kMtp;
        m_root = kMtpV5;
        previewExtension = QStringLiteral("png");
        transport.setWriteModel(RecordingTransport::WriteModel::deleteBeforeCreate);
        break;
    case ConnectionType::iosAfc:
        device = kIos;
        m_root = kIosRoot;
        previewExtension = QStringLiteral("jpg");
        transport.setWriteModel(RecordingTransport::WriteModel::removeFirst);
        break;
    }
    // The seeded device mission and target share the same uuid, time 1700000000 and 3 waypoints,
    // so the selection matches the device files.
    const QString uuid = kUuidC;
    oldKmz = kmzWithWaypoints(3);
    addMission(transport, device, m_root, uuid, at(1700000000), previewExtension, 3);
    transport.addFile(device.id, m_root + QStringLiteral("/map_preview/temp/temp.jpg"), "TMP");
    target.uuid = uuid;
    target.missionPath = QStringLiteral("%1/%2/%2.kmz").arg(m_root, uuid);
    target.previewPath = QStringLiteral("%1/map_preview/%2/%2.%3").arg(m_root, uuid, previewExtension);
    target.previewAvailable = true;
    target.modified = at(1700000000);
    target.waypointCount = 3;
    target.storageLabel = QStringLiteral("Internal");

    // The local mission has 12 waypoints and is stamped 1000 s later than the device mission.
    newKmz = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(12)),
                                 KmzBuilder::templateWithAuthor("Quorvix Planner"));
    local.fileName = QStringLiteral("route.kmz");
    local.path = localDir.filePath(local.fileName);
    local.modified = at(1700001000);
    writeTestFile(local.path, newKmz);

    QDir().mkpath(fx.paths.path(QStringLiteral("tmp")));
    // A device refresh (after a lost MTP device) scans this transport and finds the device.
    transport.setDevices({device});
    fx.transports[type] = &transport;
    HomeServices services = fx.services();
    services.renderer = useRealRenderer ? static_cast<PreviewRenderer *>(&realRenderer) : &tinyRenderer;
    fx.locale.code = QStringLiteral("en");
    state = std::make_unique<HomePageState>(services);
    state->appVersion = QStringLiteral("1.7.1+260511");
    state->missionServices.emplace(type, std::make_unique<MissionService>(transport, [](const QString &) {}, false));
    state->selectedDevice = device;
    state->selectedDeviceMission = target;
    state->selectedLocalMission = local;
    // Only one answer is queued, so the send's overwrite dialog is accepted once.
    fx.dialogs.queueAnswer(dialogkind::confirmOverwrite, true);
}

SendRig::~SendRig()
{
    // The wait is capped at a fixed 1000 ms; if tokens remain after that, destruction goes ahead
    // anyway.
    if (state)
        spinUntil([this] { return state->lifetime.tokensInUse() == 0; }, 1000);
}

QString SendRig::kmzDestination() const
{
    // For ADB the file sits in the mission's folder as uuid.kmz; other types overwrite missionPath
    // itself.
    if (device.connectionType == ConnectionType::adb)
        return MissionService::dirname(target.missionPath) + QLatin1Char('/') + target.uuid + QStringLiteral(".kmz");
    return target.missionPath;
}

QStringList SendRig::stagingLeftovers() const
{
    return QDir(fx.paths.path(QStringLiteral("tmp"))).entryList({QStringLiteral("quorvix-overwrite-*")}, QDir::Dirs);
}

void SendRig::promptBothGates()
{
    // A mandatory update plus a KMZ authored by "DJI Fly" make both gates prompt; both queued
    // answers use the same dialog kind and are consumed in order.
    UpdateInfo info;
    info.updateAvailable = true;
    info.mandatory = true;
    info.latestVersion = QStringLiteral("9.0.0");
    info.downloadUrl = QStringLiteral("https://example.test/get");
    state->updateInfo = info;
    newKmz = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(12)), KmzBuilder::templateWithAuthor("DJI Fly"));
    writeTestFile(local.path, newKmz);
    fx.dialogs.queueAnswer(dialogkind::mandatoryUpdate, true);
    fx.dialogs.queueAnswer(dialogkind::authorWarning, true);
    await(state->initMandatoryUpdateTransferCounter());
    await(state->initNonQuorvTransferCounter());
}

void SendRig::sendAndWait()
{
    // Uses await's default scaled 60 s limit, so a hung send throws instead of blocking the run.
    await(state->sendLocalMissionToSelectedDevice(local));
}

} // namespace quorvix::test
