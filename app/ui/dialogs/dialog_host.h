#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QCoro/QCoroTask>

namespace quorvix {

// Opens dialogs for C++ code that awaits their answer:
//
//     const QVariant answer = co_await dialogs.open(QStringLiteral("confirmOverwrite"), props);
//     if (answer.isValid() && answer.toBool()) ...
//
// A dialog closed without an answer (dismissed, closed from the navigator, or the host
// shut down) answers an invalid QVariant ("nothing"). The open dialogs form a stack:
// the root navigator that the exit request and the details close use.
class DialogHost {
public:
    virtual ~DialogHost() = default;

    virtual QCoro::Task<QVariant> open(QString kind, QVariantMap properties) = 0;

    // Whether a dialog is open that closeTop() would close.
    virtual bool canCloseTop() const = 0;
    // Closes the topmost open dialog; it answers nothing.
    virtual void closeTop() = 0;
};

} // namespace quorvix
