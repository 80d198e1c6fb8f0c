#pragma once

#include "l10n/app_localizations.h"

namespace quorvix {

// How the root object gets the texts of a locale.
class AppLocalizationsDelegate {
public:
    bool isSupported(const QString &locale) const { return AppLocalizations::isSupported(locale); }
    AppLocalizations load(const QString &locale) const { return AppLocalizations(locale); }
    // The tables are constant, so loaded texts never go stale.
    bool shouldReload(const AppLocalizationsDelegate &) const { return false; }
};

} // namespace quorvix
