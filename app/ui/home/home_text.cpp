#include "ui/home/home_text.h"

#include <QLocale>

namespace quorvix {

QString connectionTypeLabel(ConnectionType type)
{
    switch (type) {
    case ConnectionType::adb:
        return QStringLiteral("ADB");
    case ConnectionType::mtp:
        return QStringLiteral("MTP");
    case ConnectionType::iosAfc:
        break;
    }
    return QStringLiteral("iOS");
}

QString homeText(const HomeServices &services, const QString &key, const AppLocalizations::Params &params)
{
    QString locale = QStringLiteral("en");
    const std::optional<QString> override = services.locale ? services.locale->localeOverrideCode() : std::nullopt;
    if (override)
        locale = *override;
    else if (AppLocalizations::isSupported(QLocale::system().name()))
        locale = QLocale::system().name();
    return AppLocalizations(locale).tr(key, params);
}

} // namespace quorvix
