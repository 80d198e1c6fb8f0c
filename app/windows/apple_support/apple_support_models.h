#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvix {

class InstallerSignatureVerifier;

enum class AppleSupportSetupState { alreadyInstalled, installedNow, failed };

struct AppleSupportStatus {
    bool installed = false;
    bool serviceExists = false;
    bool serviceRunning = false;
    bool supportPathExists = false;

    QJsonObject toJson() const;
    // {installed: true, serviceExists: true, serviceRunning: false, supportPathExists: true}
    QString toText() const;
};

struct AppleSupportMsiSet {
    std::optional<QString> appSupportMsi;
    QString mobileSupportMsi;
    QString extractionDir;
};

struct AppleSupportProgress {
    QString stage;
    QString message;
};

struct AppleSupportSetupResult {
    AppleSupportSetupState state = AppleSupportSetupState::failed;
    bool rebootRequired = false;
    QString message;
};

using AppleSupportProgressCallback = std::function<void(const AppleSupportProgress &)>;

// What the set-up needs from its surroundings; tests replace every part of it.
struct AppleSupportContext {
    // The system temporary folder; the set-up's "Quorvix" folder lives in it.
    std::optional<QString> tempFolder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::shared_ptr<InstallerSignatureVerifier> verifier;
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds downloadStallTimeout{60000};
    std::chrono::milliseconds serviceQueryTimeout{15000};

    QString quorvixFolder() const;
    QString appleSupportFolder() const; // Quorvix/AppleSupport
    QString logsFolder() const;         // Quorvix/logs
};

AppleSupportContext defaultAppleSupportContext();
// The installer's address: https://<host>/itunes/download/win64, the host a deployment
// setting (QUORVIX_APPLE_DOWNLOAD_HOST).
QUrl defaultAppleInstallerUri();

inline constexpr qint64 kMinimumInstallerBytes = 20971520;

} // namespace quorvix
