#pragma once

#include "ui/home/home_page_state.h"
#include "ui/models/mission_list_models.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QQuickWindow>

namespace quorvix {


// What the home screen shows that is derived from HomePageState (the selector, the status
// icons, the selection, the two mission lists), and the screen's actions. QML reads the
// state's own flags from the state and the rest from here; everything is notified by
// changed(), which follows the state's.
class HomeViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(quorvix::DeviceMissionListModel *deviceMissions READ deviceMissions CONSTANT)
    Q_PROPERTY(quorvix::LocalMissionListModel *localMissions READ localMissions CONSTANT)
    // Texts below are in the current language: bind them together with Loc.revision.
    Q_PROPERTY(QStringList selectorLabels READ selectorLabels NOTIFY changed)
    Q_PROPERTY(int selectorIndex READ selectorIndex NOTIFY changed)
    Q_PROPERTY(QString singleSelectorLabel READ singleSelectorLabel NOTIFY changed)
    Q_PROPERTY(bool showMtpUnreadableIndicator READ showMtpUnreadableIndicator NOTIFY changed)
    Q_PROPERTY(bool showConnectedIndicator READ showConnectedIndicator NOTIFY changed)
    Q_PROPERTY(QString connectedTooltip READ connectedTooltip NOTIFY changed)
    Q_PROPERTY(bool showDjiFlyIndicator READ showDjiFlyIndicator NOTIFY changed)
    Q_PROPERTY(bool djiFlyOpen READ djiFlyOpen NOTIFY changed)
    Q_PROPERTY(bool hasSelectedDevice READ hasSelectedDevice NOTIFY changed)
    Q_PROPERTY(bool hasSelectedDeviceMission READ hasSelectedDeviceMission NOTIFY changed)
    Q_PROPERTY(bool hasSelectedLocalMission READ hasSelectedLocalMission NOTIFY changed)
    Q_PROPERTY(QString selectedDeviceMissionPath READ selectedDeviceMissionPath NOTIFY changed)
    Q_PROPERTY(QString selectedLocalMissionPath READ selectedLocalMissionPath NOTIFY changed)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
    // Move on with every update of the lists: built tiles then ask for their preview again.
    Q_PROPERTY(int devicePreviewRevision READ devicePreviewRevision NOTIFY changed)
    Q_PROPERTY(int localPreviewRevision READ localPreviewRevision NOTIFY changed)
public:
    explicit HomeViewModel(QObject *parent = nullptr);
    ~HomeViewModel() override;

    HomePageState *state() const { return m_state; }
    void setState(HomePageState *state);
    QObject *stateObject() const;
    void setStateObject(QObject *state);

    DeviceMissionListModel *deviceMissions() { return &m_deviceMissions; }
    LocalMissionListModel *localMissions() { return &m_localMissions; }

    QStringList selectorLabels() const;
    int selectorIndex() const;
    QString singleSelectorLabel() const;
    bool showMtpUnreadableIndicator() const;
    bool showConnectedIndicator() const;
    QString connectedTooltip() const;
    bool showDjiFlyIndicator() const;
    bool djiFlyOpen() const;
    bool hasSelectedDevice() const;
    bool hasSelectedDeviceMission() const;
    bool hasSelectedLocalMission() const;
    QString selectedDeviceMissionPath() const;
    QString selectedLocalMissionPath() const;
    int deviceCount() const;
    int devicePreviewRevision() const { return m_deviceMissions.revision(); }
    int localPreviewRevision() const { return m_localMissions.revision(); }
    // A tile's preview (the loader's future for the row with that key), or null.
    Q_INVOKABLE quorvix::PreviewHandle *devicePreview(const QString &missionPath)
    {
        return m_deviceMissions.previewFor(missionPath);
    }
    Q_INVOKABLE quorvix::PreviewHandle *localPreview(const QString &path) { return m_localMissions.previewFor(path); }

    // ---- actions -----------------------------------------------------------------------
    Q_INVOKABLE void pickDevice(int selectorIndex);
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE void refreshMissions();
    Q_INVOKABLE void sendDeviceMissionToLocal();
    Q_INVOKABLE void sendLocalMissionToDevice();
    Q_INVOKABLE void scanLocalMissions();
    Q_INVOKABLE void browseLocalFolder();
    Q_INVOKABLE void openAbout();
    Q_INVOKABLE void openConnectionHelp();
    Q_INVOKABLE void openMtpReadabilityInfo();
    Q_INVOKABLE void openDjiFlyState();
    Q_INVOKABLE void toggleLogs();
    Q_INVOKABLE void selectDeviceMission(const QString &missionPath);
    Q_INVOKABLE void selectLocalMission(const QString &path);
    Q_INVOKABLE void openDeviceMissionMenu(const QString &missionPath, qreal globalX, qreal globalY);
    Q_INVOKABLE void openLocalMissionMenu(const QString &path, qreal globalX, qreal globalY);
    Q_INVOKABLE void copyLogs();
    // The rows' ages again, in the current language (also done at each of the state's minute ticks).
    Q_INVOKABLE void refreshAges();
    // Presses, wheel turns and touches anywhere on the window count as user activity.
    Q_INVOKABLE void watchUserActivity(QQuickWindow *window);

Q_SIGNALS:
    void changed();
    void stateChanged();

private:
    void sync();

    QPointer<HomePageState> m_state;
    QMetaObject::Connection m_stateConnection;
    QMetaObject::Connection m_previewConnection;
    DeviceMissionListModel m_deviceMissions;
    LocalMissionListModel m_localMissions;
    QDateTime m_agesAt;
};

} // namespace quorvix
