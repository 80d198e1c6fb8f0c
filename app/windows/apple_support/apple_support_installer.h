/*
 * Declares the install step. A result pairs an exit code with a reboot flag. The installer is
 * built from the shared logger, the detector used to start the service afterwards, and the context
 * giving folders, environment and verifier.
 */
#pragma once

#include "windows/apple_support/apple_support_detector.h"
#include "windows/apple_support/apple_support_logger.h"
#include "windows/apple_support/apple_support_models.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

namespace quorvix {

// installRequiredMsis only returns exitCode 0, since a nonzero exit throws. rebootRequired carries
// the script's flag.
struct AppleSupportInstallResult {
    int exitCode = 0;
    bool rebootRequired = false;
};

// Installs the packages through the self-elevating installer script.
class AppleSupportInstaller {
public:
    AppleSupportInstaller(std::shared_ptr<AppleSupportLogger> logger, std::shared_ptr<AppleSupportDetector> detector,
                          AppleSupportContext context)
        : m_logger(std::move(logger)), m_detector(std::move(detector)), m_context(std::move(context))
    {
    }

    QCoro::Task<AppleSupportInstallResult> installRequiredMsis(AppleSupportMsiSet msis,
                                                               AppleSupportProgressCallback progress);

    // Throws FileSystemError when the embedded script cannot be opened.
    static QByteArray installerScript();
    static QStringList powershellArguments(const QString &scriptPath, const AppleSupportMsiSet &msis,
                                           const QString &logsFolder);
    // "rebootRequired" of the JSON object the script prints, when it is exactly true.
    static bool rebootRequiredFromOutput(const QString &stdoutText);

private:
    std::shared_ptr<AppleSupportLogger> m_logger;
    std::shared_ptr<AppleSupportDetector> m_detector;
    AppleSupportContext m_context;
};

} // namespace quorvix
