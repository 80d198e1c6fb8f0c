#pragma once

#include "models/device.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace quorvix {

enum class MtpUsbReadabilityIssue { none, likelyNotFileTransfer, djiRcUnsupported };

enum class DjiFlyCheckState { hidden, open, unknown };

// The ADB serial that stands for a selected device; `found` false for every failure.
struct AdbPeerResolution {
    bool found = false;
    std::optional<QString> serial;
};

// One transport's answer within a device refresh.
struct TransportScanResult {
    QList<Device> devices;
    std::exception_ptr error;
};

// One valid mission file found by a local scan.
struct ScannedLocalMission {
    QString fileName;
    QString path;
    QDateTime modified;
    std::optional<int> waypointCount;
    std::optional<QString> relativeDirectory;
};

// The mission candidates of a local folder walk: the files whose name ends with ".kmz"
// (any case), in walk order, and the sub-folders that could not be listed. error is set
// when the folder itself could not be listed.
struct LocalMissionListing {
    QStringList files;
    QStringList unreadableFolders;
    std::optional<QString> error;
    // The folder is a disk root, so its sub-folders were left out.
    bool diskRoot = false;
};

// The answer of the existing-file dialog; a dialog closed without a choice counts as cancel.
enum class ExistingFileAction { overwrite, add, cancel };

struct MandatoryUpdateGateResult {
    bool proceed = true;
    bool prompted = false;
};

struct AuthorGateResult {
    bool nonQuorv = false;
    bool proceed = true;
};

struct KmzAuthorInspection {
    std::optional<QString> author;
    bool containsQuorv = false;
};

} // namespace quorvix
