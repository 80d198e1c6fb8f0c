#pragma once

#include "support/fake_tools.h"

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace quorvix::test {

// An iPhone behind a usbmuxd of its own: the fake program's "usbmuxd-device" mode on a
// private UNIX socket, which the real libimobiledevice finds through USBMUXD_SOCKET_ADDRESS.
// The app's container is a folder: the one given, else one of its own. See
// tests/fakes/modes/usbmuxd_device.cpp for the device's settings.
class IosDeviceStandIn {
public:
    explicit IosDeviceStandIn(QString container = {});
    ~IosDeviceStandIn();
    IosDeviceStandIn(const IosDeviceStandIn &) = delete;
    IosDeviceStandIn &operator=(const IosDeviceStandIn &) = delete;

    // (Re)starts the device with these settings; the container is kept.
    void start(QJsonObject settings = {});
    void stop();

    QString containerPath(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }
    QString udid() const;
    // USBMUXD_SOCKET_ADDRESS, the variable that sends libimobiledevice's clients here.
    QString socketAddress() const;
    void addTo(QProcessEnvironment &environment) const;

private:
    FakeTools m_tools;
    QTemporaryDir m_ownContainer;
    QString m_root;
    QString m_socket;
    QString m_udid;
    qint64 m_pid = 0;
};

} // namespace quorvix::test
