#include "ui/home/home_page_state.h"

namespace quorvix {

std::optional<QString> HomePageState::resolveAppSupportBaseDir()
{
    recordStubCall(QStringLiteral("resolveAppSupportBaseDir"));
    return std::optional<QString>{};
}

std::optional<QString> HomePageState::resolvePreferenceFile(QString)
{
    recordStubCall(QStringLiteral("resolvePreferenceFile"));
    return std::optional<QString>{};
}

QCoro::Task<> HomePageState::initUiModePreferenceFile()
{
    recordStubCall(QStringLiteral("initUiModePreferenceFile"));
    co_return;
}

QCoro::Task<> HomePageState::initAutoUsbRefreshPreferenceFile()
{
    recordStubCall(QStringLiteral("initAutoUsbRefreshPreferenceFile"));
    co_return;
}

QCoro::Task<> HomePageState::initLocalMissionSubfoldersPreferenceFile()
{
    recordStubCall(QStringLiteral("initLocalMissionSubfoldersPreferenceFile"));
    co_return;
}

QCoro::Task<> HomePageState::loadPersistedUiModePreference()
{
    recordStubCall(QStringLiteral("loadPersistedUiModePreference"));
    co_return;
}

QCoro::Task<> HomePageState::loadPersistedAutoUsbRefreshPreference()
{
    recordStubCall(QStringLiteral("loadPersistedAutoUsbRefreshPreference"));
    co_return;
}

QCoro::Task<> HomePageState::loadPersistedLocalMissionSubfoldersPreference()
{
    recordStubCall(QStringLiteral("loadPersistedLocalMissionSubfoldersPreference"));
    co_return;
}

QCoro::Task<> HomePageState::persistUiModePreference()
{
    recordStubCall(QStringLiteral("persistUiModePreference"));
    co_return;
}

QCoro::Task<> HomePageState::persistAutoUsbRefreshPreference()
{
    recordStubCall(QStringLiteral("persistAutoUsbRefreshPreference"));
    co_return;
}

QCoro::Task<> HomePageState::persistLocalMissionSubfoldersPreference()
{
    recordStubCall(QStringLiteral("persistLocalMissionSubfoldersPreference"));
    co_return;
}

void HomePageState::setSmartMode(bool)
{
    recordStubCall(QStringLiteral("setSmartMode"));
}

void HomePageState::setAutoUsbRefreshEnabled(bool)
{
    recordStubCall(QStringLiteral("setAutoUsbRefreshEnabled"));
}

void HomePageState::setIncludeLocalMissionSubfolders(bool)
{
    recordStubCall(QStringLiteral("setIncludeLocalMissionSubfolders"));
}

QCoro::Task<> HomePageState::showSettingsDialog()
{
    recordStubCall(QStringLiteral("showSettingsDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showSmartModeInfoDialog()
{
    recordStubCall(QStringLiteral("showSmartModeInfoDialog"));
    co_return;
}

void HomePageState::openSettingsDialog()
{
    recordStubCall(QStringLiteral("openSettingsDialog"));
}

void HomePageState::openSmartModeInfoDialog()
{
    recordStubCall(QStringLiteral("openSmartModeInfoDialog"));
}

} // namespace quorvix
