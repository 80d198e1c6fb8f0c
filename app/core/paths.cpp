/*
 * Finds the per-user application support folder and a private temporary folder, and makes folders
 * private to the current user. appSupportFolderFor applies the rules to a given PlatformContext,
 * so they can be tested; appSupportFolder fills that context from the real environment.
 */
#include "core/paths.h"

#include "core/branding.h"
#include "core/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvix {

std::optional<QString> appSupportFolderFor(const PlatformContext &platform, const QString &userDataFolder)
{
    const QString overridden = platform.env(QStringLiteral("QUORVIX_APP_SUPPORT_DIR"));
    // The override wins on every platform. It is only cleaned, not checked, and the organisation
    // and application names are not appended to it.
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    // Qt's data locations are the local, not the roaming, folder on Windows.
    const QString base = platform.windows ? platform.env(QStringLiteral("APPDATA")) : userDataFolder;
    if (base.isEmpty())
        return std::nullopt;
    // E.g. a base of /home/u/.local/share gives <base>/<organisation name>/<application name>.
    return platform.join({base, QLatin1String(kOrganizationName), QLatin1String(kApplicationName)});
}

std::optional<QString> appSupportFolder()
{
    PlatformContext platform;
#ifdef Q_OS_WIN
    platform.windows = true;
#endif
    platform.environment = QProcessEnvironment::systemEnvironment();
    return appSupportFolderFor(platform, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

bool ensurePrivateFolder(const QString &path)
{
#ifdef Q_OS_WIN
    return QDir().mkpath(path);
#else
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat sees a symlink at the path as a symlink, so it is rejected below rather than followed.
    if (::lstat(native.constData(), &st) != 0) {
        // EEXIST means another process created the folder between lstat and mkdir; it is then
        // checked like any existing folder.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
    }
    // The folder must be a real directory owned by the effective user. Group or other permission
    // bits are removed by chmod, while a foreign owner is refused.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
#endif
}

std::optional<QString> privateTempFolder()
{
#ifdef Q_OS_WIN
    // On Windows the system temporary path is used as it is, without ensurePrivateFolder.
    return QDir::tempPath();
#else
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        const QString candidate = QDir(runtime).filePath(QStringLiteral("quorvix"));
        if (ensurePrivateFolder(candidate))
            return candidate;
    }
    // The fallback is per effective user id, e.g. uid 1000 gives <tmp>/quorvix-1000, so users who
    // share the temporary folder get separate folders.
    const QString candidate = QDir(QDir::tempPath()).filePath(QStringLiteral("quorvix-%1").arg(::geteuid()));
    if (ensurePrivateFolder(candidate))
        return candidate;
    return std::nullopt;
#endif
}

} // namespace quorvix
