/*
 * Works out the service base address from the environment or the build setting, names the running
 * platform, decides which URLs a service request may reach, and form-encodes values for query
 * strings. The functions keep no state. isAllowedServiceAddress is the check that httpExchange and
 * UsageAnalytics apply to every address they contact.
 */
#include "services/net/service_address.h"

#include <QHostAddress>
#include <QUrl>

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

bool isAllowedServiceAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

QByteArray formEncode(const QString &value)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out.append(char(byte));
        } else if (byte == ' ') {
            out.append('+');
        } else {
            out.append('%');
            // Any other byte is written as % and its two nibbles, so "+" (0x2B) gives "%2B".
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0f]);
        }
    }
    return out;
}

} // namespace quorvix
