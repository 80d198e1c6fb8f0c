#pragma once

#include <QJsonValue>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvix {

// Event-specific values of a usage event, in the order they are sent.
using UsageExtra = std::vector<std::pair<QString, QJsonValue>>;

// The values of one usage event; absent or blank values are left out of the body.
struct UsageEvent {
    QString event;
    QString appVersion;
    std::optional<QString> build;
    QString screen;
    std::optional<QString> result;
    std::optional<QString> detectedAuthor;
    std::optional<qint64> durationMs;
    std::optional<QString> errorType;
    std::optional<QString> errorMessage;
    std::optional<QString> errorStack;
    std::optional<qint64> errorCode;
    std::optional<QString> errorContext;
    std::optional<QString> deviceConnectionType;
    std::optional<QString> deviceId;
    std::optional<QString> deviceName;
    UsageExtra extra;
    QString lang;
    QString osVersion;
    QString uiMode;
};

// Where usage events go. logEvent never fails and nothing waits for it.
class UsageTracker {
public:
    virtual ~UsageTracker() = default;
    virtual void logEvent(UsageEvent event) = 0;
};

// Posts usage events to the statistics service, "<service base>/quorvixStats/track.php".
// Events go only to an address that isAllowedServiceAddress() accepts and follow no
// redirect; without a usable address nothing is sent. The answer is drained unread.
// Every failure is ignored, and no event waits longer than the bounds: 1,200 ms to open
// (the connection included), 1,200 ms for the response, 1,200 ms for its body.
class UsageAnalytics final : public UsageTracker {
public:
    explicit UsageAnalytics(QString serviceBaseUrl, QString platform);
    // The process's sender, on serviceBaseUrl() and the running platform.
    static UsageAnalytics &instance();

    // Empty when events are not sent.
    QString endpoint() const { return m_endpoint; }
    void logEvent(UsageEvent event) override;
    // What logEvent starts; completes when the exchange has ended.
    QCoro::Task<> send(UsageEvent event);

    // The JSON body, keys in the service's order, texts cut as it expects.
    static QByteArray buildBody(const UsageEvent &event, const QString &platform, const class QDateTime &utcNow);

private:
    QString m_endpoint;
    QString m_platform;
};

} // namespace quorvix
