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

} // namespace quorvix
