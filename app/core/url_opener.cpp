/*
 * Checks a web address and then opens it through the desktop, unless a test has set a replacement
 * opener, which then gets the checked address instead.
 */
#include "core/url_opener.h"

#include <QDesktopServices>

namespace quorvix {

namespace {
std::function<bool(const QUrl &)> &testOpener()
{
    // Empty until setUrlOpenerForTests sets it.
    static std::function<bool(const QUrl &)> opener;
    return opener;
}
} // namespace

bool openExternalUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    if (const auto &opener = testOpener())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setUrlOpenerForTests(std::function<bool(const QUrl &)> opener)
{
    testOpener() = std::move(opener);
}

} // namespace quorvix
