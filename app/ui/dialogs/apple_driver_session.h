#pragma once

#include "windows/apple_support/apple_support_models.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quorvix {

// What the Apple driver dialog shows: its body as a translation key (with the download
// percentage as written in the set-up's message) and its two flags.
struct AppleDriverDialogView {
    bool installRunning = false;
    bool showInstallRow = false;
    QString bodyKey = QStringLiteral("iosSupportMissingBody");
    // Only for "downloadingAppleComponentsPercent".
    QString percent;

    bool operator==(const AppleDriverDialogView &) const = default;
};

// The view once Install is pressed.
AppleDriverDialogView appleDriverInstallStarted(AppleDriverDialogView view);
// The view after one progress event of the set-up.
AppleDriverDialogView reduceAppleDriverProgress(AppleDriverDialogView view, const AppleSupportProgress &progress);

// The live state of one open Apple driver dialog, bound by the dialog. Install asks the
// owner (installRequested); the owner closes the dialog with requestClose().
class AppleDriverSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool installRunning READ installRunning NOTIFY changed)
    Q_PROPERTY(bool showInstallRow READ showInstallRow NOTIFY changed)
    Q_PROPERTY(QString bodyKey READ bodyKey NOTIFY changed)
    Q_PROPERTY(QVariantMap bodyParams READ bodyParams NOTIFY changed)
public:
    explicit AppleDriverSession(QObject *parent = nullptr) : QObject(parent) {}

    const AppleDriverDialogView &view() const { return m_view; }
    bool installRunning() const { return m_view.installRunning; }
    bool showInstallRow() const { return m_view.showInstallRow; }
    QString bodyKey() const { return m_view.bodyKey; }
    QVariantMap bodyParams() const;

    // False once the dialog closed, however it closed; later changes are dropped.
    bool isOpen() const { return m_open; }
    void markClosed() { m_open = false; }

    void beginInstall();
    void applyProgress(const AppleSupportProgress &progress);
    // Closes the dialog (it answers nothing).
    void requestClose();

    Q_INVOKABLE void install();

Q_SIGNALS:
    void changed();
    void installRequested();
    void closeRequested();

private:
    void setView(AppleDriverDialogView view);

    AppleDriverDialogView m_view;
    bool m_open = true;
};

} // namespace quorvix
