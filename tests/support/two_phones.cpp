/*
 * Sets up the two-phone environment: the constructor clears the mission catalogue and the MTP
 * transport's remembered state. It points the fake adb at one temporary folder and gives MTP the
 * "Pixel" folder as its mount root before the transports are used. The path helpers give where
 * each phone keeps a mission's KMZ and preview.
 */
#include "support/two_phones.h"

#include "services/missions/mission_service.h"
#include "support/mission_fixtures.h"

#include <QJsonObject>
#include <QTest>

namespace quorvix::test {

using namespace missionfx;

// mtpPhone is built from mounts, so it relies on mounts being declared, and therefore constructed,
// before it.
TwoPhones::TwoPhones() : mtpPhone(mounts.filePath(QStringLiteral("Pixel")))
{
    MissionService::resetForTests();
    adbFixture.useFakeAdbFolder(tools, adbPhone.path(), kAdb.id, QJsonObject{{"model", "Galaxy_S23"}});
    MtpTransport::resetForTests();
    PlatformContext platform;
    platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), mtpPhone);
    MtpTransport::setPlatformForTests(platform);
}

TwoPhones::~TwoPhones()
{
    QTest::qWait(400);
    // Restores the MTP transport's default platform so later tests do not see the temporary mount
    // root.
    MtpTransport::setPlatformForTests(std::nullopt);
}

QString TwoPhones::adbMissionPath(const QString &uuid) const
{
    return QStringLiteral("%1%2/%3/%3.kmz").arg(adbPhone.path(), kV5Lower, uuid);
}

QString TwoPhones::mtpMissionPath(const QString &uuid) const
{
    return QStringLiteral("%1/%2/%3/%3.kmz").arg(mtpPhone, kMtpV5, uuid);
}

QString TwoPhones::mtpPreviewPath(const QString &uuid) const
{
    return QStringLiteral("%1/%2/map_preview/%3/%3.jpg").arg(mtpPhone, kMtpV5, uuid);
}

} // namespace quorvix::test
