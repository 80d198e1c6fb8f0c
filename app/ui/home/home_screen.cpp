/*
 * Derives the home page's display state for the selected device: which connection indicators show,
 * how device names are labelled, and which dropdown entry counts as selected. It also drives the
 * mission context menus and formats relative and exact timestamps. Each menu coroutine builds its
 * entries with the anonymous helpers, opens a "contextMenu" dialog and awaits the chosen value. It
 * then checks its lifetime token before passing the mission on to the matching action. All
 * user-visible text goes through homeText with the page's services.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "ui/home/home_text.h"

#include <QVariantList>
#include <QVariantMap>

namespace quorvix {

namespace {

// Builds one menu entry map that pairs the value reported back on choice with a text key and an
// enabled flag, which defaults to true.
QVariantMap menuEntry(const char *value, const char *textKey, bool enabled = true)
{
    return {{QStringLiteral("value"), QString::fromLatin1(value)},
            {QStringLiteral("textKey"), QString::fromLatin1(textKey)},
            {QStringLiteral("enabled"), enabled}};
}

// Packs the global screen position and the entry list into the property map the context menu
// dialog receives.
QVariantMap menuProperties(QPointF position, QVariantList entries)
{
    return {{QStringLiteral("globalX"), position.x()},
            {QStringLiteral("globalY"), position.y()},
            {QStringLiteral("entries"), std::move(entries)}};
}

// Case-insensitive check that needs the trailing space, so "mtp Pixel" matches but "MTPhone" does
// not.
bool startsWithMtpWord(const QString &name)
{
    return name.left(4).toUpper() == QLatin1String("MTP ");
}

} // namespace

// ADB counts as connected whenever selected, MTP only when no readability issue is found, and iOS
// AFC falls through to false.
bool HomePageState::showSelectedConnectedIndicator() const
{
    if (!selectedDevice)
        return false;
    switch (selectedDevice->connectionType) {
    case ConnectionType::adb:
        return true;
    case ConnectionType::mtp:
        return mtpReadabilityIssueFor(*selectedDevice) == MtpUsbReadabilityIssue::none;
    case ConnectionType::iosAfc:
        break;
    }
    return false;
}

bool HomePageState::showSelectedMtpUnreadableIndicator() const
{
    return selectedDevice && selectedDevice->connectionType == ConnectionType::mtp &&
           mtpReadabilityIssueFor(*selectedDevice) != MtpUsbReadabilityIssue::none;
}

// The DJI Fly indicator gives way whenever the MTP unreadable indicator is shown.
bool HomePageState::showDjiFlyStateIndicator() const
{
    return selectedDevice && !showSelectedMtpUnreadableIndicator() && djiFlyState != DjiFlyCheckState::hidden;
}

QString HomePageState::selectedConnectedTooltip() const
{
    // Any non-MTP case, including no selected device, uses the ADB text.
    const bool mtp = selectedDevice && selectedDevice->connectionType == ConnectionType::mtp;
    return homeText(services, mtp ? QStringLiteral("mtpConnected") : QStringLiteral("adbConnected"));
}

QString HomePageState::deviceLabel(const Device &device) const
{
    QString name = stripGenericWindowsMtpSuffix(device.name);
    // Only MTP devices lose the leading word, so "MTP Pixel" becomes the connection label plus " -
    // Pixel"; unlike the smart label, an empty name gets no fallback.
    if (device.connectionType == ConnectionType::mtp && startsWithMtpWord(name))
        name = name.mid(4).trimmed();
    return connectionTypeLabel(device.connectionType) + QStringLiteral(" - ") + name;
}

QString HomePageState::deviceSmartLabel(const Device &device) const
{
    // The name is trimmed before the prefix check, and the prefix is dropped for any connection
    // type; an empty result falls back to the unknownDevice text.
    QString name = stripGenericWindowsMtpSuffix(device.name).trimmed();
    if (startsWithMtpWord(name))
        name = name.mid(4).trimmed();
    return name.isEmpty() ? homeText(services, QStringLiteral("unknownDevice")) : name;
}

std::optional<Device> HomePageState::dropdownSelectedDevice(const QList<Device> &list) const
{
    if (!selectedDevice)
        return std::nullopt;
    const Device &selected = *selectedDevice;
    // An exact match needs both the same id and the same connection type.
    for (const Device &entry : list) {
        if (entry.id == selected.id && entry.connectionType == selected.connectionType)
            return entry;
    }
    // Smart mode may substitute another entry for the same phone: a readable MTP entry for an ADB
    // selection, or an ADB entry for an unreadable MTP selection. In each loop the first match in
    // list order wins.
    if (!smartMode)
        return std::nullopt;
    if (selected.connectionType == ConnectionType::adb) {
        for (const Device &entry : list) {
            if (entry.connectionType == ConnectionType::mtp &&
                mtpReadabilityIssueFor(entry) == MtpUsbReadabilityIssue::none &&
                isLikelySamePhysicalDevice(selected, entry))
                return entry;
        }
    } else if (selected.connectionType == ConnectionType::mtp &&
               mtpReadabilityIssueFor(selected) != MtpUsbReadabilityIssue::none) {
        for (const Device &entry : list) {
            if (entry.connectionType == ConnectionType::adb &&
                isLikelySamePhysicalDeviceIgnoringMtpReadability(selected, entry))
                return entry;
        }
    }
    return std::nullopt;
}

QCoro::Task<> HomePageState::showMissionContextMenu(Mission mission, QPointF position)
{
    // The token is taken before the await so that life.check() can run as soon as the dialog
    // resumes, before any member is touched.
    const LifetimeToken life = lifetime.token();
    // The preview entry needs both the availability flag and an actual path.
    const bool hasPreview = mission.previewAvailable && mission.previewPath.has_value();
    // The entries follow the transfer marks the downloads check.
    const bool transferFree = !downloadingFromDevice && !sendFlowActive && !sendingToDevice;
    auto choosing = openDialog(QStringLiteral("contextMenu"),
                               menuProperties(position, {menuEntry("download_kmz", "sendToLocalAdd", transferFree),
                                                         menuEntry("details", "details"),
                                                         menuEntry("download_preview", "downloadPreviewImage",
                                                                   hasPreview && transferFree)}));
    const QVariant choice = co_await std::move(choosing);
    life.check();
    // A dismissed menu or an unknown value matches no branch and does nothing.
    const QString value = choice.toString();
    if (value == QLatin1String("download_kmz")) {
        co_await downloadMissionKmz(std::move(mission));
    } else if (value == QLatin1String("details")) {
        co_await showDeviceMissionDetails(std::move(mission));
    } else if (value == QLatin1String("download_preview") && hasPreview) {
        co_await downloadMissionPreview(std::move(mission));
    }
}

QCoro::Task<> HomePageState::showLocalMissionContextMenu(LocalMission mission, QPointF position)
{
    const LifetimeToken life = lifetime.token();
    // The mission is selected and the state rebuilt before the dialog opens, so the selection
    // already shows this mission while the menu is up.
    selectedLocalMission = mission;
    rebuild();
    auto choosing = openDialog(QStringLiteral("contextMenu"),
                               menuProperties(position, {menuEntry("send_to_device", "sendToDeviceOverwrite",
                                                                   !sendFlowActive && !downloadingFromDevice),
                                                         menuEntry("download_local_preview", "downloadPreviewImage"),
                                                         menuEntry("details", "details"),
                                                         menuEntry("delete_local_mission", "deleteMission")}));
    const QVariant choice = co_await std::move(choosing);
    life.check();
    const QString value = choice.toString();
    if (value == QLatin1String("send_to_device")) {
        co_await sendLocalMissionToSelectedDevice(std::move(mission));
    } else if (value == QLatin1String("download_local_preview")) {
        co_await downloadLocalMissionPreview(std::move(mission));
    } else if (value == QLatin1String("details")) {
        co_await showLocalMissionDetails(std::move(mission));
    } else if (value == QLatin1String("delete_local_mission")) {
        co_await deleteLocalMission(std::move(mission));
    }
}

QString HomePageState::formatDate(const QDateTime &time) const
{
    // Whole seconds from the given time to the clock's now; a future time gives a negative count
    // and shows "now".
    const qint64 seconds = time.msecsTo(Clock::instance().now()) / 1000;
    if (seconds < 45)
        return QStringLiteral("now");
    // Between 45 and 119 seconds the result is "1 min ago"; 150 seconds gives 2 minutes and
    // "minsAgo" with value 2.
    const qint64 minutes = seconds / 60;
    if (minutes < 2)
        return QStringLiteral("1 min ago");
    // Fills the text's value placeholder with the count.
    const auto counted = [this](const char *key, qint64 value) {
        return homeText(services, QString::fromLatin1(key), {{QStringLiteral("value"), QString::number(value)}});
    };
    if (minutes < 60)
        return counted("minsAgo", minutes);
    const qint64 hours = minutes / 60;
    if (hours < 2)
        return homeText(services, QStringLiteral("oneHourAgo"));
    if (hours < 24)
        return counted("hoursAgo", hours);
    const qint64 days = hours / 24;
    if (days < 2)
        return homeText(services, QStringLiteral("oneDayAgo"));
    if (days < 30)
        return counted("daysAgo", days);
    const qint64 months = days / 30;
    if (months < 2)
        return homeText(services, QStringLiteral("oneMonthAgo"));
    if (months < 12)
        return counted("monthsAgo", months);
    // Years come from 365-day spans of days, not from months, so 360 days gives 12 months but 0
    // years and lands on "oneYearAgo".
    const qint64 years = days / 365;
    if (years < 2)
        return homeText(services, QStringLiteral("oneYearAgo"));
    return counted("yearsAgo", years);
}

// Zero-padded day/month/year hour:minute:second, so day 5, month 3 and hour 9, minute 7, second 3
// give "05/03/" plus the four-digit year and "09:07:03".
QString HomePageState::formatDateTimeExact(const QDateTime &time) const
{
    const QDate date = time.date();
    const QTime clock = time.time();
    const auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1/%2/%3 %4:%5:%6")
        .arg(two(date.day()), two(date.month()), QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0')),
             two(clock.hour()), two(clock.minute()), two(clock.second()));
}

} // namespace quorvix
