#pragma once

// A phone with 300 missions (or as many as asked for), served by the fake adb from a folder
// tree, for the benchmarks that load it.

#include "services/adb/adb_test_fixture.h"
#include "support/mission_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

namespace quorvix::test::bench {

struct AdbFolderDevice {
    static constexpr int kMissions = 300;

    AdbFixture fx;
    FakeTools tools;
    QTemporaryDir device;
    QString adbPath;
    int missions;

    explicit AdbFolderDevice(int count = kMissions) : missions(count)
    {
        using namespace missionfx;
        adbPath = fx.useFakeAdbFolder(tools, device.path(), kAdb.id);
        const QByteArray kmz = kmzWithWaypoints(8);
        for (int i = 0; i < missions; ++i) {
            writeFile(device.path() + kmzPath(i), kmz);
            writeFile(QStringLiteral("%1%2/map_preview/%3/%3.jpg").arg(device.path(), kV5Lower, uuid(i)), "JPG");
        }
    }

    static QString uuid(int i)
    {
        return QStringLiteral("%1-1111-2222-3333-444455556666").arg(i, 8, 16, QLatin1Char('0'));
    }
    // The device path of mission i's KMZ.
    static QString kmzPath(int i) { return QStringLiteral("%1/%2/%2.kmz").arg(missionfx::kV5Lower, uuid(i)); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }
};

} // namespace quorvix::test::bench
