#pragma once

#include "services/net/app_version_source.h"
#include "ui/home/home_services.h"

namespace quorvix {

class AdbTransport;
class LocaleSettingsController;
class QuorvixApp;

// The real ADB controls: the transport's class-level calls.
class AdbTransportControl final : public AdbControl {
public:
    explicit AdbTransportControl(AdbTransport &transport) : m_transport(transport) {}
    void setSelectedDeviceUsesAdb(bool uses) override;
    QCoro::Task<> shutdownServerIfRunning() override;
    QCoro::Task<> shutdownServerIfIdle() override;
    bool isDjiRcControllerSerial(const QString &serial) const override;

private:
    AdbTransport &m_transport;
};

// Folders from the platform (QUORVIX_APP_SUPPORT_DIR overrides the support folder).
class StandardHomePaths final : public HomePaths {
public:
    QString appSupportFolder() override;
    QString temporaryFolder() override;
    QString downloadsFolder() override;
    QString documentsFolder() override;
    QString homeFolder() override;
};

// The version and build number this program was built with.
class BuildVersionSource final : public AppVersionSource {
public:
    AppVersionParts read() override;
};

// MissionPreviewRenderer on a background worker.
class BackgroundPreviewRenderer final : public PreviewRenderer {
public:
    QCoro::Task<std::optional<QByteArray>> renderPreview(QByteArray kmzBytes, std::optional<QByteArray> backgroundPng,
                                                         QString traceLabel) override;
    QCoro::Task<QByteArray> backgroundPng() override;
};

// The root object's language: the override through its locale controller, and the
// locale its screens show.
class AppLocaleControl final : public LocaleControl {
public:
    explicit AppLocaleControl(const QuorvixApp &app) : m_app(app) {}
    QString screenLocale() const override;
    std::optional<QString> localeOverrideCode() const override;
    void setLocaleCode(std::optional<QString> code) override;

private:
    const QuorvixApp &m_app;
};

// The folder picker as a dialog of the dialog host ("folderPicker", answered with the
// chosen folder's path or URL).
class DialogFolderPicker final : public FolderPicker {
public:
    explicit DialogFolderPicker(DialogHost &dialogs) : m_dialogs(dialogs) {}
    QCoro::Task<std::optional<QString>> pickFolder(QString initialFolder, QString acceptLabel) override;

private:
    DialogHost &m_dialogs;
};

} // namespace quorvix
