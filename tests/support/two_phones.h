#pragma once

#include "services/adb/adb_test_fixture.h"
#include "services/adb/adb_transport.h"
#include "services/mtp/mtp_transport.h"
#include "support/fake_tools.h"

#include <QString>
#include <QTemporaryDir>

#include <map>

namespace quorvix::test {

// Two phones on real child programs: the fake adb serving a folder as the ADB phone kAdb
// (model "Galaxy_S23"), and a folder "Pixel" that the MTP transport takes for a mounted
// phone; the real transports over them. The mission catalogue and the MTP transport start
// with nothing remembered.
class TwoPhones {
public:
    TwoPhones();
    // Gives the state's waits on the clock (the state is gone by now) time to end before the
    // transports go, then puts the MTP transport's platform back.
    ~TwoPhones();

    // "<root>/<uuid>/<uuid>.kmz" below each phone's DJI Fly waypoint folder.
    QString adbMissionPath(const QString &uuid) const;
    QString mtpMissionPath(const QString &uuid) const;
    // The device preview of an MTP mission.
    QString mtpPreviewPath(const QString &uuid) const;
    std::map<ConnectionType, DeviceTransport *> transports()
    {
        return {{ConnectionType::adb, &adb}, {ConnectionType::mtp, &mtp}};
    }

    AdbFixture adbFixture;
    FakeTools tools;
    QTemporaryDir adbPhone;
    QTemporaryDir mounts;
    const QString mtpPhone;
    AdbTransport adb;
    MtpTransport mtp;
};

} // namespace quorvix::test
