/*
 * Installs the unpacked packages in three steps that must run in this order. First every package's
 * signature is checked, then the PowerShell script embedded as a Qt resource is written into the
 * support folder. PowerShell then runs it with the package paths and the log folder. After a zero
 * exit the script's reboot flag is read, and the detector is asked to start the device service,
 * whose outcome is only logged.
 */
#include "windows/apple_support/apple_support_installer.h"

#include "core/process_runner.h"
#include "services/device_transport.h"
#include "windows/apple_support/apple_support_signature.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// A resource in a static library must be pulled in by hand.
static void initAppleSupportResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this wrapper stands outside
    // quorvix.
    Q_INIT_RESOURCE(apple_support);
}

namespace quorvix {

QByteArray AppleSupportInstaller::installerScript()
{
    initAppleSupportResources();
    // Read afresh on each call. A failed open throws rather than writing an empty script.
    QFile file(QStringLiteral(":/apple_support/install_apple_support.ps1"));
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("The installer script is missing from the application"), file.fileName());
    return file.readAll();
}

QStringList AppleSupportInstaller::powershellArguments(const QString &scriptPath, const AppleSupportMsiSet &msis,
                                                       const QString &logsFolder)
{
    // Bypass applies only to this PowerShell process. The application support switch is appended
    // only when that package was found.
    QStringList arguments{QStringLiteral("-NoProfile"),        QStringLiteral("-WindowStyle"),
                          QStringLiteral("Hidden"),            QStringLiteral("-ExecutionPolicy"),
                          QStringLiteral("Bypass"),            QStringLiteral("-File"),
                          QDir::toNativeSeparators(scriptPath), QStringLiteral("-MobileSupportMsi"),
                          QDir::toNativeSeparators(msis.mobileSupportMsi), QStringLiteral("-LogDirectory"),
                          QDir::toNativeSeparators(logsFolder)};
    if (msis.appSupportMsi)
        arguments << QStringLiteral("-AppSupportMsi") << QDir::toNativeSeparators(*msis.appSupportMsi);
    return arguments;
}

bool AppleSupportInstaller::rebootRequiredFromOutput(const QString &stdoutText)
{
    // The object is the last thing the script prints.
    const QString trimmed = stdoutText.trimmed();
    // Parsing starts at the last opening brace. Example: output ending in {"rebootRequired": true}
    // gives true. The string "true", a missing key or text with no JSON object gives false.
    const qsizetype start = trimmed.lastIndexOf(QLatin1Char('{'));
    const QJsonDocument doc = QJsonDocument::fromJson((start >= 0 ? trimmed.mid(start) : trimmed).toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonValue value = doc.object().value(QStringLiteral("rebootRequired"));
    return value.isBool() && value.toBool();
}

QCoro::Task<AppleSupportInstallResult> AppleSupportInstaller::installRequiredMsis(AppleSupportMsiSet msis,
                                                                                  AppleSupportProgressCallback progress)
{
    // Every package is checked before anything runs it.
    QStringList packages{msis.mobileSupportMsi};
    // The application support package goes first, so it is checked before the mobile device
    // package. A single failure stops before any package runs.
    if (msis.appSupportMsi)
        packages.prepend(*msis.appSupportMsi);
    for (const QString &package : packages) {
        SignatureCheck check{false, QStringLiteral("no signature verifier")};
        if (m_context.verifier)
            check = co_await m_context.verifier->verify(package);
        if (!check.trusted)
            throw GenericError(QStringLiteral("Apple package signature check failed for %1: %2").arg(package, check.reason));
    }

    const QString folder = m_context.appleSupportFolder();
    const QString scriptPath = QDir(folder).filePath(QStringLiteral("install_apple_support.ps1"));
    const QString logsFolder = m_context.logsFolder();
    if (!QDir().mkpath(folder) || !QDir().mkpath(logsFolder))
        throw FileSystemError(QStringLiteral("Cannot create the set-up folders"), folder);
    // QSaveFile writes a temporary file and renames it on commit, so the script on disk is never
    // half-written. It is rewritten from the resource on every run.
    QSaveFile script(scriptPath);
    const QByteArray text = installerScript();
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size() || !script.commit())
        throw FileSystemError(QStringLiteral("Cannot write the installer script"), scriptPath, std::nullopt,
                              script.errorString());

    if (progress)
        progress(AppleSupportProgress{QStringLiteral("install"),
                                      QStringLiteral("Installing Apple USB support (requires admin confirmation)...")});

    ProcessRequest request;
    request.program = QStringLiteral("powershell");
    const QStringList arguments = powershellArguments(scriptPath, msis, logsFolder);
    request.arguments = arguments;
    request.environment = m_context.environment;
    // No time-out: the user answers the elevation prompt and the packages take their time.
    const ProcessResult result = co_await runProcess(std::move(request));
    if (!result.started)
        throw ProcessError(QStringLiteral("powershell"), arguments,
                           QStringLiteral("Cannot start PowerShell: ") + result.errorString, 127);

    // Both streams are logged in full before the exit code is judged, so a failed run leaves its
    // output in the log.
    const QString out = QString::fromUtf8(result.stdoutBytes).trimmed();
    const QString err = QString::fromUtf8(result.stderrBytes).trimmed();
    const QString stage = QStringLiteral("install");
    m_logger->info(stage, QStringLiteral("PowerShell helper exitCode=%1").arg(result.exitCode));
    if (!err.isEmpty())
        m_logger->warn(stage, QStringLiteral("stderr: ") + err);
    if (!out.isEmpty())
        m_logger->info(stage, QStringLiteral("stdout: ") + out);
    if (result.exitCode != 0 || result.crashed)
        throw GenericError(QStringLiteral("Apple support MSI installation failed with exit code %1.").arg(result.exitCode));

    const bool reboot = rebootRequiredFromOutput(out);
    // The service result is only logged; it changes neither the outcome nor the reboot flag.
    const bool running = co_await m_detector->ensureServiceRunning();
    m_logger->info(QStringLiteral("verify"), QStringLiteral("Apple Mobile Device Service running: %1")
                                                  .arg(running ? QStringLiteral("true") : QStringLiteral("false")));
    // The exit code is 0 here because any other code has already thrown.
    co_return AppleSupportInstallResult{0, reboot};
}

} // namespace quorvix
