#pragma once

#include "windows/apple_support/apple_support_logger.h"
#include "windows/apple_support/apple_support_models.h"

#include <QUrl>
#include <QCoro/QCoroTask>

namespace quorvix {

// Fetches Apple's installer into Quorvix/AppleSupport and hands it on only once its
// signature has been verified.
class AppleSupportDownloader {
public:
    AppleSupportDownloader(std::shared_ptr<AppleSupportLogger> logger, AppleSupportContext context)
        : m_logger(std::move(logger)), m_context(std::move(context))
    {
    }

    // The path of the verified installer.
    QCoro::Task<QString> downloadInstaller(QUrl installerUri, AppleSupportProgressCallback progress);

    // Where the installer of this address is kept.
    QString targetPath(const QUrl &installerUri) const;

private:
    QCoro::Task<> fetch(QUrl uri, QString partPath, AppleSupportProgressCallback progress);
    std::shared_ptr<AppleSupportLogger> m_logger;
    AppleSupportContext m_context;
};

// "Downloading Apple components... 37.5%": received of announced, one decimal, 0 to 100.
QString downloadPercentMessage(qint64 received, qint64 announced);

} // namespace quorvix
