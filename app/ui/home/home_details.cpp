/*
 * Opens the mission details dialog for a local KMZ file or a device mission. Each opening first
 * awaits the mission's preview bytes, then reads and parses the KMZ off the screen's thread, then
 * shows the dialog through the state's dialog host. Around the dialog it raises and lowers the
 * open-dialog count and syncs that count to native code. A failure on the way lowers the count if
 * it was raised, then tracks a usage event, logs a line and shows a failure snack bar, unless the
 * screen's lifetime has ended.
 */
#include "ui/home/home_page_state.h"
#include "ui/home/home_files.h"
#include "ui/home/home_text.h"

#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "services/missions/kmz_mission_details_parser.h"

#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <functional>

// The details of a local or a device mission: read, parse, and the details dialog.

namespace quorvix {

namespace {

const QString kDetailsDialogKind = QStringLiteral("missionDetails");
const QString kUnparsable = QStringLiteral("Unable to parse mission details from KMZ");
const QString kNotReadable = QStringLiteral("Mission KMZ not readable from device");

QCoro::Task<std::optional<QByteArray>> previewOf(PendingBytes load)
{
    // An invalid load means no preview, and the dialog then gets empty preview bytes.
    if (!load.isValid())
        co_return std::nullopt;
    auto waiting = load.wait();
    std::optional<QByteArray> bytes = co_await std::move(waiting);
    co_return bytes;
}

struct ParseOutcome {
    std::optional<MissionDetailsData> details;
    KmzOverLimit overLimit = KmzOverLimit::none;
};

ParseOutcome parseDetails(const QByteArray &bytes)
{
    ParseOutcome outcome;
    // overLimit is handed to the parser by pointer and stays none unless the parser sets it.
    outcome.details = KmzMissionDetailsParser::parse(bytes, &outcome.overLimit);
    return outcome;
}

// Reads the file at `path` on a local-file worker bounded on its folder (or takes `bytes`
// when the path is empty) and parses it on a worker thread: a large mission keeps the screen
// responsive, and a folder that stopped answering fails the read within its bound.
QCoro::Task<MissionDetailsData> loadDetails(QString path, QByteArray bytes)
{
    // An empty path means the caller already has the bytes, as for a device mission.
    if (!path.isEmpty()) {
        auto reading = homefiles::readKmzFileInBackground(path);
        bytes = co_await std::move(reading);
    }
    // Parsed on the thread pool; the coroutine resumes when the future finishes.
    QFuture<ParseOutcome> work = QtConcurrent::run(parseDetails, bytes);
    ParseOutcome outcome = co_await work;
    // A file over a limit is reported before the parse result is checked, with the broken limit
    // named in the message.
    if (outcome.overLimit != KmzOverLimit::none)
        throw GenericError(QStringLiteral("Mission too large to open: %1").arg(kmzOverLimitText(outcome.overLimit)));
    // Details without waypoints count as unparsable.
    if (!outcome.details || outcome.details->waypoints.isEmpty())
        throw GenericError(kUnparsable);
    co_return std::move(*outcome.details);
}

// The open-dialog count as one opening moves it: only an opening that raised it lowers it.
class OpenDetailsCount {
public:
    explicit OpenDetailsCount(HomePageState *state) : m_state(state) {}
    bool raised() const { return m_raised; }
    void raise()
    {
        ++m_state->openMissionDetailsDialogs;
        m_raised = true;
        m_state->rebuild();
    }
    void lower()
    {
        if (!m_raised)
            return;
        m_raised = false;
        // The count is never lowered below zero.
        if (m_state->openMissionDetailsDialogs > 0)
            --m_state->openMissionDetailsDialogs;
        m_state->rebuild();
    }

private:
    HomePageState *m_state;
    bool m_raised = false;
};

// Raises the count, shows the dialog until it closes and lowers the count again; a screen
// that is gone gets no dialog.
QCoro::Task<> showDetailsDialog(HomePageState *state, LifetimeToken life, OpenDetailsCount *count,
                                QVariantMap properties)
{
    // An unmounted screen gets no dialog and the count is left alone, so raised() stays false.
    if (!state->mounted)
        co_return;
    count->raise();
    // Native code learns the new count before the dialog opens; the lifetime is checked after each
    // await.
    auto syncing = state->syncMissionDetailsOpenStateToNative();
    co_await std::move(syncing);
    life.check();
    auto showing = state->openDialog(kDetailsDialogKind, std::move(properties));
    co_await std::move(showing);
    life.check();
    // Lowered only after the dialog has closed. When an error escapes before this point, raised()
    // is still true and reportFailure lowers the count instead.
    count->lower();
    auto syncingBack = state->syncMissionDetailsOpenStateToNative();
    co_await std::move(syncingBack);
    life.check();
}

QVariantMap dialogProperties(const std::optional<QByteArray> &preview, const QString &title, const QString &modified,
                             const QString &path, const MissionDetailsData &details)
{
    // A missing preview becomes empty bytes, and the details travel as a QVariant holding
    // MissionDetailsData.
    return {
        {QStringLiteral("previewBytes"), preview.value_or(QByteArray())},
        {QStringLiteral("missionTitle"), title},
        {QStringLiteral("modifiedText"), modified},
        {QStringLiteral("path"), path},
        {QStringLiteral("details"), QVariant::fromValue(details)},
    };
}

struct FailureReport {
    QString screen;
    std::optional<Device> device;
    UsageExtra extra;
    QString logPrefix;
};

// A failed opening: the count back where it was, then the event, the log line and the snack.
QCoro::Task<> reportFailure(HomePageState *state, LifetimeToken life, OpenDetailsCount *count,
                            std::exception_ptr failure, FailureReport report)
{
    // Only an opening that raised the count lowers it and syncs native code again; a screen gone
    // during that sync gets no report.
    if (count->raised()) {
        count->lower();
        auto syncing = state->syncMissionDetailsOpenStateToNative();
        co_await std::move(syncing);
        if (!life.alive())
            co_return;
    }
    QString error;
    // The stored exception is rethrown only to read its message through currentErrorText.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        error = currentErrorText();
    }
    // The usage event carries the exception itself, along with the device and the extra fields the
    // caller chose.
    UsageEventOptions failed;
    failed.result = QStringLiteral("exception");
    failed.error = failure;
    failed.device = report.device;
    failed.extra = std::move(report.extra);
    state->trackUsageEvent(QStringLiteral("mission_details_fail"), report.screen, std::move(failed));
    state->log(report.logPrefix + error);
    state->showSnackBar(
        homeText(state->services, QStringLiteral("unableOpenMissionDetails"), {{QStringLiteral("error"), error}}),
        SnackDuration::failure);
}

// The opening of one mission's details: its preview, then its details from `load`, then the
// dialog; a failure on the way is reported as `report` says.
QCoro::Task<> openDetails(HomePageState *state, LifetimeToken life, PendingBytes previewLoad,
                          std::function<QCoro::Task<MissionDetailsData>()> load, QString title, QDateTime modified,
                          QString path, FailureReport report)
{
    // The counter lives in this coroutine frame, so showDetailsDialog and reportFailure share one
    // raised flag.
    OpenDetailsCount count(state);
    std::exception_ptr failure;
    try {
        auto previewing = previewOf(std::move(previewLoad));
        // load() is called only after the preview's result has arrived.
        const std::optional<QByteArray> preview = co_await std::move(previewing);
        life.check();
        auto loading = load();
        const MissionDetailsData details = co_await std::move(loading);
        life.check();
        auto showing = showDetailsDialog(
            state, life, &count, dialogProperties(preview, title, state->formatDateTimeExact(modified), path, details));
        co_await std::move(showing);
        // A dialog that opened and closed ends here; only an exception reaches the reporting
        // below.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the screen's lifetime has ended, a failure is dropped without a report.
    if (!life.alive())
        co_return;
    auto reporting = reportFailure(state, life, &count, failure, std::move(report));
    co_await std::move(reporting);
}

// A device mission's details: its KMZ read through the catalogue, then parsed.
QCoro::Task<MissionDetailsData> loadDeviceDetails(MissionService *service, Device device, Mission mission,
                                                  LifetimeToken life)
{
    auto reading = service->loadMissionKmzBytes(device, mission);
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    life.check();
    // A missing or empty read becomes the not-readable error, which openDetails reports.
    if (!bytes || bytes->isEmpty())
        throw GenericError(kNotReadable);
    // The bytes come with an empty path, so loadDetails skips the file read.
    auto loading = loadDetails(QString(), *bytes);
    MissionDetailsData details = co_await std::move(loading);
    co_return details;
}

} // namespace

QCoro::Task<> HomePageState::showLocalMissionDetails(LocalMission mission)
{
    // Taken before any await, so every later step checks the same lifetime.
    const LifetimeToken life = lifetime.token();
    UsageEventOptions requested;
    requested.result = QStringLiteral("local");
    trackUsageEvent(QStringLiteral("mission_details_requested"), QStringLiteral("local_missions"), requested);

    // The details load is a deferred lambda, so it starts only after the preview. A local mission
    // is titled by its file name and its report carries no device.
    auto opening = openDetails(this, life, loadLocalPreview(mission),
                               [path = mission.path] { return loadDetails(path, {}); }, mission.fileName,
                               mission.modified, mission.path,
                               {QStringLiteral("local_missions"),
                                std::nullopt,
                                {{QStringLiteral("mission_name"), mission.fileName},
                                 {QStringLiteral("mission_path"), mission.path}},
                                QStringLiteral("Local mission details error: ")});
    co_await std::move(opening);
}

QCoro::Task<> HomePageState::showDeviceMissionDetails(Mission mission)
{
    // Without a selected device nothing opens and no event is tracked.
    if (!selectedDevice)
        co_return;
    // Copied, so a change of selection during the opening does not affect it.
    const Device device = *selectedDevice;
    const LifetimeToken life = lifetime.token();
    UsageEventOptions requested;
    requested.result = connectionTypeName(device.connectionType);
    requested.device = device;
    trackUsageEvent(QStringLiteral("mission_details_requested"), QStringLiteral("device_missions"), requested);

    MissionService *service = missionServiceForDevice(device);
    // A connection type without a mission service is only logged: no dialog and no failure event.
    if (!service) {
        log(QStringLiteral("Mission service not configured for %1.").arg(connectionTypeLabel(device.connectionType)));
        co_return;
    }

    // A device mission is titled by its UUID, and its failure report carries the device.
    auto opening = openDetails(
        this, life, loadPreview(mission),
        [service, device, mission, life] { return loadDeviceDetails(service, device, mission, life); }, mission.uuid,
        mission.modified, mission.missionPath,
        {QStringLiteral("device_missions"),
         device,
         {{QStringLiteral("mission_uuid"), mission.uuid}, {QStringLiteral("mission_path"), mission.missionPath}},
         QStringLiteral("Mission details error: ")});
    co_await std::move(opening);
}

} // namespace quorvix
