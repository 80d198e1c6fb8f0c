/*
 * Gives the home page its platform pieces: ADB controls that pass straight to the transport's
 * class-level calls, platform folders that throw GenericError rather than return an empty path,
 * the build's version, preview rendering on background workers, a folder picker shown through the
 * dialog host, and the application's locale. Each class implements one interface from the home
 * services. Calls that wait (server shutdowns, rendering, picking) are QCoro tasks the caller
 * awaits; only the locale change is started detached and not awaited.
 */
#include "ui/home/home_platform_services.h"

#include "core/detached_task.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/with_timeout.h"
#include "quorvix_app.h"
#include "services/adb/adb_transport.h"
#include "services/locale_settings_controller.h"
#include "services/missions/mission_preview_renderer.h"
#include "services/storage_work.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace quorvix {

void AdbTransportControl::setSelectedDeviceUsesAdb(bool uses)
{
    AdbTransport::setSelectedDeviceUsesAdb(uses);
}

QCoro::Task<> AdbTransportControl::shutdownServerIfRunning()
{
    return AdbTransport::shutdownServerIfRunning();
}

QCoro::Task<> AdbTransportControl::shutdownServerIfIdle()
{
    return AdbTransport::shutdownServerIfIdle();
}

bool AdbTransportControl::isDjiRcControllerSerial(const QString &serial) const
{
    return AdbTransport::isDjiRcControllerSerial(serial);
}

namespace {

// Turns an empty answer from QStandardPaths into a GenericError naming the folder kind, so no
// caller builds a path on an empty string.
QString knownFolder(QStandardPaths::StandardLocation location, const QString &what)
{
    const QString folder = QStandardPaths::writableLocation(location);
    if (folder.isEmpty())
        throw GenericError(QStringLiteral("The platform gives no %1 folder").arg(what));
    return folder;
}

} // namespace

// A missing support folder is an error here, as for the downloads and documents folders.
QString StandardHomePaths::appSupportFolder()
{
    const std::optional<QString> folder = quorvix::appSupportFolder();
    if (!folder)
        throw GenericError(QStringLiteral("The platform gives no application support folder"));
    return *folder;
}

QString StandardHomePaths::temporaryFolder()
{
    // Not the system's, which every local user shares: what is staged and swept there is
    // this user's alone.
    const std::optional<QString> folder = privateTempFolder();
    if (!folder)
        throw GenericError(QStringLiteral("The platform gives no private temporary folder"));
    return *folder;
}

QString StandardHomePaths::downloadsFolder()
{
    return knownFolder(QStandardPaths::DownloadLocation, QStringLiteral("downloads"));
}

QString StandardHomePaths::documentsFolder()
{
    return knownFolder(QStandardPaths::DocumentsLocation, QStringLiteral("documents"));
}

// Unlike the other folders this one never throws: an unset HOME gives an empty string.
QString StandardHomePaths::homeFolder()
{
    return qEnvironmentVariable("HOME");
}

AppVersionParts BuildVersionSource::read()
{
    // Both parts are fixed when the program is built, so the answer never changes while it runs.
    return AppVersionParts{QStringLiteral(QUORVIX_VERSION), QStringLiteral(QUORVIX_BUILD_NUMBER)};
}

QCoro::Task<std::optional<QByteArray>> BackgroundPreviewRenderer::renderPreview(QByteArray kmzBytes,
                                                                                std::optional<QByteArray> backgroundPng,
                                                                                QString traceLabel)
{
    return MissionPreviewRenderer::generatePreviewPngInBackground(std::move(kmzBytes), std::move(backgroundPng),
                                                                  std::move(traceLabel));
}

QCoro::Task<QByteArray> BackgroundPreviewRenderer::backgroundPng()
{
    // About a million pixels with a random number each, then a PNG encoding: far too long
    // for the UI thread.
    QFuture<QByteArray> drawing = QtConcurrent::run([] { return MissionPreviewRenderer::getOrCreateBackgroundPng(); });
    // The coroutine resumes when the worker's future finishes, leaving the UI thread free
    // meanwhile.
    QByteArray png = co_await drawing;
    co_return png;
}

QCoro::Task<std::optional<QString>> DialogFolderPicker::pickFolder(QString initialFolder, QString acceptLabel)
{
    // A folder that has gone opens at its nearest ancestor still there, no folder at home;
    // so does one that does not answer (looked at on a worker, for at most 2 s).
    const QString initial = initialFolder.isEmpty() ? QDir::homePath() : QDir::cleanPath(QDir(initialFolder).absolutePath());
    // Walks up until a folder exists: "/a/b/c" with c gone gives "/a/b". The path of a root is the
    // root itself, so a root that is not a folder ends the walk with an empty string instead of
    // looping.
    auto finding = waitAtMost(storage_work::onLocalWorker(initial, [initial] {
                                  QString start = initial;
                                  while (!start.isEmpty() && !QFileInfo(start).isDir()) {
                                      const QString parent = QFileInfo(start).path();
                                      start = parent == start ? QString() : parent;
                                  }
                                  return start;
                              }),
                              std::chrono::milliseconds(2000));
    std::optional<QString> found;
    // A timeout or a failing worker leaves found empty, which falls back to the home folder below.
    try {
        found = co_await std::move(finding);
    } catch (const std::exception &) {
    }
    const QString start = found && !found->isEmpty() ? *found : QDir::homePath();
    auto picking = m_dialogs.open(QStringLiteral("folderPicker"), {{QStringLiteral("initialFolder"), start},
                                                                   {QStringLiteral("acceptLabel"), acceptLabel}});
    const QVariant answer = co_await std::move(picking);
    QString chosen = answer.toString();
    // The dialog may answer with a QUrl or a "file:" string; both become a local path, and any
    // other text is taken as a path as it is.
    if (answer.canConvert<QUrl>() && answer.toUrl().isLocalFile())
        chosen = answer.toUrl().toLocalFile();
    else if (chosen.startsWith(QLatin1String("file:")))
        chosen = QUrl(chosen).toLocalFile();
    // An invalid answer is a dialog closed without a choice; that and an empty path both give no
    // folder.
    if (!answer.isValid() || chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen;
}

QString AppLocaleControl::screenLocale() const
{
    return m_app.localizations().locale();
}

std::optional<QString> AppLocaleControl::localeOverrideCode() const
{
    LocaleSettingsController *controller = m_app.localeController();
    // No locale controller means no override.
    return controller ? controller->overrideLocale() : std::nullopt;
}

void AppLocaleControl::setLocaleCode(std::optional<QString> code)
{
    // Not awaited, so the caller goes on before the change is stored; without a controller nothing
    // happens.
    if (LocaleSettingsController *controller = m_app.localeController())
        startDetached(controller->setLocaleCode(std::move(code)), QStringLiteral("Language override"));
}

} // namespace quorvix
