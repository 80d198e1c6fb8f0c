#pragma once

#include "l10n/app_localizations.h"
#include "models/device.h"
#include "ui/home/home_services.h"

#include <QString>

namespace quorvix {

// "ADB", "MTP" or "iOS": a connection as the home screen's log lines name it.
QString connectionTypeLabel(ConnectionType type);

// The key's text in the language the screens show (English without a locale control).
QString homeText(const HomeServices &services, const QString &key, const AppLocalizations::Params &params = {});

} // namespace quorvix
