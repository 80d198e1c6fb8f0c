#pragma once

#include <QString>

namespace quorvix {

// The update service's answer.
struct UpdateInfo {
    bool updateAvailable = false;
    bool mandatory = false;
    QString latestVersion;
    QString downloadUrl;
    QString title;
    QString message;

    bool operator==(const UpdateInfo &) const = default;
};

} // namespace quorvix

#include <QByteArray>
#include <QUrl>

#include <optional>

namespace quorvix {

// The answer of a body: absent unless it is strict UTF-8 holding a JSON object.
// A flag is true for JSON true or a text form "1", "true" or "yes" (any case); a text
// is the value's text form, "" when missing or null.
std::optional<UpdateInfo> updateInfoFromBody(const QByteArray &body);

// GET <base>/Quorvix/update_check.php?app=Quorvix&platform=..&platform_key=..&version=..
QUrl updateCheckUrl(const QString &baseUrl, const QString &platform, const QString &appVersion);

} // namespace quorvix
