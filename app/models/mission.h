#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvix {

// One waypoint mission on a device. A value: copies with other fields are made by
// the with...() helpers, never by changing a shared record.
struct Mission {
    QString uuid;
    QString missionPath;
    std::optional<QString> previewPath;
    // The instant 0 (1970-01-01 00:00:00 UTC) stands for a missing time.
    QDateTime modified;
    bool previewAvailable = false;
    std::optional<int> waypointCount;
    // "SD", "Internal" or a storage name that a batch scan reported.
    std::optional<QString> storageLabel;

    bool hasStorageLabel() const { return storageLabel.has_value() && !storageLabel->isEmpty(); }

    Mission withWaypointCount(std::optional<int> count) const
    {
        Mission copy = *this;
        copy.waypointCount = count;
        return copy;
    }
    Mission withModified(QDateTime time) const
    {
        Mission copy = *this;
        copy.modified = std::move(time);
        return copy;
    }
};

} // namespace quorvix
