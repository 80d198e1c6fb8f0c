#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<> HomePageState::initLocalFolder()
{
    recordStubCall(QStringLiteral("initLocalFolder"));
    co_return;
}

QCoro::Task<> HomePageState::initLocalFolderPreferenceFile()
{
    recordStubCall(QStringLiteral("initLocalFolderPreferenceFile"));
    co_return;
}

QCoro::Task<std::optional<QString>> HomePageState::loadPersistedLocalFolderPath()
{
    recordStubCall(QStringLiteral("loadPersistedLocalFolderPath"));
    co_return std::optional<QString>{};
}

QCoro::Task<> HomePageState::persistLocalFolderPath(QString)
{
    recordStubCall(QStringLiteral("persistLocalFolderPath"));
    co_return;
}

QCoro::Task<> HomePageState::browseLocalFolder()
{
    recordStubCall(QStringLiteral("browseLocalFolder"));
    co_return;
}

QCoro::Task<> HomePageState::scanLocalMissions()
{
    recordStubCall(QStringLiteral("scanLocalMissions"));
    co_return;
}

QCoro::AsyncGenerator<QString> HomePageState::listLocalMissionFiles(QString, bool)
{
    recordStubCall(QStringLiteral("listLocalMissionFiles"));
    co_return;
}

bool HomePageState::isRootDirectoryPath(const QString &)
{
    return bool{};
}

std::optional<QString> HomePageState::relativeDirectoryPath(const QString &, const QString &)
{
    return std::optional<QString>{};
}

QString HomePageState::trimTrailingPathSeparators(const QString &)
{
    return QString{};
}

QString HomePageState::normalizeDisplayPath(const QString &)
{
    return QString{};
}

QStringList HomePageState::pathSegments(const QString &)
{
    return QStringList{};
}

QString HomePageState::pathBasename(const QString &)
{
    return QString{};
}

QList<LocalMission> HomePageState::buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &)
{
    return QList<LocalMission>{};
}

QString HomePageState::shortUniqueDirectoryLabel(const QString &, const QSet<QString> &)
{
    return QString{};
}

QCoro::Task<> HomePageState::deleteLocalMission(LocalMission)
{
    recordStubCall(QStringLiteral("deleteLocalMission"));
    co_return;
}

} // namespace quorvix
