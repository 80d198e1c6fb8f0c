/*
 * Builds the two iOS error messages, each beginning with its code, and tests an error's text for
 * either code anywhere in it, so every message built here is recognised by its matching test.
 */
#include "services/device_transport.h"

namespace quorvix {

QString iosToolsMissingMessage()
{
    return QStringLiteral("IOS_AFC_WINDOWS_TOOLS_MISSING: iOS AFC tools are missing in this Windows build.");
}

QString iosAppleSupportMissingMessage()
{
    return QStringLiteral(
        "IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING: Apple Mobile Device Support is missing on Windows.");
}

bool hasIosToolsMissingMarker(const QString &errorText)
{
    return errorText.contains(QLatin1String(kIosToolsMissingCode));
}

bool hasIosAppleSupportMissingMarker(const QString &errorText)
{
    return errorText.contains(QLatin1String(kIosAppleSupportMissingCode));
}

} // namespace quorvix
