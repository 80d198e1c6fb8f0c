#pragma once

#include <QString>

class QUrl;

namespace quorvix {

// Scheme, host and port of the maker's web services, without a trailing "/": the
// environment variable QUORVIX_SERVICE_BASE_URL, else the build's setting of the same
// name. Empty: no service is used.
QString serviceBaseUrl();

// The platform the application runs on, as the maker's services name it.
QString servicePlatformName();

// Where a request of the maker's services may go (the configured address and every
// redirect hop): https, or http on a loopback host ("localhost" or a loopback address).
bool isAllowedServiceAddress(const QUrl &url);

// HTML form encoding of one value (so "+" travels as %2B and a blank as "+").
QByteArray formEncode(const QString &value);

} // namespace quorvix
