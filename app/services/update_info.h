/*
 * The update service's answer as parsed fields, comparable field by field.
 */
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
