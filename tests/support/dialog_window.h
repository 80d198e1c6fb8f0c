#pragma once

#include <QObject>
#include <QQuickWindow>
#include <QString>

#include <memory>

class QQmlEngine;

namespace quorvix::test {

// A root window in the application's theme holding only the dialog layer over `host` (a
// QmlDialogHost), with no home screen state. The engine has the module prepared. Null,
// with the reason in `error`, when it cannot be made.
std::unique_ptr<QQuickWindow> createDialogLayerWindow(QQmlEngine &engine, QObject *host, QString *error = nullptr);

} // namespace quorvix::test
