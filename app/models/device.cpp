/*
 * Turns device identities into text: the connection-type names that start device keys, and the
 * person-facing label and USB serial taken from a gvfs MTP mount folder name. usbSerialOf then
 * picks the USB serial out of an ADB id, or out of an MTP id through that folder-name parser.
 */
#include "models/device.h"

#include <QStringList>
#include <QUrl>

namespace quorvix {

QString connectionTypeName(ConnectionType type)
{
    switch (type) {
    case ConnectionType::adb:
        return QStringLiteral("adb");
    case ConnectionType::mtp:
        return QStringLiteral("mtp");
    case ConnectionType::iosAfc:
        return QStringLiteral("iosAfc");
    }
    // Reached only for a value outside the three enumerators, such as a cast integer, which is
    // named "adb".
    return QStringLiteral("adb");
}

QString connectionTypeText(ConnectionType type)
{
    return QStringLiteral("ConnectionType.") + connectionTypeName(type);
}

std::optional<GvfsMtpMount> parseGvfsMtpMountName(const QString &folderName)
{
    static const QString prefix = QStringLiteral("mtp:host=");
    if (!folderName.startsWith(prefix))
        return std::nullopt;
    // The host is percent-decoded before splitting, so escaped characters are matched as plain
    // ones.
    const QString host = QUrl::fromPercentEncoding(folderName.mid(prefix.size()).toUtf8()).trimmed();
    const GvfsMtpMount unnamed{QStringLiteral("MTP device"), std::nullopt};
    // A bus address such as "[usb:001,004]" carries neither name nor serial.
    if (host.startsWith(QLatin1Char('[')))
        return unnamed;
    QStringList pieces = host.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    GvfsMtpMount mount;
    // udev leaves the serial out only when the device has none: then the name is
    // "<vendor>_<model>", never three pieces or more.
    if (pieces.size() >= 3)
        mount.serial = pieces.takeLast();
    // "Google_Google_Pixel_7_ABC" first loses "ABC" as its serial, then the repeated "Google",
    // leaving the label "Google Pixel 7". The comparison ignores case.
    if (pieces.size() >= 2 && pieces.at(1).compare(pieces.at(0), Qt::CaseInsensitive) == 0)
        pieces.removeAt(1);
    mount.label = pieces.join(QLatin1Char(' '));
    // Reached when the host is empty or only underscores, since empty pieces are skipped.
    if (mount.label.isEmpty())
        return unnamed;
    return mount;
}

std::optional<QString> usbSerialOf(const Device &device)
{
    switch (device.connectionType) {
    case ConnectionType::adb: {
        // Trimmed first, so surrounding blanks never count as part of the serial.
        const QString serial = device.id.trimmed();
        // "<host>:<port>" over the network, "adb-<serial>-<tag>._adb-tls-connect._tcp" when
        // paired by mDNS, "emulator-<port>": none of them is a USB serial.
        if (serial.isEmpty() || serial.contains(QLatin1Char(':')) || serial.contains(QLatin1String("._adb"))
            || serial.startsWith(QLatin1String("emulator-")))
            return std::nullopt;
        return serial;
    }
    case ConnectionType::mtp: {
        static const QString fsPrefix = QStringLiteral("mtp-fs:");
        if (!device.id.startsWith(fsPrefix))
            return std::nullopt;
        // The mount folder is the last path piece after "mtp-fs:". An id that is only the prefix,
        // or only slashes after it, yields nothing.
        const QStringList pieces = device.id.mid(fsPrefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            return std::nullopt;
        const std::optional<GvfsMtpMount> mount = parseGvfsMtpMountName(pieces.last());
        // A bus-address mount, or one whose host has fewer than three pieces, gives no serial.
        return mount ? mount->serial : std::nullopt;
    }
    case ConnectionType::iosAfc:
        // An iosAfc device always yields no serial here.
        break;
    }
    return std::nullopt;
}

} // namespace quorvix
