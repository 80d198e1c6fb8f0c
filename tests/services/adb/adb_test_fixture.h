#pragma once

// Shared by the adb tests: a platform and instance locks that see only the test's folders,
// and the startup-log lines written while a test runs.

#include "core/instance_lock.h"
#include "core/platform.h"
#include "services/adb/adb_transport.h"
#include "services/startup_diagnostics.h"
#include "support/fake_tools.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace quorvix::test {

class AdbFixture {
public:
    AdbFixture()
    {
        QDir root(m_root.path());
        for (const char *sub : {"exe", "cwd", "home", "path"})
            root.mkpath(QString::fromLatin1(sub));
        StartupDiagnostics::resetForTests(QStringList{root.filePath(QStringLiteral("logs"))});
        StartupDiagnostics::instance().initialize();
        StartupDiagnostics::instance().addListener([this](const QString &line) { m_lines << line; });
        AdbTransport::resetClassStateForTests();
        usePlatform(platform());
        // No window of this program that runs elsewhere on the machine takes part.
        InstanceLock::setFolderForTests(root.filePath(QStringLiteral("instances")));
    }
    ~AdbFixture()
    {
        InstanceLock::setFolderForTests(std::nullopt);
        AdbTransport::resetClassStateForTests();
        AdbCommandRunner::setPlatformForTests(std::nullopt);
        StartupDiagnostics::resetForTests();
    }

    QString root() const { return m_root.path(); }
    QString exeDir() const { return QDir(m_root.path()).filePath(QStringLiteral("exe")); }
    QString cwd() const { return QDir(m_root.path()).filePath(QStringLiteral("cwd")); }
    // The only folder on the platform's PATH (holds nothing until a test puts tools there).
    QString pathDir() const { return QDir(m_root.path()).filePath(QStringLiteral("path")); }

    // Linux form; no SDK variables, HOME and PATH inside the test folder.
    PlatformContext platform() const
    {
        PlatformContext ctx;
        ctx.windows = false;
        ctx.executableDir = exeDir();
        ctx.currentDir = cwd();
        ctx.environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"ANDROID_SDK_ROOT", "ANDROID_HOME", "LOCALAPPDATA", "USERPROFILE", "QUORVIX_UI_SDK_ROOT"})
            ctx.environment.remove(QString::fromLatin1(name));
        ctx.environment.insert(QStringLiteral("HOME"), QDir(m_root.path()).filePath(QStringLiteral("home")));
        ctx.environment.insert(QStringLiteral("PATH"), pathDir());
        return ctx;
    }
    void usePlatform(const PlatformContext &ctx) { AdbCommandRunner::setPlatformForTests(ctx); }
    // The fake adb in "<tools>/platform-tools", serving root as the device with this serial,
    // found by the locator beside the executable. Returns the fake's path.
    QString useFakeAdbFolder(FakeTools &tools, const QString &root, const QString &serial,
                             const QJsonObject &extra = {});

    const QStringList &lines() const { return m_lines; }
    void clearLines() { m_lines.clear(); }
    bool logged(const QString &line) const { return m_lines.contains(line); }
    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : m_lines)
            if (line.startsWith(prefix))
                out << line;
        return out;
    }

private:
    QTemporaryDir m_root;
    QStringList m_lines;
};

// Installs the fake as "<tools>/<sub>/adb" and returns its path.
inline QString installFakeAdb(FakeTools &tools, const QString &sub)
{
    QDir(tools.folder()).mkpath(sub);
    return tools.install(sub + QStringLiteral("/adb"));
}

// The scenario of the fake adb serving root as the device with this serial, as real adb and
// a real phone behave (modeArgs of tests/fakes/modes/adb_folder.cpp; extra ones added).
inline QJsonObject adbFolderScenario(const QString &root, const QString &serial, const QJsonObject &extra = {})
{
    QJsonObject args{{"root", root}, {"serial", serial}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        args.insert(it.key(), it.value());
    return QJsonObject{{"default", QJsonObject{{"mode", "adb-folder"}, {"modeArgs", args}}}};
}

inline QString AdbFixture::useFakeAdbFolder(FakeTools &tools, const QString &root, const QString &serial,
                                            const QJsonObject &extra)
{
    const QString adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
    tools.setScenario(QStringLiteral("platform-tools/adb"), adbFolderScenario(root, serial, extra));
    PlatformContext ctx = platform();
    ctx.executableDir = tools.folder();
    usePlatform(ctx);
    return adb;
}

} // namespace quorvix::test
