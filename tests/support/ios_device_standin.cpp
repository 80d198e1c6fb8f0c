/*
 * Runs the fake tools' usbmuxd program as a separate device process on a private socket, with a
 * container folder shared with the tests. start() writes the scenario and launches the tool, which
 * reports the device's pid on stdout. stop() signals that pid and waits for it to end; both
 * start() and the destructor call stop() first.
 */
#include "support/ios_device_standin.h"

#include "core/process_runner.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <stdexcept>

#include <csignal>
#include <sys/types.h>

namespace quorvix::test {

// An empty argument selects the own temporary folder. Its validity is checked even when a folder
// was given.
IosDeviceStandIn::IosDeviceStandIn(QString container) : m_root(std::move(container))
{
    if (m_root.isEmpty())
        m_root = m_ownContainer.path();
    if (!m_ownContainer.isValid())
        throw std::runtime_error("cannot create the device's container folder");
    m_socket = m_tools.toolPath(QStringLiteral("usbmuxd.sock"));
    m_tools.install(QStringLiteral("usbmuxd"));
}

IosDeviceStandIn::~IosDeviceStandIn()
{
    stop();
}

void IosDeviceStandIn::start(QJsonObject settings)
{
    // Ends any earlier device, so a restart never leaves two running.
    stop();
    settings.insert(QStringLiteral("socket"), m_socket);
    settings.insert(QStringLiteral("root"), m_root);
    settings.insert(QStringLiteral("ownerPid"), QCoreApplication::applicationPid());
    m_udid = settings.value(QStringLiteral("udid")).toString(QStringLiteral("00008110-000A1B2C3D4E5F60"));
    m_tools.setScenario(QStringLiteral("usbmuxd"),
                        QJsonObject{{"default", QJsonObject{{"mode", "usbmuxd-device"}, {"modeArgs", settings}}}});
    ProcessRequest request{m_tools.toolPath(QStringLiteral("usbmuxd")), {}};
    request.timeout = scaled(std::chrono::milliseconds(10000));
    const ProcessResult started = await(runProcess(request));
    // A pid counts only on exit code 0. The socket file must also exist, or start() throws with
    // the tool's stderr.
    m_pid = started.exitCode == 0 ? QString::fromLatin1(started.stdoutBytes).trimmed().toLongLong() : 0;
    if (m_pid <= 0 || !QFileInfo::exists(m_socket))
        throw std::runtime_error("the device stand-in did not start: " + started.stderrBytes.toStdString());
}

void IosDeviceStandIn::stop()
{
    if (m_pid > 0) {
        ::kill(pid_t(m_pid), SIGTERM);
        // Signal 0 only tests whether the process exists; the wait gives up after the scaled 5 s.
        spinUntil([&] { return ::kill(pid_t(m_pid), 0) != 0; }, scaledMs(5000));
    }
    m_pid = 0;
}

QString IosDeviceStandIn::udid() const
{
    return m_udid;
}

QString IosDeviceStandIn::socketAddress() const
{
    return QStringLiteral("UNIX:") + m_socket;
}

void IosDeviceStandIn::addTo(QProcessEnvironment &environment) const
{
    environment.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), socketAddress());
}

} // namespace quorvix::test
