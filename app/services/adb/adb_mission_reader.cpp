/*
 * Lists the mission folders of a device's roots over adb and gives each mission its waypoint
 * count, read from its KMZ bytes. missionsOfRoots starts streamRoots, which streams whole roots'
 * KMZs, before it awaits the folder listing. It then has assemble turn the listing plus the
 * streamed counts into missions and a list of KMZs still to read. countKmzs reads those by name:
 * first in one-cat batches per root, then one framed file at a time for whatever the device's
 * checksums did not confirm. Parsing, assembling and counting run on QtConcurrent workers. Each
 * byte run's buffer is moved out so it is dropped as soon as it is parsed, and the lifetime token
 * is checked after every await.
 */
#include "services/adb/adb_mission_reader.h"

#include "services/adb/adb_mission_streams.h"
#include "services/adb/adb_output.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/mission_service.h"

#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace quorvix {

namespace {

// Fresh for every stream: no file on the device can hold it.
QString freshFrameBoundary()
{
    // Two 64-bit values from the system generator give 128 random bits for the boundary.
    quint64 random[2];
    QRandomGenerator::system()->fillRange(random);
    // Each argument is padded to 16 hex digits, so the boundary is always the prefix plus 32 hex
    // digits.
    return QStringLiteral("quorvix-frame-%1%2")
        .arg(random[0], 16, 16, QLatin1Char('0'))
        .arg(random[1], 16, 16, QLatin1Char('0'));
}

// Counting holds the event loop for a noticeable time with thousands of missions: it runs on
// workers, a share of the files each, which take the bytes and drop each file once counted.
QCoro::Task<QList<std::optional<int>>> countOnWorker(QList<QByteArray> kmzs)
{
    QList<std::optional<int>> counts;
    // No files means no workers are started and the result is empty.
    if (kmzs.isEmpty())
        co_return counts;
    constexpr qsizetype kFilesPerShare = 64;
    // Example: 1000 files on 8 ideal threads gives 1000/64 = 15, clamped to 8 shares. 100 files
    // gives 100/64 = 1 share, and fewer than 64 also clamp up to 1.
    const qsizetype shares = std::clamp<qsizetype>(kmzs.size() / kFilesPerShare, 1, std::max(1, QThread::idealThreadCount()));
    // Ceiling division makes the shares cover every file, with only the last one shorter: 1000
    // files in 8 shares is 125 each.
    const qsizetype perShare = (kmzs.size() + shares - 1) / shares;
    QList<QFuture<QList<std::optional<int>>>> counting;
    for (qsizetype start = 0; start < kmzs.size(); start += perShare) {
        QList<QByteArray> share;
        for (qsizetype i = start; i < std::min(kmzs.size(), start + perShare); ++i)
            share << std::exchange(kmzs[i], QByteArray());
        // The lambda is mutable so it can empty each buffer right after counting it, freeing
        // memory while the rest of the share is still being parsed.
        counting << QtConcurrent::run([share = std::move(share)]() mutable {
            QList<std::optional<int>> out;
            out.reserve(share.size());
            for (QByteArray &bytes : share) {
                // An empty entry is given no count without being parsed.
                out << (bytes.isEmpty() ? std::nullopt : KmzWaypointParser::countWaypoints(bytes));
                bytes = QByteArray();
            }
            return out;
        });
    }
    kmzs.clear();
    // The futures are awaited in launch order, so the concatenated counts line up with the input
    // order.
    for (QFuture<QList<std::optional<int>>> &share : counting) {
        const QList<std::optional<int>> part = co_await share;
        counts << part;
    }
    co_return counts;
}

// The counts of the KMZs of one run, each with the reference index it belongs to.
QCoro::Task<QList<std::pair<int, std::optional<int>>>> countedAt(QList<int> indexes, QList<QByteArray> kmzs)
{
    const QList<std::optional<int>> counts = co_await countOnWorker(std::move(kmzs));
    QList<std::pair<int, std::optional<int>>> out;
    // The loop stops at the shorter list, so any extra indexes are dropped.
    for (qsizetype i = 0; i < indexes.size() && i < counts.size(); ++i)
        out << std::pair{indexes.at(i), counts.at(i)};
    co_return out;
}

} // namespace

AdbMissionReader::AdbMissionReader(MissionFolderLister &lister, LogSink log)
    : m_lister(lister), m_log(std::move(log))
{
}

void AdbMissionReader::log(const QString &line) const
{
    // With no sink set, log lines are dropped.
    if (m_log)
        m_log(line);
}

AdbByteReadBounds AdbMissionReader::boundsFor(qint64 expectedBytes, qint64 maxOutputBytes)
{
    // The output cap is passed through, the transfer timeout is derived from the expected bytes,
    // and kProgressTimeout ends a run that goes silent for 12 s.
    return AdbByteReadBounds{maxOutputBytes, adb_timing::transferTimeout(expectedBytes), kProgressTimeout};
}

QCoro::Task<AdbMissionReader::Streamed> AdbMissionReader::streamRoots(Device device, QStringList roots)
{
    // The token is checked after every co_await, before this reader's members are touched again.
    const LifetimeToken life = m_lifetime.token();
    Streamed out;
    const QString boundary = freshFrameBoundary();
    const std::optional<adb::KmzRootStream> stream = adb::kmzRootStreamCommand(roots, boundary, kStreamBytes);
    // With no root usable for the stream (kmzRootStreamCommand takes only absolute roots), the
    // result is empty and every KMZ is later read by name.
    if (!stream)
        co_return out;
    MissionFolderLister::ByteRun run =
        co_await m_lister.runByteCommand(device, stream->command, boundsFor(kStreamBytes, stream->maxOutputBytes));
    life.check();
    struct Split {
        QList<std::pair<int, QString>> keys;
        QList<QByteArray> kmzs;
        bool complete = false;
    };
    // The run's bytes are moved into the worker. The per-root, per-UUID hash is flattened into two
    // parallel lists, keys and kmzs, so counting can take the byte list on its own.
    QFuture<Split> splitting = QtConcurrent::run([bytes = std::exchange(run.bytes, QByteArray()), boundary] {
        adb::BulkStream parsed = adb::parseKmzBulkStream(bytes, boundary);
        Split split;
        split.complete = parsed.complete;
        for (auto root = parsed.files.begin(); root != parsed.files.end(); ++root)
            for (auto file = root->begin(); file != root->end(); ++file) {
                split.keys << std::pair{root.key(), file.key()};
                split.kmzs << std::exchange(*file, QByteArray());
            }
        return split;
    });
    Split split = co_await splitting;
    life.check();
    // A cut or failed stream is only logged. If the run finished but the framing is incomplete,
    // the reason reads "output cut short"; otherwise it is the run's failure text.
    if (!run.finished || !split.complete)
        log(QStringLiteral("[Missions] KMZ stream on %1 ended early, what it confirmed is kept: %2")
                .arg(device.id, run.finished ? QStringLiteral("output cut short") : run.failure));
    // Counts come back in the order of split.kmzs, which is the order of split.keys.
    out.counts = co_await countOnWorker(std::move(split.kmzs));
    life.check();
    out.keys = std::move(split.keys);
    co_return out;
}

AdbMissionReader::Assembly AdbMissionReader::assemble(const Device &device, const QStringList &roots,
                                                      const QList<MissionFolderLister::RootListing> &listings,
                                                      const Streamed &streamed)
{
    // Maps each root index to UUID and streamed count. A count may be nullopt even when the file
    // was streamed.
    QHash<int, QHash<QString, std::optional<int>>> streamedOf;
    for (qsizetype i = 0; i < streamed.keys.size() && i < streamed.counts.size(); ++i)
        streamedOf[streamed.keys.at(i).first].insert(streamed.keys.at(i).second, streamed.counts.at(i));

    Assembly out;
    out.perRoot.resize(roots.size());
    QSet<QString> listedKeys;
    for (qsizetype i = 0; i < roots.size(); ++i) {
        const QString &root = roots.at(i);
        // take() moves root i's counts out of the map, since each root is visited once.
        const QHash<QString, std::optional<int>> streamedRoot = streamedOf.take(int(i));
        for (const MissionFolderLister::MissionFolder &folder : listings.value(i).folders) {
            if (!MissionService::isMissionUuid(folder.uuid))
                continue;
            // Example: root "/sdcard/m" and uuid U give "/sdcard/m/U/U.kmz".
            const QString kmz = QStringLiteral("%1/%2/%2.kmz").arg(root, folder.uuid);
            const QString key = MissionService::pathKey(device, kmz);
            // Keys are deduplicated across all roots, so the first root (or first listing entry)
            // with a given key keeps the mission.
            if (listedKeys.contains(key))
                continue;
            listedKeys.insert(key);
            // The modified time falls back from the KMZ's time to the folder's time, then to the
            // epoch.
            Mission mission{
                .uuid = folder.uuid,
                .missionPath = kmz,
                .previewPath = folder.previewPath,
                .modified = folder.kmzModified.value_or(folder.folderModified.value_or(MissionService::epoch())),
                .previewAvailable = folder.previewPath.has_value(),
                .waypointCount = std::nullopt,
                .storageLabel = MissionService::storageLabelForPath(kmz),
            };
            // The mission is listed before its count is known, and later code addresses it by this
            // last position.
            out.perRoot[i] << ListedMission{mission, false};
            // This is true only for a listed size of exactly zero. Such a KMZ is neither
            // streamed-counted nor read, while a missing size falls through to the checks below.
            if (folder.kmzSize == 0)
                continue;
            // A streamed entry is taken as is, even when its count is nullopt.
            if (const auto found = streamedRoot.constFind(folder.uuid); found != streamedRoot.cend()) {
                out.perRoot[i].last().mission.waypointCount = *found;
                continue;
            }
            // An oversized KMZ is never read; the mission keeps a null count and one log line.
            if (folder.kmzSize && *folder.kmzSize > kKmzMaxFileBytes) {
                out.logLines << QStringLiteral("[Missions] %1 is listed without a waypoint count: its KMZ of %2 bytes "
                                               "is over the %3-byte limit")
                                    .arg(kmz, QString::number(*folder.kmzSize), QString::number(kKmzMaxFileBytes));
                continue;
            }
            out.refs << KmzRef{root, folder.uuid, folder.kmzSize};
            // refOf parallels refs: for each reference it stores the root index and the mission's
            // position in perRoot, so counts can be written back.
            out.refOf << std::pair{i, out.perRoot.at(i).size() - 1};
        }
    }
    return out;
}

QCoro::Task<QList<QList<AdbMissionReader::ListedMission>>> AdbMissionReader::missionsOfRoots(Device device,
                                                                                             QStringList roots)
{
    const LifetimeToken life = m_lifetime.token();
    // The KMZs stream beside the listing; what the stream leaves out is read once the listing
    // has named it.
    QCoro::Task<Streamed> streaming = streamRoots(device, roots);
    // A listing failure is held rather than thrown, so the already-started stream is still awaited
    // before the failure propagates.
    QList<MissionFolderLister::RootListing> listings;
    std::exception_ptr listingFailure;
    try {
        listings = co_await m_lister.listMissionFolders(device, roots);
    } catch (...) {
        listingFailure = std::current_exception();
    }
    Streamed streamed;
    try {
        streamed = co_await std::move(streaming);
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        log(QStringLiteral("[Missions] KMZ stream on %1 failed: %2").arg(device.id, currentErrorText()));
    }
    if (listingFailure)
        std::rethrow_exception(listingFailure);
    life.check();

    // Thousands of missions are put together on a worker, not on the window's thread.
    QFuture<Assembly> assembling = QtConcurrent::run(
        [device, roots, listings = std::move(listings), streamed = std::move(streamed)] {
            return assemble(device, roots, listings, streamed);
        });
    Assembly assembly = co_await assembling;
    life.check();
    // Log lines gathered on the worker are emitted here, after the worker has finished.
    for (const QString &line : std::as_const(assembly.logLines))
        log(line);
    QList<QList<ListedMission>> &perRoot = assembly.perRoot;
    const QList<std::pair<qsizetype, qsizetype>> &refOf = assembly.refOf;

    const QList<KmzCount> counts = co_await countKmzs(device, std::move(assembly.refs));
    life.check();
    // Only counted and unreadable results change a mission. Absent and unread ones keep a null
    // count and stay readable.
    for (qsizetype r = 0; r < refOf.size() && r < counts.size(); ++r) {
        ListedMission &listed = perRoot[refOf.at(r).first][refOf.at(r).second];
        const KmzCount &count = counts.at(r);
        if (count.status == KmzCount::Status::counted) {
            listed.mission.waypointCount = count.count;
        } else if (count.status == KmzCount::Status::unreadable) {
            listed.unreadable = true;
            log(MissionService::skippedMissionLine(listed.mission.missionPath, count.detail));
        }
    }
    co_return std::move(perRoot);
}

QCoro::Task<QList<AdbMissionReader::KmzCount>> AdbMissionReader::countKmzs(Device device, QList<KmzRef> kmzs)
{
    const LifetimeToken life = m_lifetime.token();
    // Every slot starts as unread with no count, which is what any file no run confirms ends up
    // as.
    QList<KmzCount> out(kmzs.size());
    // No references means no commands are run.
    if (kmzs.isEmpty())
        co_return out;
    QList<adb::KmzReadRef> refs;
    refs.reserve(kmzs.size());
    for (const KmzRef &kmz : kmzs)
        refs << adb::KmzReadRef{kmz.root, kmz.uuid, kmz.listedSize};
    const QString boundary = freshFrameBoundary();
    // Logs nothing when no mission of the run was lost.
    const auto failedRun = [&](qsizetype missions, const MissionFolderLister::ByteRun &run) {
        if (missions > 0)
            log(QStringLiteral("[Missions] %1 mission(s) on %2 are listed without a waypoint count: %3")
                    .arg(QString::number(missions), device.id,
                         run.finished ? QStringLiteral("the read ended early") : run.failure));
    };

    // All bytes of a batch in one cat; what the device's checksums do not confirm (a file that
    // changed, vanished or could not be read meanwhile) is read again in a frame of its own, as
    // far as its listed size bounds that read.
    QList<int> unconfirmed;
    for (const adb::KmzReadBatch &batch : adb::kmzBulkReadBatches(refs, boundary, kStreamBytes)) {
        MissionFolderLister::ByteRun run = co_await m_lister.runByteCommand(
            device, batch.command, boundsFor(std::min(batch.expectedBytes, kStreamBytes), batch.maxOutputBytes));
        life.check();
        // A batch is megabytes: parsed on a worker.
        QFuture<adb::BulkStream> parsing =
            QtConcurrent::run(adb::parseKmzBulkStream, std::exchange(run.bytes, QByteArray()), boundary);
        adb::BulkStream parsed = co_await parsing;
        life.check();
        // Files missing from a whole run were left out on purpose, for example by an "over"
        // section or a failed checksum; files missing from a cut run were simply lost.
        const bool whole = run.finished && parsed.complete;
        QHash<QString, QByteArray> confirmed;
        // Each group's files are taken out of parsed into one UUID-to-bytes map. A repeated group
        // finds nothing the second time.
        for (int group : batch.groups)
            if (parsed.files.contains(group))
                confirmed.insert(parsed.files.take(group));
        QList<int> counted;
        QList<QByteArray> bytes;
        qsizetype lost = 0;
        for (qsizetype i = 0; i < batch.indexes.size(); ++i) {
            const int index = batch.indexes.at(i);
            if (auto found = confirmed.find(kmzs.at(index).uuid); found != confirmed.end()) {
                counted << index;
                bytes << std::exchange(*found, QByteArray());
            } else if (whole) {
                if (kmzs.at(index).listedSize)
                    unconfirmed << index;
            } else {
                ++lost;
            }
        }
        confirmed.clear();
        failedRun(lost, run);
        // The confirmed bytes are counted on workers, and each count is written to the reference
        // index it came with.
        const auto counts = co_await countedAt(counted, std::move(bytes));
        life.check();
        for (const auto &[index, count] : counts)
            out[index] = KmzCount{KmzCount::Status::counted, count, {}};
    }

    QList<adb::KmzReadRef> again;
    for (int index : unconfirmed)
        again << refs.at(index);
    for (const adb::KmzReadBatch &batch : adb::kmzReadBatches(again, boundary, kStreamBytes)) {
        MissionFolderLister::ByteRun run =
            co_await m_lister.runByteCommand(device, batch.command, boundsFor(batch.expectedBytes, batch.maxOutputBytes));
        life.check();
        QFuture<adb::FramedFiles> parsing =
            QtConcurrent::run(adb::parseKmzStream, std::exchange(run.bytes, QByteArray()), boundary, batch.indexes);
        adb::FramedFiles parsed = co_await parsing;
        life.check();
        QList<int> counted;
        QList<QByteArray> bytes;
        qsizetype lost = 0;
        for (int member : batch.indexes) {
            const int index = unconfirmed.at(member);
            const auto frame = parsed.files.find(member);
            // A member with no frame was cut off by the run and is counted as lost.
            if (frame == parsed.files.end()) {
                ++lost;
                continue;
            }
            switch (frame->status) {
            case adb::StreamedFile::Status::bytes:
                counted << index;
                bytes << std::exchange(frame->bytes, QByteArray());
                break;
            case adb::StreamedFile::Status::absent:
                // The file vanished since the listing: the status is absent and the count stays
                // null.
                out[index].status = KmzCount::Status::absent;
                break;
            case adb::StreamedFile::Status::failed:
                // cat exited nonzero; its status text becomes part of the logged reason.
                out[index].status = KmzCount::Status::unreadable;
                out[index].detail = QStringLiteral("Cannot read %1/%2/%2.kmz on the device (status %3)")
                                        .arg(kmzs.at(index).root, kmzs.at(index).uuid, frame->detail);
                break;
            }
        }
        parsed.files.clear();
        failedRun(lost, run);
        const auto counts = co_await countedAt(counted, std::move(bytes));
        life.check();
        for (const auto &[index, count] : counts)
            out[index] = KmzCount{KmzCount::Status::counted, count, {}};
    }
    co_return out;
}

} // namespace quorvix
