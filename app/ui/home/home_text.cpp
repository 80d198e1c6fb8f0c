/*
 * Names connection types for log lines and looks up home-screen texts in the screens' current
 * language.
 */
#include "ui/home/home_text.h"

namespace quorvix {

QString connectionTypeLabel(ConnectionType type)
{
    switch (type) {
    case ConnectionType::adb:
        return QStringLiteral("ADB");
    case ConnectionType::mtp:
        return QStringLiteral("MTP");
    case ConnectionType::iosAfc:
        // iOS AFC breaks out to the label after the switch, which also covers any value outside
        // the listed cases.
        break;
    }
    return QStringLiteral("iOS");
}

QString homeText(const HomeServices &services, const QString &key, const AppLocalizations::Params &params)
{
    return AppLocalizations(services.locale ? services.locale->screenLocale() : QStringLiteral("en")).tr(key, params);
}

} // namespace quorvix
