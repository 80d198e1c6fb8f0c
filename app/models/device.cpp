#include "models/device.h"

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
    return QStringLiteral("adb");
}

QString connectionTypeText(ConnectionType type)
{
    return QStringLiteral("ConnectionType.") + connectionTypeName(type);
}

} // namespace quorvix
