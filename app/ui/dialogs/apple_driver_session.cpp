/*
 * Computes what the Apple driver dialog shows as pure functions on a view value, and a session
 * that applies them. Every change goes through setView, which drops it once the dialog is closed
 * or when nothing differs, so changed() fires only on a real change.
 */
#include "ui/dialogs/apple_driver_session.h"

#include <QRegularExpression>

namespace quorvix {

AppleDriverDialogView appleDriverInstallStarted(AppleDriverDialogView view)
{
    view.installRunning = true;
    view.showInstallRow = false;
    view.bodyKey = QStringLiteral("preparingInstallation");
    view.percent.clear();
    return view;
}

AppleDriverDialogView reduceAppleDriverProgress(AppleDriverDialogView view, const AppleSupportProgress &progress)
{
    // A "download" message "Downloading 42.5%" gives the percent key with percent "42.5"; with no
    // "%" the plain download key.
    if (progress.stage == QLatin1String("download")) {
        // The first number directly before a "%", kept as written ("42.5", "07").
        static const QRegularExpression percentPattern(QStringLiteral("(\\d+(?:\\.\\d+)?)%"));
        const QRegularExpressionMatch match = percentPattern.match(progress.message);
        if (match.hasMatch()) {
            view.bodyKey = QStringLiteral("downloadingAppleComponentsPercent");
            view.percent = match.captured(1);
        } else {
            view.bodyKey = QStringLiteral("downloadingAppleComponents");
            view.percent.clear();
        }
        view.showInstallRow = false;
    } else if (progress.stage == QLatin1String("install")) {
        view.bodyKey = QStringLiteral("installingDrivers");
        view.percent.clear();
        view.showInstallRow = true;
    } else if (!view.showInstallRow) {
        view.bodyKey = QStringLiteral("preparingInstallation");
        view.percent.clear();
    }
    return view;
}

QVariantMap AppleDriverSession::bodyParams() const
{
    if (m_view.percent.isEmpty())
        return {};
    return {{QStringLiteral("percent"), m_view.percent}};
}

void AppleDriverSession::setView(AppleDriverDialogView view)
{
    if (!m_open || view == m_view)
        return;
    m_view = std::move(view);
    Q_EMIT changed();
}

void AppleDriverSession::beginInstall()
{
    setView(appleDriverInstallStarted(m_view));
}

void AppleDriverSession::applyProgress(const AppleSupportProgress &progress)
{
    setView(reduceAppleDriverProgress(m_view, progress));
}

void AppleDriverSession::requestClose()
{
    if (!m_open)
        return;
    // Closed before the signal, so a handler calling back in finds the session closed.
    m_open = false;
    Q_EMIT closeRequested();
}

void AppleDriverSession::install()
{
    // A second press while installing asks nothing.
    if (m_open && !m_view.installRunning)
        Q_EMIT installRequested();
}

} // namespace quorvix
