#pragma once

#include "ui/dialogs/qml_dialog_host.h"
#include "ui/dialogs/snack_bar_queue.h"
#include "ui/home/home_page_state.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQuickWindow;
class QQmlEngine;
class QJSEngine;

namespace quorvix {

class AppChannel;
class LocaleSettingsController;
class QuorvixApp;

// The home screen as the application runs it: its state over the real services, the
// dialog host and the snack bars the screen serves. QML reaches it as the singleton
// HomeScreen (HomeScreen.state, HomeScreen.dialogs, HomeScreen.snackBar). Made before the
// root QML loads; start() after it, with the root window. The state is disposed when
// the event loop ends (before the QML engine goes) and at the latest by the destructor.
class HomeScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QObject *state READ stateObject CONSTANT)
    Q_PROPERTY(QObject *dialogs READ dialogsObject CONSTANT)
    Q_PROPERTY(QObject *snackBar READ snackBarObject CONSTANT)
public:
    HomeScreen(QuorvixApp &app, AppChannel *channel, QObject *parent = nullptr);
    ~HomeScreen() override;

    static HomeScreen *create(QQmlEngine *, QJSEngine *engine);

    // initState of the screen: listeners, channel, services, timers, start-up.
    void start(QQuickWindow *window);
    void dispose();

    HomePageState &state() { return *m_state; }
    QmlDialogHost &dialogs() { return m_dialogs; }
    SnackBarQueue &snackBar() { return m_snackBar; }

private:
    QObject *stateObject() { return m_state.get(); }
    QObject *dialogsObject() { return &m_dialogs; }
    QObject *snackBarObject() { return &m_snackBar; }

    static inline HomeScreen *s_instance = nullptr;

    struct Services;
    std::unique_ptr<Services> m_services;
    QmlDialogHost m_dialogs;
    SnackBarQueue m_snackBar;
    std::unique_ptr<HomePageState> m_state;
};

} // namespace quorvix
