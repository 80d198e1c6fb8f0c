#pragma once

#include "core/asset_store.h"
#include "models/device.h"
#include "services/net/app_version_source.h"
#include "services/device_transport.h"
#include "services/missions/mission_service.h"
#include "services/net/usage_analytics.h"
#include "ui/dialogs/dialog_host.h"
#include "ui/dialogs/snack_bar.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quorvix {

class AppleDriverSetup;
class AppleSupportManager;

// The ADB transport's class-level controls, so that the home screen's use of them can be
// observed in tests. AdbTransport backs the real one; its DJI Fly calls are the transport's
// own (AdbPackageControl).
class AdbControl {
public:
    virtual ~AdbControl() = default;
    virtual void setSelectedDeviceUsesAdb(bool uses) = 0;
    virtual QCoro::Task<> shutdownServerIfRunning() = 0;
    virtual QCoro::Task<> shutdownServerIfIdle() = 0;
    virtual bool isDjiRcControllerSerial(const QString &serial) const = 0;
};

// The native folder picker: the chosen folder, or absent when cancelled.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString initialFolder, QString acceptLabel) = 0;
};

// Renders mission previews (MissionPreviewRenderer backs the real one).
class PreviewRenderer {
public:
    virtual ~PreviewRenderer() = default;
    virtual QCoro::Task<std::optional<QByteArray>> renderPreview(QByteArray kmzBytes,
                                                                 std::optional<QByteArray> backgroundPng,
                                                                 QString traceLabel) = 0;
    // The generated background of the preview, drawn off the UI thread.
    virtual QCoro::Task<QByteArray> backgroundPng() = 0;
};

// Folders the home screen works in. Each lookup throws a QuorvixError when the platform
// cannot give the folder.
class HomePaths {
public:
    virtual ~HomePaths() = default;
    virtual QString appSupportFolder() = 0;
    // The private temporary folder (privateTempFolder()).
    virtual QString temporaryFolder() = 0;
    virtual QString downloadsFolder() = 0;
    virtual QString documentsFolder() = 0;
    // The HOME environment variable; empty when unset.
    virtual QString homeFolder() = 0;
};

// The language override (the locale settings controller backs the real one) and the
// language the screens show (the root object's).
class LocaleControl {
public:
    virtual ~LocaleControl() = default;
    // The root's effective locale as the screens show it: every text built in C++ takes it,
    // so that it never speaks another language than the screen around it.
    virtual QString screenLocale() const = 0;
    // The canonical language code of the override; absent while the system language is followed.
    virtual std::optional<QString> localeOverrideCode() const = 0;
    // Absent: follow the system language.
    virtual void setLocaleCode(std::optional<QString> code) = 0;
};

// The app side of the "quorvix/app" channel. The handler answers a method call with its
// result (null for none); it is removed by passing an empty function.
using AppChannelHandler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;
class AppChannelEndpoint {
public:
    virtual ~AppChannelEndpoint() = default;
    virtual void setMethodCallHandler(AppChannelHandler handler) = 0;
};

// Makes the mission catalogue of one transport; the log sink is the state's log.
using MissionServiceFactory = std::function<std::unique_ptr<MissionService>(
    ConnectionType type, DeviceTransport &transport, MissionService::LogSink log)>;
MissionServiceFactory defaultMissionServiceFactory();

// Everything the home screen state reaches outside itself. Nothing is owned: every
// object must outlive the state. A null interface means "none": dialogs answer nothing,
// snack bars and usage events are dropped, the picker cancels, the renderer renders
// nothing, there are no assets, no folders, no version and no app channel.
struct HomeServices {
    std::map<ConnectionType, DeviceTransport *> transports;
    AdbControl *adb = nullptr;
    MissionServiceFactory missionServiceFactory = defaultMissionServiceFactory();
    DialogHost *dialogs = nullptr;
    SnackBar *snackBar = nullptr;
    UsageTracker *usage = nullptr;
    FolderPicker *folderPicker = nullptr;
    PreviewRenderer *renderer = nullptr;
    const AssetStore *assets = nullptr;
    HomePaths *paths = nullptr;
    AppVersionSource *versionSource = nullptr;
    LocaleControl *locale = nullptr;
    AppChannelEndpoint *appChannel = nullptr;
    // Apple's driver set-up; made on first use when not given.
    std::shared_ptr<AppleSupportManager> appleSupport;
    // What the Apple driver dialog runs; null: the platform's own (the manager above on
    // Windows, a set-up that answers failed elsewhere).
    AppleDriverSetup *appleDriverSetup = nullptr;
    // Scheme, host and port of the maker's web services; empty: none are used.
    QString serviceBaseUrl;
    // Debug-output lines that do not go to the UI log ("[AUTO_USB] ..."); stdout when unset.
    std::function<void(const QString &)> debugLog;
};

} // namespace quorvix
