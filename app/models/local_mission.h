#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvix {

// One KMZ file in the local missions folder.
struct LocalMission {
    QString fileName;
    QString path;
    QDateTime modified;
    std::optional<int> waypointCount;
    // Short label of the file's sub-folder; absent for a file at the top of the folder.
    std::optional<QString> directoryLabel;
};

} // namespace quorvix
