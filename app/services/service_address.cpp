/*
 * Provides the service base address, the platform name and the HTML form encoding of a value. The
 * functions keep no state.
 */
#include "services/service_address.h"

namespace quorvix {

QString serviceBaseUrl()
{
    QString base = qEnvironmentVariable("QUORVIX_SERVICE_BASE_URL");
    if (base.trimmed().isEmpty())
        base = QStringLiteral(QUORVIX_DEFAULT_SERVICE_BASE_URL);
    base = base.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QString servicePlatformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QByteArray formEncode(const QString &value)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and *-._ pass unchanged and a blank becomes "+". Every other UTF-8 byte
        // is written as % and two hex digits, so "é" gives "%C3%A9".
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out.append(char(byte));
        } else if (byte == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0f]);
        }
    }
    return out;
}

} // namespace quorvix
