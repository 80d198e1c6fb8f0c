#pragma once

#include "core/lifetime.h"
#include "core/periodic_timer.h"
#include "core/shared_future.h"
#include "models/device.h"
#include "models/local_mission.h"
#include "models/mission.h"
#include "services/missions/mission_service.h"
#include "services/net/update_info.h"
#include "services/net/usage_analytics.h"
#include "ui/home/app_lifecycle_listener.h"
#include "ui/home/home_page_types.h"
#include "ui/home/home_services.h"
#include "ui/ui_log.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QWindow>
#include <QCoro/QCoroTask>

#include <deque>
#include <exception>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quorvix {

struct AppleSupportSetupResult;
class AppleDriverSession;
class AppleDriverSetup;
class AppleSupportManager;

using PendingBytes = SharedFuture<std::optional<QByteArray>>;

class HomePageState;

// Marks a transfer with the device as running for as long as it lives: from the
// transfer's first device step to its end, write-back included. While one runs, a close
// request is refused and carried out once the last one has ended, unless one failed: the
// user then has to see the failure (and where the backup is) before the window goes.
// A transfer fails when it is marked so or when an exception leaves its scope.
class TransferRun {
public:
    explicit TransferRun(HomePageState *state);
    ~TransferRun();
    TransferRun(const TransferRun &) = delete;
    TransferRun &operator=(const TransferRun &) = delete;

    // For a failure that the transfer catches and reports itself.
    void markFailed() { m_failed = true; }

private:
    QPointer<HomePageState> m_state;
    int m_exceptions;
    bool m_failed = false;
};

// The named extras of a usage event.
struct UsageEventOptions {
    std::optional<QString> detectedAuthor;
    // Absent: the selected device.
    std::optional<Device> device;
    std::optional<qint64> durationMs;
    std::exception_ptr error;
    UsageExtra extra;
    std::optional<QString> result;
    std::optional<QString> stackTrace;
};

struct AnalyticsErrorInfo {
    std::optional<qint64> code;
    std::optional<QString> context;
    std::optional<QString> message;
    std::optional<QString> stack;
    std::optional<QString> type;
};

// The home screen's state: every device, mission, cache, busy flag, timer, counter and
// setting the screen works with. One object for the whole run, owned by C++; the screen
// binds to its properties (all notified by changed(), the "rebuild") and calls its
// invokables. Its methods live in one source file per area (home_*.cpp).
//
// Conventions for its coroutines: parameters by value; take `const LifetimeToken life =
// lifetime.token();` before the first co_await and call life.check() after each one, and
// check `mounted` before touching the screen after a wait. Work started without waiting
// goes through startDetached.
class HomePageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *uiLog READ uiLogObject CONSTANT)
    Q_PROPERTY(bool smartMode READ readSmartMode NOTIFY changed)
    Q_PROPERTY(bool includeLocalMissionSubfolders READ readIncludeLocalMissionSubfolders NOTIFY changed)
    Q_PROPERTY(bool logsVisible READ readLogsVisible NOTIFY changed)
    Q_PROPERTY(bool autoUsbRefreshEnabled READ readAutoUsbRefreshEnabled NOTIFY changed)
    Q_PROPERTY(bool autoRefreshPaused READ readAutoRefreshPaused NOTIFY changed)
    Q_PROPERTY(bool refreshingDevices READ readRefreshingDevices NOTIFY changed)
    Q_PROPERTY(bool missionsLoading READ readMissionsLoading NOTIFY changed)
    Q_PROPERTY(bool scanningLocalMissions READ readScanningLocalMissions NOTIFY changed)
    Q_PROPERTY(bool downloadingFromDevice READ readDownloadingFromDevice NOTIFY changed)
    Q_PROPERTY(bool sendingToDevice READ readSendingToDevice NOTIFY changed)
    // A send runs, from its first check to its end (the buttons of both transfers follow it).
    Q_PROPERTY(bool sendFlowActive READ readSendFlowActive NOTIFY changed)
    Q_PROPERTY(bool deviceRefreshRunning READ readDeviceRefreshRunning NOTIFY changed)
    Q_PROPERTY(bool startupDone READ readStartupDone NOTIFY changed)
    Q_PROPERTY(QString appVersion READ readAppVersion NOTIFY changed)
    Q_PROPERTY(QString localFolderPath READ readLocalFolderPath NOTIFY changed)
    Q_PROPERTY(int djiFlyState READ readDjiFlyState NOTIFY changed)
    Q_PROPERTY(int openMissionDetailsDialogs READ readOpenMissionDetailsDialogs NOTIFY changed)
    // Preview image URLs carry it, so that a tile asks again when it changes.
    Q_PROPERTY(int previewRevision READ readPreviewRevision NOTIFY previewRevisionChanged)
    // The update banner (absent update info: not visible).
    Q_PROPERTY(bool updateBannerVisible READ updateBannerVisible NOTIFY changed)
    Q_PROPERTY(bool updateBannerMandatory READ updateBannerMandatory NOTIFY changed)
    // The banner's text: a translation key and its parameters ({version}, {currentVersion}).
    Q_PROPERTY(QString updateBannerTextKey READ updateBannerTextKey NOTIFY changed)
    Q_PROPERTY(QVariantMap updateBannerParams READ updateBannerParams NOTIFY changed)
    Q_PROPERTY(QString updateBannerColor READ updateBannerColor NOTIFY changed)
    Q_PROPERTY(QString updateBannerTextColor READ updateBannerTextColor NOTIFY changed)

public:
    explicit HomePageState(HomeServices services, QObject *parent = nullptr);
    ~HomePageState() override;

    // ---- fields, in declaration order --------------------------------------------------
    UiLog uiLogLines;
    QHash<QString, std::optional<QByteArray>> devicePreviewBytes;
    QHash<QString, PendingBytes> devicePreviewLoads;
    QSet<QString> lazyPreviewRefreshKeys;
    QHash<QString, QDateTime> lazyPreviewRefreshTimes;
    // Lazy re-reads waiting for one of the few lanes that run at once, in the order asked.
    struct QueuedPreviewRefresh {
        QString key;
        std::optional<QByteArray> currentBytes;
        Device device;
        Mission mission;
        int generation = 0;
    };
    std::deque<QueuedPreviewRefresh> lazyPreviewQueue;
    int lazyPreviewRefreshesRunning = 0;
    bool lazyPreviewPumping = false;
    // The screen is told of re-read previews once for all that came back within a moment.
    bool previewRefreshShowPending = false;
    int devicePreviewGeneration = 0;
    QHash<QString, std::optional<QByteArray>> localPreviewBytes;
    QHash<QString, PendingBytes> localPreviewLoads;
    QHash<QString, QString> localMissionFingerprints;
    std::optional<QString> localPreviewCacheDir;
    std::optional<QString> devicePreviewCacheDir;
    QList<Device> devices;
    std::optional<Device> selectedDevice;
    QList<Mission> deviceMissions;
    std::optional<Mission> selectedDeviceMission;
    std::optional<QString> localFolderPath;
    QList<LocalMission> localMissions;
    std::optional<LocalMission> selectedLocalMission;
    bool refreshingDevices = false;
    bool missionsLoading = false;
    bool scanningLocalMissions = false;
    bool downloadingFromDevice = false;
    bool sendingToDevice = false;
    bool backgroundFetchesPaused = false;
    bool smartMode = true;
    bool includeLocalMissionSubfolders = true;
    bool logsVisible = false;
    std::optional<QString> appVersion;
    std::optional<UpdateInfo> updateInfo;
    std::optional<QString> acknowledgedMandatoryVersion;
    std::optional<QString> dismissedOptionalVersion;
    std::optional<PeriodicTimer> updateCheckTimer;
    std::optional<PeriodicTimer> relativeTimeTimer;
    std::optional<PeriodicTimer> autoDeviceRefreshTimer;
    int missionLoadRequestId = 0;
    std::optional<QString> loadingMissionsDeviceKey;
    std::unique_ptr<AppLifecycleListener> lifecycleListener;
    QList<QDateTime> manualRefreshTimes;
    std::optional<QDateTime> lastRapidRefreshWarningAt;
    bool rapidRefreshDialogOpen = false;
    bool mtpModeHintDialogOpen = false;
    bool mtpUnreadableDialogOpen = false;
    bool iosSupportDialogOpen = false;
    int openMissionDetailsDialogs = 0;
    QHash<QString, MtpUsbReadabilityIssue> mtpIssueByDeviceKey;
    std::shared_ptr<AppleSupportManager> appleSupport;
    QList<SharedFuture<void>> previewRenderLanes;
    int nextPreviewRenderLane = 0;
    std::optional<QByteArray> sharedPreviewBackground;
    int nonQuorvTransferCount = 0;
    std::optional<QString> nonQuorvTransferCountFile;
    int mandatoryUpdateTransferCount = 0;
    std::optional<QString> mandatoryUpdateTransferCountFile;
    std::optional<QString> localFolderPreferenceFile;
    std::optional<QString> uiModePreferenceFile;
    std::optional<QString> autoUsbRefreshPreferenceFile;
    std::optional<QString> localMissionSubfoldersPreferenceFile;
    int waypointBackgroundGeneration = 0;
    QSet<QString> attemptedWaypointKeys;
    bool appOpenTracked = false;
    DjiFlyCheckState djiFlyState = DjiFlyCheckState::hidden;
    std::optional<QString> djiFlyAdbSerial;
    int djiFlyCheckGeneration = 0;
    int localScanGeneration = 0;
    int unchangedRefreshCount = 0;
    bool startupDone = false;
    bool autoTickRunning = false;
    bool deviceRefreshRunning = false;
    bool autoUsbRefreshEnabled = true;
    bool autoRefreshPaused = false;
    bool appInForeground = true;
    QDateTime lastDeviceActivityAt;
    QString lastDeviceSignature;
    std::map<ConnectionType, std::unique_ptr<MissionService>> missionServices;

    // ---- beyond the field list ---------------------------------------------------------
    // True from construction until dispose().
    bool mounted = true;
    // The time the relative ages are computed against; moved on by the 60 s timer.
    QDateTime nowTick;
    HomeServices services;
    LifetimeGuard lifetime;
    // Called with each start-up step's name before the step runs (tests: order, failures).
    std::function<void(const QString &)> onStartupStep;
    // Clock::monotonicMs() of lastDeviceActivityAt: the watcher's pause measures from it,
    // so a change of the wall clock neither pauses it at once nor never. Set both through
    // markDeviceActivity().
    qint64 lastDeviceActivityMs = Clock::instance().monotonicMs();
    // Grows whenever the previews a tile may show can have changed: a busy flag that held
    // device previews back cleared, or a cache entry was dropped.
    int previewRevision = 0;
    // Set from a send's first check, before its first wait, to its end: a second send or a
    // device download finds it and is refused.
    bool sendFlowActive = false;
    // Transfers marked by a TransferRun now.
    int transfersRunning = 0;
    // A close request was refused for a running transfer: the exit follows the transfer's end.
    bool exitAfterTransfers = false;
    // How long an MTP mission load may go without progress before it times out (tests
    // shorten it).
    std::chrono::milliseconds mtpMissionLoadLimit{45000};

    // appleSupport, made with Apple's public installer page on first use when the
    // services gave none (making it touches the file system).
    AppleSupportManager &appleSupportManager();

    // ---- rebuild and log ---------------------------------------------------------------
    // Tells the screen that the state changed (nothing once unmounted).
    void rebuild();
    void log(const QString &message);
    void mirrorDiagnosticsToUiLog(const QString &line);
    void debugLog(const QString &line);
    // Opens a dialog through the dialog host and waits for its answer; nothing (an
    // invalid QVariant) when it closed without one, and always nothing once unmounted,
    // before or after the wait.
    QCoro::Task<QVariant> openDialog(QString kind, QVariantMap properties = {});
    // Shows a snack bar unless unmounted.
    void showSnackBar(const QString &text, SnackDuration duration = SnackDuration::standard);

    // ---- life cycle (home_lifecycle.cpp) -----------------------------------------------
    void initState();
    QCoro::Task<> initialize();
    // Idempotent; called before the QML engine goes away.
    void dispose();
    // Gives the life-cycle listener the main window whose close requests it answers.
    void attachWindow(QWindow *window);
    QCoro::Task<QVariant> handleNativeAppMethodCall(QString method, QVariant arguments);
    QCoro::Task<> closeTopMissionDetailsDialogIfOpen();
    QCoro::Task<> syncMissionDetailsOpenStateToNative();
    QCoro::Task<> showNativeAboutPanel();
    Q_INVOKABLE void startRelativeTimeRefresh();
    // True: the application may exit.
    QCoro::Task<bool> onExitRequested();
    // Refuses the exit while a transfer runs (with a snack bar) and remembers to exit later.
    bool deferExitForTransfers();
    // A TransferRun ended; the last one carries out a deferred exit, which a failed one
    // calls off.
    void transferEnded(bool failed);

    // ---- version, update check, usage events (home_update.cpp) -------------------------
    QCoro::Task<> resolveAppVersionWithRetry();
    bool loadAppVersion();
    bool hasResolvedAppVersion() const;
    QCoro::Task<> checkForUpdates();
    void startUpdateChecks();
    QCoro::Task<> showMandatoryUpdateDialog(UpdateInfo info);
    QCoro::Task<> showUpdateDetails(UpdateInfo info);
    Q_INVOKABLE void openUpdateDetails();
    Q_INVOKABLE void dismissUpdateBanner();
    void trackAppOpenOnce();
    void trackUsageEvent(QString event, QString screen, UsageEventOptions options = {});
    static AnalyticsErrorInfo buildAnalyticsErrorInfo(std::exception_ptr error, std::optional<QString> stackTrace);
    QCoro::Task<> openExternalUrl(QString url);
    Q_INVOKABLE void openExternalLink(const QString &url);
    static bool isDownloadUrl(const QString &url);

    // ---- preferences (home_prefs.cpp) --------------------------------------------------
    std::optional<QString> resolveAppSupportBaseDir();
    std::optional<QString> resolvePreferenceFile(QString name);
    QCoro::Task<> initUiModePreferenceFile();
    QCoro::Task<> initAutoUsbRefreshPreferenceFile();
    QCoro::Task<> initLocalMissionSubfoldersPreferenceFile();
    QCoro::Task<> loadPersistedUiModePreference();
    QCoro::Task<> loadPersistedAutoUsbRefreshPreference();
    QCoro::Task<> loadPersistedLocalMissionSubfoldersPreference();
    QCoro::Task<> persistUiModePreference();
    QCoro::Task<> persistAutoUsbRefreshPreference();
    QCoro::Task<> persistLocalMissionSubfoldersPreference();
    Q_INVOKABLE void setSmartMode(bool smart);
    Q_INVOKABLE void setAutoUsbRefreshEnabled(bool enabled);
    Q_INVOKABLE void setIncludeLocalMissionSubfolders(bool include);
    QCoro::Task<> showSettingsDialog();
    QCoro::Task<> showSmartModeInfoDialog();
    Q_INVOKABLE void openSmartModeInfoDialog();
    // The settings dialog's language list, {code, text}: "System default" (code empty), then
    // "<flag> <native name>" of each language in the declared order; texts in the screen's language.
    Q_INVOKABLE QVariantList languageEntries() const;
    // The override's canonical language code; empty while the system language is followed.
    QString languageOverrideCode() const;
    // Empty: follow the system language.
    Q_INVOKABLE void setLanguage(const QString &code);

    // ---- device discovery and selection (home_devices.cpp) -----------------------------
    QCoro::Task<> refreshDevices(bool showLoadingIndicator = true);
    QCoro::Task<TransportScanResult> runScan(ConnectionType type, DeviceTransport *transport);
    // Reuses the previous refresh's name for a device that comes back "(generic)".
    Device normalizeDiscoveredDeviceLabel(Device device) const;
    static QString humanizeUsbDeviceNameWithVendor(QString name);
    static QString deviceStableIdentity(const Device &device);
    static QString deviceListSignature(const QList<Device> &list);
    static QString autoWatcherSignatureFromDeviceList(const QList<Device> &list);
    static QString normalizeForDeviceMatch(QString text);
    bool isLikelySamePhysicalDevice(const Device &a, const Device &b) const;
    bool isLikelySamePhysicalDeviceIgnoringMtpReadability(const Device &a, const Device &b) const;
    int smartConnectionRank(const Device &device, const QHash<QString, MtpUsbReadabilityIssue> &issues) const;
    std::optional<Device> pickPreferredDevice(const QList<Device> &list,
                                              const QHash<QString, MtpUsbReadabilityIssue> &issues) const;
    QList<Device> devicesForCurrentMode() const;
    // The device selector's change handler.
    QCoro::Task<> onDeviceSelected(Device device);
    static bool isIosAfcWindowsToolsMissingError(const QString &errorText);
    static bool isIosAfcAppleSupportMissingError(const QString &errorText);

    // ---- MTP readability and DJI Fly checks (home_devices.cpp) -------------------------
    // mtpReadabilityByKey: the issue map to consult instead of mtpIssueByDeviceKey.
    MtpUsbReadabilityIssue mtpReadabilityIssueFor(
        const Device &device, const QHash<QString, MtpUsbReadabilityIssue> *mtpReadabilityByKey = nullptr) const;
    bool isReadableViaAdbOrMtp(const Device &device,
                               const QHash<QString, MtpUsbReadabilityIssue> *mtpReadabilityByKey = nullptr) const;
    bool isExactDjiRcMtp(const Device &device) const;
    static QString stripGenericWindowsMtpSuffix(QString name);
    bool isLikelyGenericWindowsMtp(const Device &device) const;
    bool isLikelyAndroidGenericMtp(const Device &device) const;
    QCoro::Task<> refreshDjiFlyCheckState();
    AdbPeerResolution resolveAdbPeerForSelectedDevice(const Device &device) const;
    QCoro::Task<> forceStopDjiFly();

    // ---- device missions and waypoint filler (home_missions.cpp) -----------------------
    QCoro::Task<> loadMissionsForSelectedDevice(bool forcePreviewLazyRefresh = false);
    MissionService *missionServiceForDevice(const Device &device) const;
    void startMissionWaypointBackground(Device device);
    QCoro::Task<> runMissionWaypointBackground(Device device, MissionService *service, int generation);
    void upsertDeviceMission(Mission mission, bool select);
    // Replaces the entry at `at` (-1: none) and keeps the list sorted; no screen update.
    void placeDeviceMission(qsizetype at, Mission mission, bool select);
    static qsizetype indexOfDeviceMission(const QList<Mission> &missions, const QString &missionPath);
    static int compareDeviceMissions(const Mission &a, const Mission &b);
    void pauseDeviceBackgroundFetches();
    void pauseMissionWaypointBackground();
    void resumeMissionWaypointBackgroundForSelectedDevice();
    // Makes a running load and filler stale and clears the loading marks.
    void retireMissionLoad();

    // ---- preview caches (home_previews.cpp) --------------------------------------------
    PendingBytes loadPreview(Mission mission);
    QCoro::Task<std::optional<QByteArray>> loadPreviewInternal(Device device, Mission mission, QString key,
                                                               int generation);
    void scheduleLazyPreviewRefresh(QString key, std::optional<QByteArray> currentBytes, Device device,
                                    Mission mission, bool force = false);
    QCoro::Task<> runLazyPreviewRefresh(QString key, std::optional<QByteArray> currentBytes, Device device,
                                        Mission mission, int generation);
    void pumpLazyPreviewRefreshes();
    // Lazy re-reads no longer wanted: their marks and their turns in the queue go.
    void dropLazyPreviewRefreshes(const std::function<bool(const QString &key)> &which);
    QCoro::Task<> runLazyPreviewLane(QueuedPreviewRefresh refresh);
    void showRefreshedPreviewsSoon();
    void triggerForcedLazyPreviewRefreshForMissions(Device device, QList<Mission> missions);
    QCoro::Task<> seedDevicePreviewCacheForMission(Device device, Mission mission, std::optional<QByteArray> bytes);
    QCoro::Task<> invalidateDevicePreviewCacheForMission(Device device, Mission mission);
    PendingBytes loadLocalPreview(LocalMission mission);
    QCoro::Task<std::optional<QByteArray>> loadLocalPreviewInternal(LocalMission mission);
    bool isLocalMissionStillCurrent(const QString &path, const QString &fingerprint) const;
    // A render of these KMZ bytes through the render lanes, with the shared background.
    QCoro::Task<std::optional<QByteArray>> renderLocalPreviewFromBytes(QByteArray kmz, QString fileName);
    QCoro::Task<std::optional<QByteArray>> runSerializedLocalPreviewRender(
        std::function<QCoro::Task<std::optional<QByteArray>>()> job);
    QString localPreviewRuntimeCacheKey(const QString &path, std::optional<QString> versionOverride = std::nullopt) const;
    QString previewCacheNamespace() const;
    QString devicePreviewCachePrefix(const Device &device) const;
    QString deviceMissionPreviewCacheBaseKey(const Device &device, const Mission &mission) const;
    QString deviceMissionPreviewCacheKey(const Device &device, const Mission &mission) const;
    // The key of a mission's preview under its device's prefix: free of the state, for workers.
    static QString missionPreviewKeyUnder(const QString &devicePrefix, const Mission &mission);
    static QString stableCacheKey(const QString &text);
    // One of the flags that hold device preview reads back is set.
    bool devicePreviewFetchesHeld() const;
    void bumpPreviewRevision();
    // Bumps the preview revision when the hold flags cleared since the last look.
    void notePreviewHoldFlags();
    static bool bytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b);
    QCoro::Task<> initPreviewDiskCacheDir();
    QCoro::Task<> ensureSharedPreviewBackgroundCache(QString localFolder);
    std::optional<QByteArray> loadBundledPreviewBackgroundPng();
    // With kmz, the PNG is rendered from those bytes (the file as staged for a send), past
    // the caches.
    QCoro::Task<std::optional<QByteArray>> buildDevicePreviewBytesFromLocalKmz(
        LocalMission mission, QString extension, std::optional<QByteArray> kmz = std::nullopt);

    // ---- overwrite transfer and transfer gates (home_transfer.cpp) ---------------------
    QCoro::Task<> sendSelectedLocalMissionToDevice();
    QCoro::Task<> sendLocalMissionToSelectedDevice(LocalMission mission);
    QCoro::Task<MandatoryUpdateGateResult> ensureMandatoryUpdateTransferAccepted();
    QCoro::Task<AuthorGateResult> ensureQuorvAuthorWarningAccepted(LocalMission mission);
    QCoro::Task<KmzAuthorInspection> inspectKmzAuthor(QString path);
    QCoro::Task<> initMandatoryUpdateTransferCounter();
    QCoro::Task<> initNonQuorvTransferCounter();
    QCoro::Task<> incrementMandatoryUpdateTransferCounter();
    QCoro::Task<> incrementNonQuorvTransferCounter();
    QCoro::Task<> refreshSingleDeviceMission(Device device, Mission mission);
    static bool isLikelyMtpDeviceLostError(const QString &errorText);
    static QString extensionFromPath(const QString &path);
    static QString waypointRootFromMission(const Mission &mission);
    // Start-up: keeps the device backups that earlier runs left pending and removes their
    // staging and download folders (home_leftovers.cpp). The local folder may be a share
    // that stopped answering: with waitForLocalFolder false its part runs on in the
    // background.
    QCoro::Task<> sweepEarlierRunLeftovers(bool waitForLocalFolder = true);

    // ---- local missions folder (home_local.cpp) ----------------------------------------
    // With waitForFirstScan false the first scan runs on in the background.
    QCoro::Task<> initLocalFolder(bool waitForFirstScan = true);
    QCoro::Task<> initLocalFolderPreferenceFile();
    QCoro::Task<std::optional<QString>> loadPersistedLocalFolderPath();
    // Whether a folder exists, asked on a local-file worker and waited for at most 2 s.
    enum class FolderAnswer { folder, absent, notAnswering, failed };
    QCoro::Task<FolderAnswer> folderAnswer(QString path);
    QCoro::Task<> persistLocalFolderPath(QString path);
    QCoro::Task<> browseLocalFolder();
    QCoro::Task<> scanLocalMissions();
    // Runs on a worker: touches no state.
    static LocalMissionListing listLocalMissionFiles(const QString &directory, bool recursive);
    // The written forms of a disk root: "D:", "D:\", "\\server\share", "/".
    static bool isRootDirectoryPath(const QString &path);
    // A disk root by its written form, or (off Windows) a mount point: a folder whose
    // device differs from its parent's. deviceOf reads a path's device id (absent when it
    // cannot); it touches the file system, so this runs on a worker.
    using DeviceIdLookup = std::function<std::optional<quint64>(const QString &path)>;
    static bool isDiskRoot(const QString &path, const DeviceIdLookup &deviceOf);
    static std::optional<quint64> fileSystemDeviceOf(const QString &path);
    static std::optional<QString> relativeDirectoryPath(const QString &root, const QString &directory);
    static QString trimTrailingPathSeparators(const QString &path);
    static QString normalizeDisplayPath(const QString &path);
    static QStringList pathSegments(const QString &path);
    static QString pathBasename(const QString &path);
    static QList<LocalMission> buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &scanned);
    static QString shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &directories);
    QCoro::Task<> deleteLocalMission(LocalMission mission);

    // ---- USB watcher and manual refresh (home_watcher.cpp) -----------------------------
    void startAutoDeviceRefreshWatcher();
    QCoro::Task<> runAutoDeviceRefreshTick();
    QCoro::Task<QString> buildConnectedDevicesSignatureFromTransports();
    static QString describeSignatureDiff(const QString &previous, const QString &live);
    // The life-cycle handler.
    void onAppLifecycleStateChanged(AppLifecycleState state);
    Q_INVOKABLE void markUserActivity();
    // lastDeviceActivityAt and its monotonic twin := now.
    void markDeviceActivity();
    // Feeds markUserActivity from the target's mouse presses, wheel turns and touches.
    void watchUserActivity(QObject *target);
    QCoro::Task<> onRefreshPressed();
    void trackRapidRefreshesAndWarnIfNeeded();

    // ---- downloads to the local folder (home_downloads.cpp) ----------------------------
    QCoro::Task<> downloadMissionKmz(Mission mission);
    QCoro::Task<> sendSelectedDeviceMissionToLocalMissionsAdd();
    QCoro::Task<std::optional<QString>> resolveKmzDownloadPath(QString path);
    QCoro::Task<> normalizeDownloadedKmzAuthorIfNeeded(QString path);
    QCoro::Task<> downloadMissionPreview(Mission mission);
    static QString detectImageExtension(const QByteArray &bytes);
    QCoro::Task<> downloadLocalMissionPreview(LocalMission mission);

    // ---- home screen helpers (home_screen.cpp) -----------------------------------------
    bool showSelectedConnectedIndicator() const;
    bool showSelectedMtpUnreadableIndicator() const;
    bool showDjiFlyStateIndicator() const;
    QString selectedConnectedTooltip() const;
    QString deviceLabel(const Device &device) const;
    QString deviceSmartLabel(const Device &device) const;
    std::optional<Device> dropdownSelectedDevice(const QList<Device> &list) const;
    QCoro::Task<> showMissionContextMenu(Mission mission, QPointF position);
    QCoro::Task<> showLocalMissionContextMenu(LocalMission mission, QPointF position);
    QString formatDate(const QDateTime &time) const;
    Q_INVOKABLE QString formatDateTimeExact(const QDateTime &time) const;

    // ---- dialogs (home_dialogs.cpp) ----------------------------------------------------
    QCoro::Task<std::optional<bool>> confirmOverwriteDialog(Mission target, LocalMission local);
    QCoro::Task<std::optional<bool>> confirmDeleteLocalDialog(LocalMission mission);
    QCoro::Task<std::optional<bool>> confirmSinglePreviewDialog(PendingBytes preview, QString message,
                                                                QString caption, QString title);
    QCoro::Task<std::optional<ExistingFileAction>> showExistingFileChoiceDialog(QString path);
    QCoro::Task<std::optional<bool>> showMandatoryUpdateTransferDialog(int seconds, QString link);
    QCoro::Task<std::optional<bool>> showNonQuorvAuthorWarningDialog(int count);
    QCoro::Task<> showMtpModeHintDialog();
    QCoro::Task<> showMtpUnreadableHintDialog();
    QCoro::Task<> showDjiRcMtpUnsupportedDialog();
    QCoro::Task<> showSelectedMtpReadabilityInfo();
    QCoro::Task<> showMtpReadabilityWarningForDevice(Device device);
    QCoro::Task<> showIosToolsMissingDialog();
    QCoro::Task<> showIosDriverMissingDialog();
    QCoro::Task<> showIosDriverSetupResultDialog(AppleSupportSetupResult result);
    QCoro::Task<> showDjiFlyStateDialog();
    QCoro::Task<> showConnectionHelpDialog();
    QCoro::Task<> showWindowsAboutDialog();
    QCoro::Task<> showChangeLogDialog();
    QCoro::Task<> showLocalMissionDetails(LocalMission mission);
    QCoro::Task<> showDeviceMissionDetails(Mission mission);

    // ---- property readers --------------------------------------------------------------
    QObject *uiLogObject() { return &uiLogLines; }
    bool readSmartMode() const { return smartMode; }
    bool readIncludeLocalMissionSubfolders() const { return includeLocalMissionSubfolders; }
    bool readLogsVisible() const { return logsVisible; }
    bool readAutoUsbRefreshEnabled() const { return autoUsbRefreshEnabled; }
    bool readAutoRefreshPaused() const { return autoRefreshPaused; }
    bool readRefreshingDevices() const { return refreshingDevices; }
    bool readMissionsLoading() const { return missionsLoading; }
    bool readScanningLocalMissions() const { return scanningLocalMissions; }
    bool readDownloadingFromDevice() const { return downloadingFromDevice; }
    bool readSendingToDevice() const { return sendingToDevice; }
    bool readSendFlowActive() const { return sendFlowActive; }
    bool readDeviceRefreshRunning() const { return deviceRefreshRunning; }
    bool readStartupDone() const { return startupDone; }
    QString readAppVersion() const { return appVersion.value_or(QString()); }
    QString readLocalFolderPath() const { return localFolderPath.value_or(QString()); }
    int readDjiFlyState() const { return int(djiFlyState); }
    int readOpenMissionDetailsDialogs() const { return openMissionDetailsDialogs; }
    int readPreviewRevision() const { return previewRevision; }
    bool updateBannerVisible() const { return updateInfo.has_value(); }
    bool updateBannerMandatory() const { return updateInfo && updateInfo->mandatory; }
    QString updateBannerTextKey() const;
    QVariantMap updateBannerParams() const;
    QString updateBannerColor() const;
    QString updateBannerTextColor() const;

Q_SIGNALS:
    void changed();
    void previewRevisionChanged();

private:
    using FlagParser = std::optional<bool> (*)(const QString &word);
    // Reads a preference file's word into a setting (unknown words and failures ignored).
    QCoro::Task<> loadFlagPreference(std::optional<QString> file, FlagParser parse, bool HomePageState::*setting);
    DialogHost &dialogs();
    SnackBar &snackBar();
    // Dialogs (home_dialogs.cpp).
    AppleDriverSetup &appleDriverSetup();
    QCoro::Task<> runAppleDriverInstall(std::shared_ptr<AppleDriverSession> session);
    QString loadChangeLogText();

    QPointer<QWindow> m_window;
    // The latest version whose mandatory-update dialog is open now.
    std::optional<QString> m_mandatoryDialogOpenFor;
    std::unique_ptr<DialogHost> m_noDialogs;
    std::unique_ptr<SnackBar> m_noSnackBar;
    bool m_disposed = false;
    // Monotonic twins of manualRefreshTimes and lastRapidRefreshWarningAt.
    QList<qint64> m_manualRefreshMs;
    std::optional<qint64> m_lastRapidWarningMs;
    std::shared_ptr<AppleDriverSetup> m_platformDriverSetup;
    std::optional<QString> m_changeLogText;
    bool m_previewsHeldAtLastLook = false;
    bool m_previewHoldWatch = false;
};

} // namespace quorvix
