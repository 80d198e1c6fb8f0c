/*
 * Adapts a HomePageState to QML. It copies the state's device and local mission lists into two
 * list models, works out the selector, indicator and selection values from the state when they are
 * read, and hands the screen's actions to the state, starting coroutine actions detached. setState
 * connects the state's changed and previewRevisionChanged signals to sync, and gives both list
 * models a preview loader and an age formatter that use that state. sync pushes the lists,
 * refreshes the ages when the state's minute tick moves, and emits changed, which all derived
 * properties notify on. Each getter and action checks the state pointer first, so without a state
 * the view model reports empty values and ignores actions.
 */
#include "ui/home/home_view_model.h"

#include "core/detached_task.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickWindow>

namespace quorvix {

namespace {

// Linear scan that returns a copy of the first element whose key equals key, or nullopt. When keys
// repeat, the earliest element wins.
template<typename T, typename KeyFn>
std::optional<T> findByKey(const QList<T> &list, const QString &key, KeyFn keyOf)
{
    for (const T &item : list) {
        if (keyOf(item) == key)
            return item;
    }
    return std::nullopt;
}

// QML refers to rows by path, so these pick the field to match: missionPath for device missions,
// path for local ones.
const auto missionKey = [](const Mission &m) { return m.missionPath; };
const auto localKey = [](const LocalMission &m) { return m.path; };

} // namespace

// Both list models start empty and without a loader or age formatter; setState gives them these
// once a state arrives.
HomeViewModel::HomeViewModel(QObject *parent) : QObject(parent), m_deviceMissions(this), m_localMissions(this) {}

HomeViewModel::~HomeViewModel() = default;

QObject *HomeViewModel::stateObject() const
{
    return m_state.data();
}

void HomeViewModel::setStateObject(QObject *state)
{
    setState(qobject_cast<HomePageState *>(state));
}

void HomeViewModel::setState(HomePageState *state)
{
    // Setting the same state again returns here, so connections are not remade and stateChanged
    // does not fire.
    if (state == m_state)
        return;
    // Both connections to the old state are dropped before switching, so the old state's signals
    // no longer reach sync.
    QObject::disconnect(m_stateConnection);
    QObject::disconnect(m_previewConnection);
    m_state = state;
    if (state) {
        m_stateConnection = connect(state, &HomePageState::changed, this, &HomeViewModel::sync);
        // The tiles ask again when what they may show changed without a state change (a
        // send's hold on device previews ended, a cache entry was dropped).
        m_previewConnection = connect(state, &HomePageState::previewRevisionChanged, this, &HomeViewModel::sync);
        // Each list model gets a row's preview from the state through these loaders.
        m_deviceMissions.setLoader([state](const Mission &mission) { return state->loadPreview(mission); });
        m_localMissions.setLoader([state](const LocalMission &mission) { return state->loadLocalPreview(mission); });
        // The formatter holds the state through a QPointer, so once the state is destroyed it
        // returns an empty age instead of calling into it.
        const auto age = [guard = QPointer<HomePageState>(state)](const QDateTime &modified) {
            return guard ? guard->formatDate(modified) : QString();
        };
        m_deviceMissions.setAgeFormatter(age);
        m_localMissions.setAgeFormatter(age);
    } else {
        // With no state, loaders and formatters are cleared, so the models keep nothing that calls
        // into the previous state.
        m_deviceMissions.setLoader({});
        m_localMissions.setLoader({});
        m_deviceMissions.setAgeFormatter({});
        m_localMissions.setAgeFormatter({});
    }
    Q_EMIT stateChanged();
    // sync runs at once, so the lists and derived properties match the new state (or become empty)
    // without waiting for the state's next changed signal.
    sync();
}

void HomeViewModel::sync()
{
    // The lists are pushed on every sync; a null state empties both models.
    m_deviceMissions.setMissions(m_state ? m_state->deviceMissions : QList<Mission>());
    m_localMissions.setMissions(m_state ? m_state->localMissions : QList<LocalMission>());
    // The state's minute tick moves the ages on.
    if (m_state && m_state->nowTick != m_agesAt) {
        m_agesAt = m_state->nowTick;
        refreshAges();
    }
    Q_EMIT changed();
}

void HomeViewModel::refreshAges()
{
    m_deviceMissions.refreshAges();
    m_localMissions.refreshAges();
}

// One label per device of the current mode, in devicesForCurrentMode's order, so a label's index
// is the index pickDevice expects.
QStringList HomeViewModel::selectorLabels() const
{
    QStringList labels;
    if (!m_state)
        return labels;
    for (const Device &device : m_state->devicesForCurrentMode())
        labels.append(m_state->smartMode ? m_state->deviceSmartLabel(device) : m_state->deviceLabel(device));
    return labels;
}

// The shown device is matched by both id and connection type, because one id can appear under more
// than one connection. Returns -1 with no state, no shown device, or a shown device missing from
// the list.
int HomeViewModel::selectorIndex() const
{
    if (!m_state)
        return -1;
    const QList<Device> list = m_state->devicesForCurrentMode();
    const std::optional<Device> shown = m_state->dropdownSelectedDevice(list);
    if (!shown)
        return -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id == shown->id && list[i].connectionType == shown->connectionType)
            return int(i);
    }
    return -1;
}

// Filled only when exactly one device is listed; empty for zero or several. If nothing is selected
// it falls back to that single device.
QString HomeViewModel::singleSelectorLabel() const
{
    if (!m_state)
        return {};
    const QList<Device> list = m_state->devicesForCurrentMode();
    if (list.size() != 1)
        return {};
    const Device shown = m_state->dropdownSelectedDevice(list).value_or(list.first());
    return m_state->smartMode ? m_state->deviceSmartLabel(shown) : m_state->deviceLabel(shown);
}

bool HomeViewModel::showMtpUnreadableIndicator() const
{
    return m_state && m_state->showSelectedMtpUnreadableIndicator();
}

bool HomeViewModel::showConnectedIndicator() const
{
    return m_state && m_state->showSelectedConnectedIndicator();
}

QString HomeViewModel::connectedTooltip() const
{
    return m_state ? m_state->selectedConnectedTooltip() : QString();
}

bool HomeViewModel::showDjiFlyIndicator() const
{
    return m_state && m_state->showDjiFlyStateIndicator();
}

bool HomeViewModel::djiFlyOpen() const
{
    return m_state && m_state->djiFlyState == DjiFlyCheckState::open;
}

bool HomeViewModel::hasSelectedDevice() const
{
    return m_state && m_state->selectedDevice.has_value();
}

bool HomeViewModel::hasSelectedDeviceMission() const
{
    return m_state && m_state->selectedDeviceMission.has_value();
}

bool HomeViewModel::hasSelectedLocalMission() const
{
    return m_state && m_state->selectedLocalMission.has_value();
}

QString HomeViewModel::selectedDeviceMissionPath() const
{
    return hasSelectedDeviceMission() ? m_state->selectedDeviceMission->missionPath : QString();
}

QString HomeViewModel::selectedLocalMissionPath() const
{
    return hasSelectedLocalMission() ? m_state->selectedLocalMission->path : QString();
}

int HomeViewModel::deviceCount() const
{
    // Counts all of the state's devices, not only the current mode's, so it can differ from the
    // number of selector labels.
    return m_state ? int(m_state->devices.size()) : 0;
}

void HomeViewModel::pickDevice(int selectorIndex)
{
    if (!m_state)
        return;
    // The list is read again at call time. An index outside it, for example -1 from an empty
    // selector, is ignored.
    const QList<Device> list = m_state->devicesForCurrentMode();
    if (selectorIndex < 0 || selectorIndex >= list.size())
        return;
    // The action's coroutine is started without being awaited; the second argument names the task.
    startDetached(m_state->onDeviceSelected(list[selectorIndex]), QStringLiteral("device selector"));
}

void HomeViewModel::refreshDevices()
{
    if (m_state)
        startDetached(m_state->onRefreshPressed(), QStringLiteral("refresh devices"));
}

void HomeViewModel::refreshMissions()
{
    if (m_state)
        startDetached(m_state->loadMissionsForSelectedDevice(true), QStringLiteral("refresh missions"));
}

void HomeViewModel::sendDeviceMissionToLocal()
{
    if (m_state)
        startDetached(m_state->sendSelectedDeviceMissionToLocalMissionsAdd(), QStringLiteral("send to local"));
}

void HomeViewModel::sendLocalMissionToDevice()
{
    if (m_state)
        startDetached(m_state->sendSelectedLocalMissionToDevice(), QStringLiteral("send to device"));
}

void HomeViewModel::scanLocalMissions()
{
    if (m_state)
        startDetached(m_state->scanLocalMissions(), QStringLiteral("scan local missions"));
}

void HomeViewModel::browseLocalFolder()
{
    if (m_state)
        startDetached(m_state->browseLocalFolder(), QStringLiteral("browse local folder"));
}

void HomeViewModel::openAbout()
{
    if (m_state)
        startDetached(m_state->showNativeAboutPanel(), QStringLiteral("about"));
}

void HomeViewModel::openConnectionHelp()
{
    if (m_state)
        startDetached(m_state->showConnectionHelpDialog(), QStringLiteral("connection help"));
}

void HomeViewModel::openMtpReadabilityInfo()
{
    if (m_state)
        startDetached(m_state->showSelectedMtpReadabilityInfo(), QStringLiteral("MTP readability info"));
}

void HomeViewModel::openDjiFlyState()
{
    if (m_state)
        startDetached(m_state->showDjiFlyStateDialog(), QStringLiteral("DJI Fly state"));
}

void HomeViewModel::toggleLogs()
{
    if (!m_state)
        return;
    // The state's fields are edited directly and rebuild is called afterwards, as the selection
    // methods below also do.
    m_state->logsVisible = !m_state->logsVisible;
    m_state->rebuild();
}

void HomeViewModel::selectDeviceMission(const QString &missionPath)
{
    if (!m_state)
        return;
    // A path not in the current list leaves the selection as it is and skips rebuild.
    if (auto mission = findByKey(m_state->deviceMissions, missionPath, missionKey)) {
        // The selection holds the copy returned by findByKey, not a reference into the list.
        m_state->selectedDeviceMission = std::move(mission);
        m_state->rebuild();
    }
}

void HomeViewModel::selectLocalMission(const QString &path)
{
    if (!m_state)
        return;
    if (auto mission = findByKey(m_state->localMissions, path, localKey)) {
        m_state->selectedLocalMission = std::move(mission);
        m_state->rebuild();
    }
}

void HomeViewModel::openDeviceMissionMenu(const QString &missionPath, qreal globalX, qreal globalY)
{
    if (!m_state)
        return;
    // The menu is opened for a copy of the mission at the given global screen point; an unknown
    // path opens nothing.
    if (auto mission = findByKey(m_state->deviceMissions, missionPath, missionKey))
        startDetached(m_state->showMissionContextMenu(*mission, QPointF(globalX, globalY)),
                      QStringLiteral("device mission menu"));
}

void HomeViewModel::openLocalMissionMenu(const QString &path, qreal globalX, qreal globalY)
{
    if (!m_state)
        return;
    if (auto mission = findByKey(m_state->localMissions, path, localKey))
        startDetached(m_state->showLocalMissionContextMenu(*mission, QPointF(globalX, globalY)),
                      QStringLiteral("local mission menu"));
}

void HomeViewModel::copyLogs()
{
    // With no state or no log lines, nothing is copied and no snack bar appears.
    if (!m_state || m_state->uiLogLines.count() == 0)
        return;
    QGuiApplication::clipboard()->setText(m_state->uiLogLines.joined());
    m_state->showSnackBar(homeText(m_state->services, QStringLiteral("logsCopied")), SnackDuration::success);
}

void HomeViewModel::watchUserActivity(QQuickWindow *window)
{
    // A window passed while no state is set is not remembered, so it must be passed again once a
    // state exists.
    if (m_state && window)
        m_state->watchUserActivity(window);
}

} // namespace quorvix
