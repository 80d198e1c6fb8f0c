/*
 * Turns a UsageEvent into the JSON body the statistics service expects and posts it through
 * httpExchange without waiting for the outcome. The constructor fixes the endpoint once and leaves
 * it empty when there is no base address or the endpoint fails isAllowedServiceAddress; logEvent
 * and send both do nothing on an empty endpoint. buildBody uses ordered JSON so that keys leave in
 * insertion order, and toJson converts the Qt JSON values of the extra fields into that form.
 */
#include "services/net/usage_analytics.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "services/net/http_exchange.h"
#include "services/net/service_address.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace quorvix {

namespace {

using ordered_json = nlohmann::ordered_json;

// Each bound covers one phase of httpExchange: opening until the request is written, response
// until the headers arrive, and body until the end. No total bound is set.
constexpr std::chrono::milliseconds kOpeningLimit{1200};
constexpr std::chrono::milliseconds kResponseLimit{1200};
constexpr std::chrono::milliseconds kBodyLimit{1200};

std::string utf8(const QString &text)
{
    return text.toStdString();
}

ordered_json toJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // A double that holds a whole number is sent as an integer, so 3.0 is written as 3 while
        // 2.5 stays 2.5.
        const auto whole = static_cast<qint64>(number);
        if (static_cast<double>(whole) == number)
            return whole;
        return number;
    }
    case QJsonValue::String:
        return utf8(value.toString());
    case QJsonValue::Array: {
        ordered_json array = ordered_json::array();
        for (const QJsonValue &item : value.toArray())
            array.push_back(toJson(item));
        return array;
    }
    case QJsonValue::Object: {
        ordered_json object = ordered_json::object();
        const QJsonObject source = value.toObject();
        for (auto it = source.begin(); it != source.end(); ++it)
            object[utf8(it.key())] = toJson(it.value());
        return object;
    }
    // Null, undefined and any type not listed above fall through to JSON null.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return nullptr;
}

// Trimmed and cut to `limit` characters; absent when blank.
std::optional<QString> cut(const std::optional<QString> &text, int limit)
{
    if (!text)
        return std::nullopt;
    // Trimming comes before cutting, so "  ab  " with limit 1 gives "a". A blank text is left
    // absent, just like a missing one.
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed.left(limit);
}

bool present(const std::optional<QString> &text)
{
    // Used for fields that are sent whole, without a length cut.
    return text && !text->trimmed().isEmpty();
}

} // namespace

UsageAnalytics::UsageAnalytics(QString serviceBaseUrl, QString platform) : m_platform(std::move(platform))
{
    // An empty base means no service is used: the endpoint stays empty and no event is ever sent.
    if (!serviceBaseUrl.isEmpty()) {
        const QString endpoint = serviceBaseUrl + QStringLiteral("/quorvixStats/track.php");
        // The full endpoint, not only the base, must pass the address rule. An http base on a host
        // that is not loopback therefore turns sending off.
        if (isAllowedServiceAddress(QUrl(endpoint, QUrl::StrictMode)))
            m_endpoint = endpoint;
    }
}

UsageAnalytics &UsageAnalytics::instance()
{
    // Built on the first call. A later change to the environment variable is not seen.
    static UsageAnalytics analytics(serviceBaseUrl(), servicePlatformName());
    return analytics;
}

QByteArray UsageAnalytics::buildBody(const UsageEvent &event, const QString &platform, const QDateTime &utcNow)
{
    ordered_json body = ordered_json::object();
    body["event"] = utf8(event.event);
    body["app_version"] = utf8(event.appVersion);
    body["platform"] = utf8(platform);
    body["os_version"] = utf8(event.osVersion);
    body["lang"] = utf8(event.lang);
    body["screen"] = utf8(event.screen);
    // These two values are the same in every body.
    body["is_debug"] = false;
    body["run_context"] = "release";
    // The time is converted to UTC and written with milliseconds.
    body["ts_utc"] = utf8(utcNow.toUTC().toString(Qt::ISODateWithMs));
    body["ui_mode"] = utf8(event.uiMode);
    if (present(event.build))
        body["build"] = utf8(*event.build);
    if (present(event.result))
        body["result"] = utf8(*event.result);
    if (present(event.detectedAuthor))
        body["detected_author"] = utf8(*event.detectedAuthor);
    // A negative duration is left out rather than sent.
    if (event.durationMs && *event.durationMs >= 0)
        body["duration_ms"] = *event.durationMs;
    // Error texts are cut to 180, 2000 and 6000 characters. A blank one is left out of the body.
    const std::pair<const char *, std::optional<QString>> cutTexts[] = {
        {"error_type", cut(event.errorType, 180)},
        {"error_message", cut(event.errorMessage, 2000)},
        {"error_stack", cut(event.errorStack, 6000)},
    };
    for (const auto &[key, value] : cutTexts) {
        if (value)
            body[key] = utf8(*value);
    }
    // error_code sits between the two groups of cut texts so that the keys keep the service's
    // order.
    if (event.errorCode)
        body["error_code"] = *event.errorCode;
    const std::pair<const char *, std::optional<QString>> laterTexts[] = {
        {"error_context", cut(event.errorContext, 200)},
        {"device_connection_type", cut(event.deviceConnectionType, 24)},
        {"device_id", cut(event.deviceId, 260)},
        {"device_name", cut(event.deviceName, 260)},
    };
    for (const auto &[key, value] : laterTexts) {
        if (value)
            body[key] = utf8(*value);
    }
    // extra is written only when it has entries, with keys in the event's order. A repeated key
    // keeps its first position and takes the last value.
    if (!event.extra.empty()) {
        ordered_json extra = ordered_json::object();
        for (const auto &[key, value] : event.extra)
            extra[utf8(key)] = toJson(value);
        body["extra"] = std::move(extra);
    }
    return QByteArray::fromStdString(body.dump());
}

void UsageAnalytics::logEvent(UsageEvent event)
{
    if (m_endpoint.isEmpty())
        return;
    // logEvent returns at once; the send task is handed to startDetached under the name "Usage
    // event".
    startDetached(send(std::move(event)), QStringLiteral("Usage event"));
}

QCoro::Task<> UsageAnalytics::send(UsageEvent event)
{
    // Checked again because send can also be called directly.
    if (m_endpoint.isEmpty())
        co_return;
    HttpRequestSpec request;
    request.verb = "POST";
    request.url = QUrl(m_endpoint, QUrl::StrictMode);
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"accept", "application/json"}};
    request.body = buildBody(event, m_platform, Clock::instance().now());
    request.limits.opening = kOpeningLimit;
    request.limits.response = kResponseLimit;
    request.limits.body = kBodyLimit;
    // The answer is not looked at: it is drained as it comes, never kept, and a redirect
    // is not followed (the event goes to the configured address or nowhere).
    request.discardBody = true;
    // The result is ignored: a refused, failed or timed-out exchange ends the task the same way as
    // a delivered one.
    auto exchanging = httpExchange(std::move(request));
    co_await std::move(exchanging);
}

} // namespace quorvix
