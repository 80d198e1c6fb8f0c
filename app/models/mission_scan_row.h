#pragma once

#include <QJsonObject>
#include <QList>

namespace quorvix {

// One mission found by a batch scan, as a text-keyed record. It travels between
// processes as one JSON object; readers look keys up by name. Keys:
//   uuid, missionPath, previewPath (string|null), previewAvailable, unixSeconds (int|null),
//   waypointRoot, storageLabel, storageRoot, storageIndex
using MissionScanRow = QJsonObject;
using MissionScanRows = QList<MissionScanRow>;

namespace scan_row {
inline constexpr const char *uuid = "uuid";
inline constexpr const char *missionPath = "missionPath";
inline constexpr const char *previewPath = "previewPath";
inline constexpr const char *previewAvailable = "previewAvailable";
inline constexpr const char *unixSeconds = "unixSeconds";
inline constexpr const char *waypointRoot = "waypointRoot";
inline constexpr const char *storageLabel = "storageLabel";
inline constexpr const char *storageRoot = "storageRoot";
inline constexpr const char *storageIndex = "storageIndex";
} // namespace scan_row

} // namespace quorvix
