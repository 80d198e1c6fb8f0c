#include "windows/apple_support/apple_support_models.h"

#include "core/paths.h"
#include "services/device_transport.h"
#include "windows/apple_support/apple_support_signature.h"

#include <QDir>

namespace quorvix {

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

QJsonObject AppleSupportStatus::toJson() const
{
    return QJsonObject{{QStringLiteral("installed"), installed},
                       {QStringLiteral("serviceExists"), serviceExists},
                       {QStringLiteral("serviceRunning"), serviceRunning},
                       {QStringLiteral("supportPathExists"), supportPathExists}};
}

QString AppleSupportStatus::toText() const
{
    // QJsonObject sorts its keys; the order of the fields is kept here by hand.
    return QStringLiteral("{installed: %1, serviceExists: %2, serviceRunning: %3, supportPathExists: %4}")
        .arg(boolText(installed), boolText(serviceExists), boolText(serviceRunning), boolText(supportPathExists));
}

QString AppleSupportContext::quorvixFolder() const
{
    // An unset optional and an empty string both throw here, so no caller ever receives a folder
    // path built on an empty base.
    if (!tempFolder || tempFolder->isEmpty())
        throw FileSystemError(QStringLiteral("No temporary folder for the Apple support set-up"), QString());
    return QDir(*tempFolder).filePath(QStringLiteral("Quorvix"));
}

QString AppleSupportContext::appleSupportFolder() const
{
    return QDir(quorvixFolder()).filePath(QStringLiteral("AppleSupport"));
}

QString AppleSupportContext::logsFolder() const
{
    return QDir(quorvixFolder()).filePath(QStringLiteral("logs"));
}

AppleSupportContext defaultAppleSupportContext()
{
    AppleSupportContext context;
    context.tempFolder = privateTempFolder();
    context.verifier = platformSignatureVerifier();
    return context;
}

QUrl defaultAppleInstallerUri()
{
    QString host = qEnvironmentVariable("QUORVIX_APPLE_DOWNLOAD_HOST");
    // qEnvironmentVariable returns an empty string for an unset variable, so one check covers both
    // unset and empty.
    if (host.isEmpty())
        host = QStringLiteral("www.apple.com");
    // Only the host varies; the scheme is always https and the path is always
    // /itunes/download/win64.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(QStringLiteral("/itunes/download/win64"));
    return url;
}

} // namespace quorvix
