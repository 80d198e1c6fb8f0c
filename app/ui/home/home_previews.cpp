/*
 * Supplies the mission tiles' preview pictures for device missions and for local KMZ files. Device
 * previews come from a memory map, then a disk tier of one file per key, then the device, with MTP
 * reads retried; a later look at a cached picture queues a throttled re-read, run in up to four
 * lanes, that replaces it only when the device gives different bytes. Local previews come from a
 * per-path disk slot checked against the file's fingerprint, or are rendered from the KMZ over the
 * shared background through lanes that each run one job at a time. Pending loads are shared per
 * key, and tiles ask again when previewRevision moves on.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/platform.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"
#include "ui/models/preview_image_provider.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <chrono>

namespace quorvix {

using homefiles::joinPath;

namespace {

const QString kLocalKeyTag = QStringLiteral("bundle_bg_v4");
const QString kBackgroundFile = QStringLiteral("preview_bg_1200x900_v3.bin");
const QString kBackgroundAssetKey = QStringLiteral("asset/branding/preview_background_1200x900.jpg");
// A cached picture is re-read from the device at most once per 8000 ms unless forced.
constexpr qint64 kLazyRefreshThrottleMs = 8000;
// A refresh of a list of thousands re-reads every preview: a few at a time, so that the
// device, the process table and the tiles' own loads are not swamped.
constexpr int kLazyRefreshLanes = 4;
constexpr std::chrono::milliseconds kRefreshedPreviewsShowDelay{100};
// MTP reads get three tries with pauses of attempt times 180 ms between them, so 180 ms then 360
// ms; other connections get one try.
constexpr int kMtpPreviewTries = 3;
constexpr int kMtpRetryStepMs = 180;
// The JPEG quality used when a preview is sent as jpg.
constexpr int kJpegQuality = 92;

// A device mission's preview is cached under its preview's path, or its KMZ's without one.
QString previewBaseKeyUnder(const QString &devicePrefix, const Mission &mission)
{
    const bool hasPreviewPath = mission.previewPath && !mission.previewPath->isEmpty();
    return devicePrefix + (hasPreviewPath ? *mission.previewPath : mission.missionPath);
}

PendingBytes readyBytes(std::optional<QByteArray> bytes)
{
    return PendingBytes::ready(std::move(bytes));
}

// An empty array counts as no picture, like an absent one.
bool hasBytes(const std::optional<QByteArray> &bytes)
{
    return bytes && !bytes->isEmpty();
}

// Only missions whose device reports a preview with a non-empty path can be re-read lazily or
// forced.
bool hasDevicePreview(const Mission &mission)
{
    return mission.previewAvailable && mission.previewPath && !mission.previewPath->isEmpty();
}

// Disk-tier files are written under a temporary name and renamed into place, so a full disk
// or a kill leaves the old entry or none, never a part of one; flushed but not synced, as
// they are only a cache. A write never fails an operation.
bool writeCacheFile(const QString &path, const QByteArray &bytes)
{
    try {
        local_files::writeFileReplacing(path, bytes);
        return true;
    } catch (const FileSystemError &) {
        return false;
    }
}

// The copy of the shared background goes to disk on a worker: start-up does not wait for it.
// Written on a local-file worker; a failure leaves a miss.
QCoro::Task<> writeCacheFileInBackground(QString path, QByteArray bytes)
{
    try {
        auto writing = storage_work::onLocalWorker(storage_work::parentFolder(path), [path, bytes] { return writeCacheFile(path, bytes); });
        co_await std::move(writing);
    } catch (const std::exception &) {
    }
}

// Decoded small: only whether the bytes hold a whole picture matters here.
bool decodesAsImage(const QByteArray &bytes)
{
    return !bytes.isEmpty() && !PreviewImageProvider::decodeScaled(bytes, QSize(64, 64), Qt::KeepAspectRatio).isNull();
}

// A disk-tier picture, read and decoded on a local-file worker: its bytes when the file
// holds a whole picture. An empty or undecodable file (cut by a full disk, say) is a miss and
// is removed, so it cannot come back once the disk has room again; so is a folder that does
// not answer.
QCoro::Task<std::optional<QByteArray>> readCachedPicture(QString path)
{
    auto reading = storage_work::onLocalWorker(storage_work::parentFolder(path), [path]() -> std::optional<QByteArray> {
        QByteArray bytes;
        try {
            bytes = homefiles::readWholeFile(path);
        } catch (const FileSystemError &) {
            return std::nullopt;
        }
        if (!decodesAsImage(bytes)) {
            QFile::remove(path);
            return std::nullopt;
        }
        return bytes;
    });
    try {
        std::optional<QByteArray> bytes = co_await std::move(reading);
        co_return bytes;
    } catch (const FileSystemError &) {
        co_return std::nullopt;
    }
}

// Dereferences the folder, so callers check devicePreviewCacheDir first; the name is the stable
// hash of the key, so any key gives a usable file name.
QString devicePreviewFile(const std::optional<QString> &folder, const QString &key)
{
    return joinPath(*folder, HomePageState::stableCacheKey(key) + QStringLiteral(".bin"));
}

// PNG to JPEG; absent when the PNG does not decode or the encoder fails.
std::optional<QByteArray> pngToJpeg(const QByteArray &png)
{
    // Converted to RGB32 before encoding, so any alpha channel is dropped.
    QImage image;
    if (!image.loadFromData(png) || image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", kJpegQuality) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}

// What one render-lane job ended with, its value or the exception it threw, handed from runLaneJob
// to the caller that queued it.
struct LaneOutcome {
    std::optional<QByteArray> value;
    std::exception_ptr error;
};

} // namespace

// ---- keys ------------------------------------------------------------------------------

QString HomePageState::previewCacheNamespace() const
{
    // The app version is part of every key, so one version never reuses pictures cached by
    // another; before the version is known the keys use "unknown".
    const QString version = hasResolvedAppVersion() ? *appVersion : QStringLiteral("unknown");
    return QStringLiteral("preview_cache_v1|app:") + version;
}

QString HomePageState::devicePreviewCachePrefix(const Device &device) const
{
    // For example device id "d1" gives "<namespace>|d1:".
    return previewCacheNamespace() + QLatin1Char('|') + device.id + QLatin1Char(':');
}

QString HomePageState::deviceMissionPreviewCacheBaseKey(const Device &device, const Mission &mission) const
{
    return previewBaseKeyUnder(devicePreviewCachePrefix(device), mission);
}

QString HomePageState::deviceMissionPreviewCacheKey(const Device &device, const Mission &mission) const
{
    return missionPreviewKeyUnder(devicePreviewCachePrefix(device), mission);
}

QString HomePageState::missionPreviewKeyUnder(const QString &devicePrefix, const Mission &mission)
{
    // The modification time in ms ends the key, so an edited mission gets a new one: preview path
    // "/p.jpg" modified at 5000 gives "<prefix>/p.jpg|5000".
    return previewBaseKeyUnder(devicePrefix, mission) + QLatin1Char('|')
        + QString::number(mission.modified.toMSecsSinceEpoch());
}

QString HomePageState::localPreviewRuntimeCacheKey(const QString &path, std::optional<QString> versionOverride) const
{
    // A path with no fingerprint yet uses "0", the same default isLocalMissionStillCurrent
    // accepts.
    const QString version = versionOverride ? *versionOverride : localMissionFingerprints.value(path, QStringLiteral("0"));
    return kLocalKeyTag + QLatin1Char('|') + path + QLatin1Char('|') + version;
}

QString HomePageState::stableCacheKey(const QString &text)
{
    // Folds in the UTF-8 bytes one at a time (xor, then multiply, wrapping at 64 bits), so the
    // same text gives the same key in every run and the result can name disk files.
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : text.toUtf8()) {
        hash ^= quint64(quint8(byte));
        hash *= 0x100000001b3ULL;
    }
    // Read as signed; the magnitude of a negative value in unsigned arithmetic.
    const bool negative = (hash >> 63) != 0;
    const quint64 magnitude = negative ? ~hash + 1 : hash;
    QString digits = QString::number(magnitude, 16);
    if (negative)
        digits.prepend(QLatin1Char('-'));
    // Shorter results are padded with zeros on the left to 16 characters, e.g. "1a2b" becomes
    // "0000000000001a2b".
    return digits.rightJustified(16, QLatin1Char('0'));
}

bool HomePageState::bytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b)
{
    // The same object equals itself even when absent; two distinct absent values compare unequal.
    if (&a == &b)
        return true;
    if (!a || !b || a->size() != b->size())
        return false;
    return *a == *b;
}

// ---- revision of what tiles show -------------------------------------------------------

bool HomePageState::devicePreviewFetchesHeld() const
{
    // Device reads are held while background fetches are paused or a transfer to or from the
    // device runs.
    return backgroundFetchesPaused || sendingToDevice || downloadingFromDevice;
}

void HomePageState::bumpPreviewRevision()
{
    ++previewRevision;
    if (mounted)
        Q_EMIT previewRevisionChanged();
}

void HomePageState::notePreviewHoldFlags()
{
    const bool held = devicePreviewFetchesHeld();
    // Only the change from held to free moves the revision on, so tiles answered from memory while
    // held ask again once.
    if (m_previewsHeldAtLastLook && !held)
        bumpPreviewRevision();
    m_previewsHeldAtLastLook = held;
}

// ---- device previews -------------------------------------------------------------------

PendingBytes HomePageState::loadPreview(Mission mission)
{
    // Without a version or a selected device no key can be built, so nothing is loaded.
    if (!hasResolvedAppVersion() || !selectedDevice)
        return readyBytes(std::nullopt);
    const Device device = *selectedDevice;
    const QString key = deviceMissionPreviewCacheKey(device, mission);
    const auto existing = devicePreviewLoads.constFind(key);
    // A load already running or finished for this key is shared, so many tiles asking at once
    // start one read.
    if (existing != devicePreviewLoads.constEnd())
        return *existing;
    if (!devicePreviewFetchesHeld()) {
        // Published before the work starts, so that the work's own removals win.
        PendingBytes load = PendingBytes::deferred();
        devicePreviewLoads.insert(key, load);
        load.fulfil(loadPreviewInternal(device, std::move(mission), key, devicePreviewGeneration));
        return load;
    }
    // Nothing is stored: the tile asks again once the revision moves on.
    m_previewsHeldAtLastLook = true;
    // The changed hook is connected only once for the state's lifetime.
    if (!m_previewHoldWatch) {
        m_previewHoldWatch = true;
        connect(this, &HomePageState::changed, this, &HomePageState::notePreviewHoldFlags);
    }
    // The memory copy, or absent, is returned without storing a load.
    return readyBytes(devicePreviewBytes.value(key));
}

QCoro::Task<std::optional<QByteArray>> HomePageState::loadPreviewInternal(Device device, Mission mission, QString key,
                                                                           int generation)
{
    const LifetimeToken life = lifetime.token();
    // Stale when the device generation has moved on or reads are held; checked again after each
    // wait.
    const auto stale = [this, generation] { return generation != devicePreviewGeneration || devicePreviewFetchesHeld(); };
    if (stale()) {
        // The load entry is dropped so a later ask starts afresh; the memory copy, if any, is
        // still given.
        devicePreviewLoads.remove(key);
        co_return devicePreviewBytes.value(key);
    }
    const auto cached = devicePreviewBytes.constFind(key);
    // A memory hit is returned at once and also queues a throttled re-read, so an outdated picture
    // can be replaced later.
    if (cached != devicePreviewBytes.constEnd()) {
        const std::optional<QByteArray> bytes = *cached;
        scheduleLazyPreviewRefresh(key, bytes, device, mission);
        co_return bytes;
    }
    MissionService *service = missionServiceForDevice(device);
    // Without a service for the device the load is dropped, so a later ask can try again.
    if (!service) {
        devicePreviewLoads.remove(key);
        co_return std::nullopt;
    }

    if (devicePreviewCacheDir) {
        const QString file = devicePreviewFile(devicePreviewCacheDir, key);
        if (QFileInfo(file).isFile()) {
            if (stale()) {
                devicePreviewLoads.remove(key);
                co_return std::nullopt;
            }
            auto reading = readCachedPicture(file);
            const std::optional<QByteArray> bytes = co_await std::move(reading);
            life.check();
            // The read queues behind the cache folder's other work: a send's hold or a new load
            // that came meanwhile makes its picture an old one.
            if (stale()) {
                devicePreviewLoads.remove(key);
                co_return std::nullopt;
            }
            if (bytes) {
                devicePreviewBytes.insert(key, bytes);
                scheduleLazyPreviewRefresh(key, bytes, device, mission);
                co_return bytes;
            }
        }
    }

    const int tries = device.connectionType == ConnectionType::mtp ? kMtpPreviewTries : 1;
    std::optional<QByteArray> bytes;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (stale()) {
            devicePreviewLoads.remove(key);
            co_return std::nullopt;
        }
        try {
            auto reading = service->loadPreviewBytes(device, mission);
            // A throw counts as an empty read and is retried like one.
            bytes = co_await std::move(reading);
        } catch (const std::exception &) {
            bytes.reset();
        }
        life.check();
        // Empty bytes are a failed try as well.
        if (hasBytes(bytes))
            break;
        if (attempt < tries) {
            auto pause = Clock::instance().sleep(std::chrono::milliseconds(attempt * kMtpRetryStepMs));
            co_await std::move(pause);
            life.check();
        }
    }
    if (hasBytes(bytes)) {
        devicePreviewBytes.insert(key, bytes);
        if (devicePreviewCacheDir) {
            auto writing = writeCacheFileInBackground(devicePreviewFile(devicePreviewCacheDir, key), *bytes);
            // The write is awaited, but writeCacheFileInBackground swallows failures, so a disk
            // problem never fails the load.
            co_await std::move(writing);
            life.check();
        }
    } else {
        // A failed read is remembered as absent, so later asks are answered from memory without a
        // direct read; only a lazy re-read can replace it.
        devicePreviewBytes.insert(key, std::nullopt);
        if (device.connectionType == ConnectionType::iosAfc)
            log(QStringLiteral("Preview load failed for %1 (%2)")
                    .arg(mission.uuid, mission.previewPath.value_or(QStringLiteral("-"))));
    }
    co_return bytes;
}

void HomePageState::scheduleLazyPreviewRefresh(QString key, std::optional<QByteArray> currentBytes, Device device,
                                               Mission mission, bool force)
{
    // Skipped for missions without a device preview, while reads are held, and when the key is
    // already queued or running.
    if (!hasDevicePreview(mission) || devicePreviewFetchesHeld() || lazyPreviewRefreshKeys.contains(key))
        return;
    const QDateTime now = Clock::instance().now();
    const auto last = lazyPreviewRefreshTimes.constFind(key);
    // Refreshed at t=0, a look at t=5 s does nothing and one at t=9 s queues a re-read; force
    // skips only this check.
    if (!force && last != lazyPreviewRefreshTimes.constEnd() && last->msecsTo(now) < kLazyRefreshThrottleMs)
        return;
    // The time is recorded when the re-read is queued, not when it ends.
    lazyPreviewRefreshKeys.insert(key);
    lazyPreviewRefreshTimes.insert(key, now);
    lazyPreviewQueue.push_back(QueuedPreviewRefresh{std::move(key), std::move(currentBytes), std::move(device),
                                                    std::move(mission), devicePreviewGeneration});
    pumpLazyPreviewRefreshes();
}

void HomePageState::pumpLazyPreviewRefreshes()
{
    // A re-read that ends at once (its generation is gone) frees its lane inside this loop.
    if (lazyPreviewPumping)
        return;
    lazyPreviewPumping = true;
    // Starts jobs until four run or the queue is empty; each finished lane calls back here to take
    // the next.
    while (lazyPreviewRefreshesRunning < kLazyRefreshLanes && !lazyPreviewQueue.empty()) {
        QueuedPreviewRefresh next = std::move(lazyPreviewQueue.front());
        lazyPreviewQueue.pop_front();
        ++lazyPreviewRefreshesRunning;
        startDetached(runLazyPreviewLane(std::move(next)), QStringLiteral("Lazy preview refresh"));
    }
    lazyPreviewPumping = false;
}

void HomePageState::dropLazyPreviewRefreshes(const std::function<bool(const QString &key)> &which)
{
    lazyPreviewRefreshKeys.removeIf(which);
    // Removes both the queued jobs and the in-flight marks; a running re-read still ends, but its
    // key no longer blocks a new one.
    std::erase_if(lazyPreviewQueue, [&which](const QueuedPreviewRefresh &queued) { return which(queued.key); });
}

QCoro::Task<> HomePageState::runLazyPreviewLane(QueuedPreviewRefresh refresh)
{
    const LifetimeToken life = lifetime.token();
    // The guard frees the lane however the refresh ends, but not once the state is gone, as its
    // members can no longer be touched.
    const auto freed = qScopeGuard([this, life] {
        if (!life.alive())
            return;
        --lazyPreviewRefreshesRunning;
        pumpLazyPreviewRefreshes();
    });
    co_await runLazyPreviewRefresh(std::move(refresh.key), std::move(refresh.currentBytes), std::move(refresh.device),
                                   std::move(refresh.mission), refresh.generation);
}

void HomePageState::showRefreshedPreviewsSoon()
{
    if (previewRefreshShowPending)
        return;
    // Every refresh within the following 100 ms shares one rebuild and one revision bump.
    previewRefreshShowPending = true;
    const LifetimeToken life = lifetime.token();
    startDetached(
        [](HomePageState *state, LifetimeToken life) -> QCoro::Task<> {
            co_await Clock::instance().sleep(kRefreshedPreviewsShowDelay);
            life.check();
            state->previewRefreshShowPending = false;
            state->rebuild();
            state->bumpPreviewRevision();
        }(this, life),
        QStringLiteral("Refreshed previews"));
}

QCoro::Task<> HomePageState::runLazyPreviewRefresh(QString key, std::optional<QByteArray> currentBytes, Device device,
                                                   Mission mission, int generation)
{
    const LifetimeToken life = lifetime.token();
    // A re-read may wait its turn a long while: its device must still be the one shown.
    const auto current = [this, generation, &device] {
        return generation == devicePreviewGeneration && !devicePreviewFetchesHeld() && selectedDevice
            && deviceStableIdentity(*selectedDevice) == deviceStableIdentity(device);
    };
    MissionService *service = missionServiceForDevice(device);
    std::optional<QByteArray> fresh;
    QString failure;
    // A re-read whose device is no longer shown or whose generation is gone reads nothing and only
    // clears its mark below.
    if (service && current()) {
        try {
            auto reading = service->loadPreviewBytes(device, mission);
            fresh = co_await std::move(reading);
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
        if (!life.alive())
            co_return;
    }
    if (!failure.isEmpty()) {
        log(QStringLiteral("Lazy preview refresh failed for %1: %2").arg(mission.uuid, failure));
    } else if (current() && hasBytes(fresh) && !bytesEqual(fresh, currentBytes)) {
        // Only non-empty bytes that differ from the cached ones, for the still-current device,
        // replace the cache; equal bytes change nothing.
        devicePreviewBytes.insert(key, fresh);
        if (devicePreviewCacheDir) {
            auto writing = writeCacheFileInBackground(devicePreviewFile(devicePreviewCacheDir, key), *fresh);
            co_await std::move(writing);
            if (!life.alive())
                co_return;
        }
        // The shared load is dropped so the tile's next ask makes a new one, which finds the fresh
        // memory copy.
        devicePreviewLoads.remove(key);
        // Each update goes over the whole list: the previews of one moment share one.
        showRefreshedPreviewsSoon();
        log(QStringLiteral("Preview cache refreshed from device for %1.").arg(mission.uuid));
    }
    // Cleared on every path that keeps the state alive, so the key can be queued again once the
    // throttle allows.
    lazyPreviewRefreshKeys.remove(key);
}

void HomePageState::triggerForcedLazyPreviewRefreshForMissions(Device device, QList<Mission> missions)
{
    if (devicePreviewFetchesHeld())
        return;
    int count = 0;
    for (const Mission &mission : missions) {
        if (!hasDevicePreview(mission))
            continue;
        const QString key = deviceMissionPreviewCacheKey(device, mission);
        // Forced past the throttle, but still not for keys already queued or running.
        scheduleLazyPreviewRefresh(key, devicePreviewBytes.value(key), device, mission, true);
        ++count;
    }
    if (count > 0)
        log(QStringLiteral("Forced lazy preview refresh scheduled for %1 mission(s).").arg(count));
}

QCoro::Task<> HomePageState::seedDevicePreviewCacheForMission(Device device, Mission mission,
                                                              std::optional<QByteArray> bytes)
{
    if (!hasBytes(bytes))
        co_return;
    const LifetimeToken life = lifetime.token();
    const QString key = deviceMissionPreviewCacheKey(device, mission);
    // Both the memory copy and a finished load are stored, so tiles show the picture without
    // asking the device.
    devicePreviewBytes.insert(key, bytes);
    devicePreviewLoads.insert(key, readyBytes(bytes));
    if (devicePreviewCacheDir) {
        auto writing = writeCacheFileInBackground(devicePreviewFile(devicePreviewCacheDir, key), *bytes);
        co_await std::move(writing);
        life.check();
    }
    bumpPreviewRevision();
}

QCoro::Task<> HomePageState::invalidateDevicePreviewCacheForMission(Device device, Mission mission)
{
    // Every time version of the mission: "<base key>|<time>".
    const QString prefix = deviceMissionPreviewCacheBaseKey(device, mission) + QLatin1Char('|');
    const auto matches = [&prefix](const QString &key) { return key.startsWith(prefix); };
    QStringList removed;
    // The removed keys are kept so their disk files can be deleted below.
    for (auto it = devicePreviewBytes.begin(); it != devicePreviewBytes.end();) {
        if (matches(it.key())) {
            removed.append(it.key());
            it = devicePreviewBytes.erase(it);
        } else {
            ++it;
        }
    }
    // Pending loads, throttle times and queued re-reads for the mission go too, so its next look
    // starts from the device.
    devicePreviewLoads.removeIf([&](const auto &entry) { return matches(entry.key()); });
    lazyPreviewRefreshTimes.removeIf([&](const auto &entry) { return matches(entry.key()); });
    dropLazyPreviewRefreshes(matches);
    if (devicePreviewCacheDir) {
        // Only the disk files of keys that were in memory are deleted.
        for (const QString &key : std::as_const(removed))
            QFile::remove(devicePreviewFile(devicePreviewCacheDir, key));
    }
    log(QStringLiteral("Device preview cache invalidated for mission %1.").arg(mission.uuid));
    bumpPreviewRevision();
    co_return;
}

// ---- local previews --------------------------------------------------------------------

PendingBytes HomePageState::loadLocalPreview(LocalMission mission)
{
    if (!hasResolvedAppVersion())
        return readyBytes(std::nullopt);
    // The key carries the file's fingerprint, so a changed file never shares a load with its old
    // version.
    const QString key = localPreviewRuntimeCacheKey(mission.path);
    const auto existing = localPreviewLoads.constFind(key);
    if (existing != localPreviewLoads.constEnd())
        return *existing;
    PendingBytes load = PendingBytes::deferred();
    localPreviewLoads.insert(key, load);
    load.fulfil(loadLocalPreviewInternal(std::move(mission)));
    return load;
}

QCoro::Task<std::optional<QByteArray>> HomePageState::loadLocalPreviewInternal(LocalMission mission)
{
    const LifetimeToken life = lifetime.token();
    const QString path = mission.path;
    const QString fileName = mission.fileName;
    const QString fingerprint = localMissionFingerprints.value(path, QStringLiteral("0"));
    const QString key = localPreviewRuntimeCacheKey(path, fingerprint);
    const auto cached = localPreviewBytes.constFind(key);
    if (cached != localPreviewBytes.constEnd()) {
        const std::optional<QByteArray> bytes = *cached;
        co_return bytes;
    }

    bool failed = false;
    std::optional<QByteArray> result;
    try {
        // One disk slot per path, whatever the fingerprint: the .meta file beside the .png says
        // which fingerprint the picture belongs to.
        const QString slot = stableCacheKey(previewCacheNamespace() + QLatin1Char('|') + kLocalKeyTag
                                            + QLatin1Char('|') + path);
        const std::optional<QString> cacheDir = localPreviewCacheDir;
        bool hit = false;
        if (!cacheDir) {
            log(QStringLiteral("[PREVIEW] disk cache disabled for %1: cacheDir is null").arg(fileName));
        } else {
            const QString png = joinPath(*cacheDir, slot + QStringLiteral(".png"));
            const QString meta = joinPath(*cacheDir, slot + QStringLiteral(".meta"));
            if (QFileInfo(png).isFile()) {
                // A picture without the fingerprint it was made for cannot be trusted: its
                // write may have been the one that did not finish.
                if (!QFileInfo(meta).isFile()) {
                    QFile::remove(png);
                } else if (QString::fromUtf8(homefiles::readWholeFile(meta)).trimmed() != fingerprint) {
                    // A differing fingerprint is a miss; the slot is written again after
                    // rendering.
                    log(QStringLiteral("[PREVIEW] disk cache stale %1 slot=%2 current=%3").arg(fileName, slot, fingerprint));
                } else {
                    auto reading = readCachedPicture(png);
                    const std::optional<QByteArray> bytes = co_await std::move(reading);
                    life.check();
                    if (bytes) {
                        log(QStringLiteral("[PREVIEW] disk cache hit %1 slot=%2 size=%3B")
                                .arg(fileName, slot, QString::number(bytes->size())));
                        localPreviewBytes.insert(key, bytes);
                        result = bytes;
                        hit = true;
                    } else {
                        // An unreadable picture was already deleted by readCachedPicture; its meta
                        // goes with it.
                        QFile::remove(meta);
                    }
                }
            }
            if (!hit)
                log(QStringLiteral("[PREVIEW] disk cache miss %1 slot=%2").arg(fileName, slot));
        }
        if (!hit) {
            const qint64 readStart = Clock::instance().monotonicMs();
            auto readingKmz = homefiles::readKmzFileInBackground(path);
            const QByteArray kmz = co_await std::move(readingKmz);
            life.check();
            log(QStringLiteral("[PREVIEW] read kmz %1 size=%2B in %3ms")
                    .arg(fileName, QString::number(kmz.size()),
                         QString::number(Clock::instance().monotonicMs() - readStart)));

            // Loaded from the bundle if start-up left no shared background; when the bundle has
            // none the render gets an absent background.
            if (!sharedPreviewBackground) {
                const std::optional<QByteArray> background = loadBundledPreviewBackgroundPng();
                if (hasBytes(background)) {
                    sharedPreviewBackground = background;
                    log(QStringLiteral("[PREVIEW_BG] lazy loaded bundle background (%1B).").arg(background->size()));
                } else {
                    log(QStringLiteral("[PREVIEW_BG] bundle background unavailable; fallback background will be used."));
                }
            } else {
                log(QStringLiteral("[PREVIEW_BG] using shared background bytes (%1B).").arg(sharedPreviewBackground->size()));
            }

            const qint64 enqueued = Clock::instance().monotonicMs();
            auto rendering = renderLocalPreviewFromBytes(kmz, fileName);
            std::optional<QByteArray> rendered = co_await std::move(rendering);
            life.check();
            log(QStringLiteral("[PREVIEW] render job %1 finished in %2ms")
                    .arg(fileName, QString::number(Clock::instance().monotonicMs() - enqueued)));

            // The file changed or left the list while rendering: the picture is neither cached nor
            // returned, and the load is dropped.
            if (!isLocalMissionStillCurrent(path, fingerprint)) {
                localPreviewLoads.remove(key);
                co_return std::nullopt;
            }
            if (hasBytes(rendered) && localPreviewCacheDir) {
                const qint64 writeStart = Clock::instance().monotonicMs();
                // The fingerprint goes first and comes back last, so the pair only ever
                // names the picture it was written with.
                const QString meta = joinPath(*localPreviewCacheDir, slot + QStringLiteral(".meta"));
                const QString png = joinPath(*localPreviewCacheDir, slot + QStringLiteral(".png"));
                bool written = false;
                try {
                    // On the cache folder's worker: old meta removed, png written, then meta, so a
                    // stop between steps leaves a png without meta, which the read path above
                    // deletes.
                    auto writing = storage_work::onLocalWorker(*localPreviewCacheDir, [meta, png, picture = *rendered, fingerprint] {
                        QFile::remove(meta);
                        return writeCacheFile(png, picture) && writeCacheFile(meta, fingerprint.toUtf8());
                    });
                    written = co_await std::move(writing);
                } catch (const AbandonedError &) {
                    throw;
                } catch (const std::exception &) {
                }
                life.check();
                if (written)
                    log(QStringLiteral("[PREVIEW] cache write %1 slot=%2 -> %3ms")
                        .arg(fileName, slot, QString::number(Clock::instance().monotonicMs() - writeStart)));
            }
            // Cached in memory even when absent, so a failed render is not repeated for this
            // fingerprint.
            localPreviewBytes.insert(key, rendered);
            result = rendered;
        }
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &) {
        failed = true;
    }
    // A wait that failed may have ended after the state went away.
    life.check();
    if (failed) {
        // Remembered as absent under the key for the path's fingerprint at this moment.
        localPreviewBytes.insert(localPreviewRuntimeCacheKey(path), std::nullopt);
        co_return std::nullopt;
    }
    co_return result;
}

QCoro::Task<std::optional<QByteArray>> HomePageState::renderLocalPreviewFromBytes(QByteArray kmz, QString fileName)
{
    PreviewRenderer *renderer = services.renderer;
    // The renderer and background are taken at call time; a job queued behind others renders with
    // them even if they change meanwhile.
    const std::optional<QByteArray> background = sharedPreviewBackground;
    return runSerializedLocalPreviewRender([renderer, kmz, background, fileName]() {
        // No renderer gives an absent picture rather than a failure.
        if (!renderer)
            return []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; }();
        return renderer->renderPreview(kmz, background, fileName);
    });
}

bool HomePageState::isLocalMissionStillCurrent(const QString &path, const QString &fingerprint) const
{
    const auto it = localMissionFingerprints.constFind(path);
    // A path missing from the map counts as current only for the default fingerprint "0", the one
    // its keys use.
    if (it == localMissionFingerprints.constEnd())
        return fingerprint == QLatin1String("0");
    return *it == fingerprint;
}

namespace {

// One job of a render lane: waits for the lane's previous job, then runs. It never
// fails, so a failing job leaves its lane working; the job's own outcome goes to `out`.
QCoro::Task<> runLaneJob(SharedFuture<void> previous, std::function<QCoro::Task<std::optional<QByteArray>>()> job,
                         std::shared_ptr<LaneOutcome> out, std::function<void()> onStart)
{
    // A failure of the previous job must not stop this one, so its outcome is ignored.
    try {
        auto waiting = previous.wait();
        co_await std::move(waiting);
    } catch (...) {
    }
    onStart();
    try {
        auto running = job();
        out->value = co_await std::move(running);
    } catch (...) {
        out->error = std::current_exception();
    }
}

} // namespace

QCoro::Task<std::optional<QByteArray>> HomePageState::runSerializedLocalPreviewRender(
    std::function<QCoro::Task<std::optional<QByteArray>>()> job)
{
    const LifetimeToken life = lifetime.token();
    const qint64 enqueued = Clock::instance().monotonicMs();
    const int laneCount = int(previewRenderLanes.size());
    // Kept within 0..laneCount-1 even for a negative counter: with 2 lanes, -1 gives ((-1 % 2) +
    // 2) % 2 = 1.
    const int lane = ((nextPreviewRenderLane % laneCount) + laneCount) % laneCount;
    // The counter alternates between 0 and 1.
    nextPreviewRenderLane = (nextPreviewRenderLane + 1) % 2;
    auto out = std::make_shared<LaneOutcome>();
    auto onStart = [this, life, enqueued, lane] {
        if (life.alive())
            log(QStringLiteral("[PREVIEW] render queue wait %1ms (worker=%2)")
                    .arg(Clock::instance().monotonicMs() - enqueued)
                    .arg(lane));
    };
    // The job waits on the lane's current tail and then becomes the new tail, so jobs in one lane
    // run in the order they were queued.
    SharedFuture<void> tail =
        SharedFuture<void>::start(runLaneJob(previewRenderLanes[lane], std::move(job), out, std::move(onStart)));
    previewRenderLanes[lane] = tail;
    auto waiting = tail.wait();
    co_await std::move(waiting);
    life.check();
    // The job's own error reaches only this caller; the lane itself never fails.
    if (out->error)
        std::rethrow_exception(out->error);
    std::optional<QByteArray> value = out->value;
    co_return value;
}

// ---- cache folders and background ------------------------------------------------------

QCoro::Task<> HomePageState::initPreviewDiskCacheDir()
{
    const LifetimeToken life = lifetime.token();
    // Both folders are created before either is recorded, so the two folders are set together or
    // not at all.
    const auto makeFolders = [this](const QString &base, const QString &readyLine) {
        const QString local = joinPath(base, QStringLiteral("preview_cache_local_kmz"));
        const QString device = joinPath(base, QStringLiteral("preview_cache_device_mission"));
        if (!QDir().mkpath(local))
            throw FileSystemError(QStringLiteral("Cannot create folder"), local);
        if (!QDir().mkpath(device))
            throw FileSystemError(QStringLiteral("Cannot create folder"), device);
        localPreviewCacheDir = local;
        devicePreviewCacheDir = device;
        log(readyLine.arg(local, device));
    };

    // The support folder comes first; only when it is missing or cannot hold the folders is a
    // private temporary folder tried.
    if (const std::optional<QString> base = resolveAppSupportBaseDir()) {
        bool ready = false;
        try {
            makeFolders(*base, QStringLiteral("[PREVIEW] cache dirs ready: local=%1 device=%2"));
            ready = true;
        } catch (const std::exception &error) {
            log(QStringLiteral("[PREVIEW] cache dir init failed on app support path: %1").arg(errorText(error)));
        }
        if (ready) {
            auto preparing = ensureSharedPreviewBackgroundCache(*localPreviewCacheDir);
            co_await std::move(preparing);
            co_return;
        }
    }

    bool fallbackReady = false;
    try {
        // Not a fixed name in a shared temporary folder: another user could plant files there.
        std::optional<QString> root;
        // On Windows the temporary folder comes from the path service, and there is none without
        // it; elsewhere it comes from privateTempFolder.
        if (currentPlatform().windows && services.paths)
            root = services.paths->temporaryFolder();
        else if (!currentPlatform().windows)
            root = privateTempFolder();
        if (!root)
            throw GenericError(QStringLiteral("no private temporary folder"));
        makeFolders(joinPath(*root, QStringLiteral("quorvix_preview_cache")),
                    QStringLiteral("[PREVIEW] fallback cache dirs ready: local=%1 device=%2"));
        fallbackReady = true;
    } catch (const std::exception &error) {
        log(QStringLiteral("[PREVIEW] fallback cache dir init failed: %1").arg(errorText(error)));
        // With both places failing, the disk tiers and the shared background are cleared, so
        // previews live in memory only.
        localPreviewCacheDir.reset();
        devicePreviewCacheDir.reset();
        sharedPreviewBackground.reset();
    }
    if (fallbackReady) {
        auto preparing = ensureSharedPreviewBackgroundCache(*localPreviewCacheDir);
        co_await std::move(preparing);
        life.check();
    }
}

QCoro::Task<> HomePageState::ensureSharedPreviewBackgroundCache(QString localFolder)
{
    const LifetimeToken life = lifetime.token();
    // Tried in order: the bundled asset, then the copy on disk, then a freshly generated picture.
    const QString cacheFile = joinPath(localFolder, kBackgroundFile);
    try {
        const std::optional<QByteArray> bundled = loadBundledPreviewBackgroundPng();
        if (hasBytes(bundled)) {
            sharedPreviewBackground = bundled;
            log(QStringLiteral("[PREVIEW_BG] loaded bundle asset %1 (%2B)").arg(kBackgroundAssetKey, QString::number(bundled->size())));
            // The disk copy serves a later run whose bundle lacks the asset; its write is not
            // awaited.
            startDetached(writeCacheFileInBackground(cacheFile, *bundled), QStringLiteral("Preview background copy"));
            co_return;
        }
        log(QStringLiteral("[PREVIEW_BG] bundle asset unavailable, trying cached/generated fallback."));
        if (QFileInfo(cacheFile).isFile()) {
            auto reading = readCachedPicture(cacheFile);
            const std::optional<QByteArray> cached = co_await std::move(reading);
            life.check();
            if (cached) {
                sharedPreviewBackground = cached;
                log(QStringLiteral("[PREVIEW_BG] loaded cached fallback background (%1B)").arg(cached->size()));
                co_return;
            }
        }
        QByteArray generated;
        if (services.renderer) {
            auto drawing = services.renderer->backgroundPng();
            generated = co_await std::move(drawing);
            life.check();
        }
        if (generated.isEmpty()) {
            sharedPreviewBackground.reset();
            log(QStringLiteral("[PREVIEW_BG] failed to build fallback background."));
            co_return;
        }
        sharedPreviewBackground = QByteArray(generated.constData(), generated.size());
        log(QStringLiteral("[PREVIEW_BG] generated legacy fallback background (%1B)").arg(generated.size()));
        startDetached(writeCacheFileInBackground(cacheFile, generated), QStringLiteral("Preview background copy"));
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        sharedPreviewBackground.reset();
        log(QStringLiteral("[PREVIEW_BG] error while preparing background: %1").arg(errorText(error)));
    }
}

std::optional<QByteArray> HomePageState::loadBundledPreviewBackgroundPng()
{
    try {
        // Each failure is thrown and caught below, so every case is logged the same way and gives
        // absent.
        if (!services.assets)
            throw GenericError(QStringLiteral("no asset store"));
        std::optional<QByteArray> bytes = services.assets->load(kBackgroundAssetKey);
        if (!bytes)
            throw GenericError(QStringLiteral("asset not found"));
        return bytes;
    } catch (const std::exception &error) {
        log(QStringLiteral("[PREVIEW_BG] background asset %1 not loaded: %2").arg(kBackgroundAssetKey, errorText(error)));
        return std::nullopt;
    }
}

QCoro::Task<std::optional<QByteArray>> HomePageState::buildDevicePreviewBytesFromLocalKmz(
    LocalMission mission, QString extension, std::optional<QByteArray> kmz)
{
    const LifetimeToken life = lifetime.token();
    // With bytes the render skips both caches and the shared load; without them it joins or starts
    // loadLocalPreview's load.
    try {
        // Given bytes are newer than what the caches were filled from.
        auto loading = kmz ? renderLocalPreviewFromBytes(*kmz, mission.fileName) : loadLocalPreview(std::move(mission)).wait();
        const std::optional<QByteArray> png = co_await std::move(loading);
        life.check();
        if (!hasBytes(png))
            co_return std::nullopt;
        // A blank extension means jpg; " PNG " becomes "png" and is sent as the PNG itself after a
        // decode check, while "jpg" or "JPEG" is converted at quality 92.
        const QString format = extension.trimmed().isEmpty() ? QStringLiteral("jpg") : extension.trimmed().toLower();
        const bool jpeg = format == QLatin1String("jpg") || format == QLatin1String("jpeg");
        // Decoded in either case: bytes that do not make a picture never go to the device.
        QFuture<std::optional<QByteArray>> converting =
            QtConcurrent::run([bytes = *png, jpeg]() -> std::optional<QByteArray> {
                if (!jpeg)
                    return decodesAsImage(bytes) ? std::optional<QByteArray>(bytes) : std::nullopt;
                return pngToJpeg(bytes);
            });
        std::optional<QByteArray> converted = co_await converting;
        life.check();
        co_return converted;
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &) {
        // Any other failure, in rendering or conversion, gives no picture.
        co_return std::nullopt;
    }
}

} // namespace quorvix
