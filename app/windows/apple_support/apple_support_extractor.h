#pragma once

#include "windows/apple_support/apple_support_logger.h"
#include "windows/apple_support/apple_support_models.h"

#include <QStringList>
#include <QCoro/QCoroTask>

namespace quorvix {

// Unpacks the two Windows Installer packages from Apple's installer.
class AppleSupportExtractor {
public:
    AppleSupportExtractor(std::shared_ptr<AppleSupportLogger> logger, AppleSupportContext context)
        : m_logger(std::move(logger)), m_context(std::move(context))
    {
    }

    QCoro::Task<AppleSupportMsiSet> extractRequiredMsis(QString installerFile, AppleSupportProgressCallback progress);

    // The packages below the folder, or absent without a mobile device support package.
    std::optional<AppleSupportMsiSet> tryFindRequiredMsis(const QString &folder) const;
    static bool isMobileDeviceSupportMsi(const QString &lowerName);
    static QList<QStringList> extractionArguments(const QString &folder);

private:
    std::shared_ptr<AppleSupportLogger> m_logger;
    AppleSupportContext m_context;
};

} // namespace quorvix
