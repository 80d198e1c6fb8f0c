#include "services/net/update_info.h"

#include "services/net/service_address.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace quorvix {

namespace {

// What the screen can show of each text; a longer one keeps its start.
constexpr qsizetype kVersionLimit = 64;
constexpr qsizetype kTitleLimit = 200;
constexpr qsizetype kMessageLimit = 2000;
// A longer download address is not cut (that would be another address) but dropped.
constexpr qsizetype kDownloadUrlLimit = 2000;

// The text form of a JSON value: a text as it is, a number or flag as JSON text
// (1 -> "1", 1.5 -> "1.5", true -> "true"). An array or object is no text: "" (so
// nothing walks an arbitrarily nested value).
QString textForm(const nlohmann::json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number() || value.is_boolean())
        return QString::fromStdString(value.dump());
    return {};
}

bool flag(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return false;
    if (found->is_boolean())
        return found->get<bool>();
    const QString text = textForm(*found).toLower();
    return text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes");
}

QString text(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return {};
    return textForm(*found);
}

// The first `limit` UTF-16 units, never splitting a surrogate pair.
QString capped(QString text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    qsizetype end = limit;
    if (text.at(end - 1).isHighSurrogate())
        --end;
    text.truncate(end);
    return text;
}

} // namespace

std::optional<UpdateInfo> updateInfoFromBody(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    const std::string utf8 = decoded.toStdString();
    // Only the top-level members are kept: a nested array or object is no flag or text
    // anyway, and dropping it while parsing keeps a deeply nested answer from being built.
    const nlohmann::json::parser_callback_t topLevelOnly = [](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json &) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        return !(opens && depth > 0);
    };
    const nlohmann::json json = nlohmann::json::parse(utf8, topLevelOnly, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    UpdateInfo info;
    info.updateAvailable = flag(json, "update_available");
    info.mandatory = flag(json, "mandatory");
    info.latestVersion = capped(text(json, "latest_version"), kVersionLimit);
    info.downloadUrl = text(json, "download_url");
    if (info.downloadUrl.size() > kDownloadUrlLimit)
        info.downloadUrl.clear();
    info.title = capped(text(json, "title"), kTitleLimit);
    info.message = capped(text(json, "message"), kMessageLimit);
    return info;
}

QUrl updateCheckUrl(const QString &baseUrl, const QString &platform, const QString &appVersion)
{
    QByteArray url = baseUrl.toUtf8() + "/Quorvix/update_check.php?app=Quorvix&platform=" + formEncode(platform) +
                     "&platform_key=" + formEncode(platform) + "&version=" + formEncode(appVersion);
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

} // namespace quorvix
