/*
 * Runs a verified installer with each of several extraction switch sets into a fresh folder, and
 * after each attempt searches that folder's tree for the Windows Installer packages. The search
 * stops at the first mobile device support package. The application support package is optional
 * and kept only if met earlier in the walk. The installer's exit code is only logged; finding the
 * package is what counts as success.
 */
#include "windows/apple_support/apple_support_extractor.h"

#include "core/clock.h"
#include "core/process_runner.h"
#include "services/device_transport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvix {

namespace {

const QString kStage = QStringLiteral("extract");

// True when every word occurs somewhere in the name, case-sensitively, so callers pass lower-case
// names. An empty word list gives true.
bool containsAll(const QString &name, std::initializer_list<const char *> words)
{
    for (const char *word : words)
        if (!name.contains(QLatin1String(word)))
            return false;
    return true;
}

// Depth first in name order (the order an NTFS listing gives), links not followed.
bool walk(const QString &folder, std::optional<QString> &app, std::optional<QString> &mobile)
{
    // Hidden and system entries are listed too, so a package with those attributes is still found.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            // A find deep in a subfolder stops the whole walk at once.
            if (walk(entry.filePath(), app, mobile))
                return true;
            continue;
        }
        const QString name = entry.fileName().toLower();
        if (!name.endsWith(QLatin1String(".msi")))
            continue;
        // Only the first match is kept, and one lying after the mobile device package in walk
        // order is never seen.
        if (!app && containsAll(name, {"apple", "application", "support"}))
            app = entry.filePath();
        if (AppleSupportExtractor::isMobileDeviceSupportMsi(name)) {
            mobile = entry.filePath();
            return true;
        }
    }
    return false;
}

} // namespace

bool AppleSupportExtractor::isMobileDeviceSupportMsi(const QString &lowerName)
{
    // The .msi test is repeated so the helper also holds for names that walk has not filtered.
    return containsAll(lowerName, {"apple", "mobile", "device", "support"}) && lowerName.endsWith(QLatin1String(".msi"));
}

QList<QStringList> AppleSupportExtractor::extractionArguments(const QString &folder)
{
    // The three switch sets are tried in this order. The folder is given with backslashes for the
    // Windows installer.
    const QString native = QDir::toNativeSeparators(folder);
    return {{QStringLiteral("/extract"), native, QStringLiteral("/quiet")},
            {QStringLiteral("/extract"), native},
            {QStringLiteral("/extractAll"), native}};
}

std::optional<AppleSupportMsiSet> AppleSupportExtractor::tryFindRequiredMsis(const QString &folder) const
{
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    std::optional<QString> app;
    std::optional<QString> mobile;
    walk(folder, app, mobile);
    if (!mobile)
        return std::nullopt;
    m_logger->info(kStage, QStringLiteral("Found MSI files: app=%1 | mobile=%2")
                               .arg(app.value_or(QStringLiteral("<not found>")), *mobile));
    return AppleSupportMsiSet{app, *mobile, folder};
}

QCoro::Task<AppleSupportMsiSet> AppleSupportExtractor::extractRequiredMsis(QString installerFile,
                                                                           AppleSupportProgressCallback progress)
{
    // The folder is named by the current milliseconds. If it exists, _1, _2 and so on are appended
    // until the name is free.
    const QString base = QDir(m_context.appleSupportFolder())
                             .filePath(QStringLiteral("extracted_%1").arg(Clock::instance().now().toMSecsSinceEpoch()));
    QString folder = base;
    for (int n = 1; QFileInfo::exists(folder); ++n)
        folder = base + QStringLiteral("_%1").arg(n);
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create the extraction folder"), folder);
    m_logger->info(kStage, QStringLiteral("Using extraction root: ") + folder);

#ifndef Q_OS_WIN
    // Only a verified installer reaches this point; elsewhere a download lacks the exec bit.
    QFile::setPermissions(installerFile, QFile::permissions(installerFile) | QFile::ExeOwner);
#endif
    for (const QStringList &arguments : extractionArguments(folder)) {
        const QString shown = arguments.join(QLatin1Char(' '));
        if (progress)
            progress(AppleSupportProgress{kStage, QStringLiteral("Extracting Apple installer (%1)").arg(shown)});
        ProcessRequest request;
        request.program = installerFile;
        request.arguments = arguments;
        request.environment = m_context.environment;
        const ProcessResult result = co_await runProcess(std::move(request));
        // A process that never started ends all attempts. One that ran and failed only moves on to
        // the next switch set.
        if (!result.started)
            throw ProcessError(installerFile, arguments,
                               QStringLiteral("Cannot start the Apple installer: ") + result.errorString, 127);
        m_logger->info(kStage, QStringLiteral("Extraction attempt `%1` exit=%2").arg(shown, QString::number(result.exitCode)));
        if (auto found = tryFindRequiredMsis(folder))
            co_return *found;
    }
    if (auto found = tryFindRequiredMsis(folder))
        co_return *found;
    throw GenericError(QStringLiteral("Unable to extract required Apple MSI files. Apple installer switches can change "
                                      "over time; log file has full details."));
}

} // namespace quorvix
