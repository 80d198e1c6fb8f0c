/*
 * Turns the update service's reply body into an UpdateInfo and builds the URL that asks for it.
 * The body must be valid UTF-8 holding a JSON object, or nothing is returned; each field is read
 * leniently, so a missing or null key gives false or an empty text instead of failing.
 */
#include "services/update_info.h"

#include "services/service_address.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace quorvix {

namespace {

// The text form of a JSON value: a text as it is, anything else as JSON text
// (1 -> "1", 1.5 -> "1.5", true -> "true").
QString textForm(const nlohmann::json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// True for a JSON true or a value whose text form is "1", "true" or "yes" in any case, so the
// number 1 and the string "Yes" count, while 0 and "no" do not.
bool flag(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return false;
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_null())
        return false;
    const QString text = textForm(*found).toLower();
    return text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes");
}

QString text(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return {};
    return textForm(*found);
}

} // namespace

std::optional<UpdateInfo> updateInfoFromBody(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    const std::string utf8 = decoded.toStdString();
    // With exceptions off, bad JSON gives a discarded value here instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(utf8, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    UpdateInfo info;
    info.updateAvailable = flag(json, "update_available");
    info.mandatory = flag(json, "mandatory");
    info.latestVersion = text(json, "latest_version");
    info.downloadUrl = text(json, "download_url");
    info.title = text(json, "title");
    info.message = text(json, "message");
    return info;
}

QUrl updateCheckUrl(const QString &baseUrl, const QString &platform, const QString &appVersion)
{
    // baseUrl is joined as given, and platform goes into both the platform and platform_key
    // parameters.
    QByteArray url = baseUrl.toUtf8() + "/Quorvix/update_check.php?app=Quorvix&platform=" + formEncode(platform) +
                     "&platform_key=" + formEncode(platform) + "&version=" + formEncode(appVersion);
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

} // namespace quorvix
