#pragma once

#include "services/usage_analytics.h"
#include "ui/home/home_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvix::test {

// Writes a test file, creating its folders.
void writeTestFile(const QString &path, const QByteArray &content);
// Puts what is no setting file at `path`: kind "fifo" (a named pipe nobody writes to),
// "sparse" (`word`, then a hole up to 1 GiB) or "long" (`word`, then blanks past 4 KiB).
void writeHostileSettingFile(const QString &path, const QString &kind, const QByteArray &word);

// The ADB transport's class-level controls, recorded in call order ("setSelectedDeviceUsesAdb
// false", "shutdownServerIfRunning", ...). setSelectedDeviceUsesAdb throws a GenericError
// (after recording) while failSelection is set; shutdownServerIfRunning can be made to
// hang until releaseShutdown().
class FakeAdbControl final : public AdbControl {
public:
    void setSelectedDeviceUsesAdb(bool uses) override;
    QCoro::Task<> shutdownServerIfRunning() override;
    QCoro::Task<> shutdownServerIfIdle() override;
    bool isDjiRcControllerSerial(const QString &serial) const override { return djiRcSerials.contains(serial); }

    void releaseShutdown();
    // The arguments of the setSelectedDeviceUsesAdb calls, in order.
    QList<bool> selectedUsesAdb() const;

    QStringList calls;
    bool hangShutdown = false;
    bool failSelection = false;
    QStringList djiRcSerials;

private:
    std::vector<std::coroutine_handle<>> m_shutdownWaiters;
};

// Keeps every usage event.
class RecordingUsageTracker final : public UsageTracker {
public:
    void logEvent(UsageEvent event) override { events.append(std::move(event)); }
    QStringList eventNames() const;
    QList<UsageEvent> events;
};

// Version metadata that fails the first `failures` reads.
class FakeVersionSource final : public AppVersionSource {
public:
    explicit FakeVersionSource(QString version = QStringLiteral("1.7.1"), QString build = QStringLiteral("260511"))
        : parts{std::move(version), std::move(build)}
    {
    }
    AppVersionParts read() override
    {
        ++reads;
        if (failures > 0) {
            --failures;
            throw std::runtime_error("metadata not readable");
        }
        return parts;
    }
    AppVersionParts parts;
    int failures = 0;
    int reads = 0;
};

// Folders below one temporary folder; a lookup listed in `failing` throws.
class FakeHomePaths final : public HomePaths {
public:
    explicit FakeHomePaths(QString root) : m_root(std::move(root)) {}
    QString appSupportFolder() override { return folder(QStringLiteral("support")); }
    QString temporaryFolder() override { return folder(QStringLiteral("tmp")); }
    QString downloadsFolder() override { return folder(QStringLiteral("downloads")); }
    QString documentsFolder() override { return folder(QStringLiteral("documents")); }
    QString homeFolder() override { return folder(QStringLiteral("home")); }
    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }
    QStringList failing;

private:
    QString folder(const QString &name);
    QString m_root;
};

class FakeLocaleControl final : public LocaleControl {
public:
    std::optional<QString> localeOverrideCode() const override { return code; }
    void setLocaleCode(std::optional<QString> newCode) override
    {
        code = std::move(newCode);
        calls.append(code.value_or(QStringLiteral("<system>")));
    }
    std::optional<QString> code;
    QStringList calls;
};

class FakeAppChannel final : public AppChannelEndpoint {
public:
    void setMethodCallHandler(AppChannelHandler newHandler) override { handler = std::move(newHandler); }
    AppChannelHandler handler;
};

} // namespace quorvix::test

#include "support/fake_dialog_host.h"
#include "ui/home/home_page_state.h"

namespace quorvix::test {

// The state's UI log lines without their time stamps.
QStringList uiLogLines(const HomePageState &state);

// A home screen state over fakes, in a temporary folder that also holds the startup log.
// The transports map is empty unless a test fills `transports` before makeState().
struct HomeFixture {
    HomeFixture();
    ~HomeFixture();

    HomeServices services();
    // A state whose version is resolved and whose folders are the fixture's; not started.
    std::unique_ptr<HomePageState> makeState();
    QString supportFile(const QString &name) const { return paths.path(QStringLiteral("support/") + name); }
    QStringList uiLog(const HomePageState &state) const;
    QStringList startupLog() const;

    QTemporaryDir dir;
    FakeAdbControl adb;
    FakeDialogHost dialogs;
    RecordingSnackBar snacks;
    RecordingUsageTracker usage;
    FakeVersionSource version;
    FakeHomePaths paths;
    FakeLocaleControl locale;
    FakeAppChannel channel;
    std::map<ConnectionType, DeviceTransport *> transports;
    QString serviceBaseUrl;
};

} // namespace quorvix::test
