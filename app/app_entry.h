#pragma once

#include <QStringList>
#include <QUrl>

#include <memory>

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace quorvix {

class AppChannel;
class HomeScreen;
class LocaleSettingsController;
class QuorvixApp;

// What the window host hands to the application library.
struct AppEntryContext {
    QQmlApplicationEngine *engine = nullptr;
    AppChannel *channel = nullptr;
    // Passed on; the application reads none of them.
    QStringList arguments;
    // Empty: the root of the module (kRootQmlUrl).
    QUrl rootUrl;
};

inline constexpr const char *kRootQmlUrl = "qrc:/Quorvix/Main.qml";
// The labels of the two error hooks in the startup log.
inline constexpr const char *kQmlErrorLabel = "QML engine error";
inline constexpr const char *kUncaughtErrorLabel = "Uncaught error";

// What the entry started; it lives until the engine is gone.
struct AppRun {
    std::unique_ptr<LocaleSettingsController> localeController;
    std::unique_ptr<QuorvixApp> app;
    // The home screen; gone before the root object.
    std::unique_ptr<HomeScreen> home;
    // The root ApplicationWindow, hidden; the engine owns it. Null when the root QML
    // could not be created (the reason is in the startup log).
    QQuickWindow *window = nullptr;

    ~AppRun();
};

// Makes the module "Quorvix" (C++ types and QML files) importable from any QML file and
// selects the Material style. Before the engine loads anything.
void prepareQmlEngine(QQmlEngine *engine);

// QML errors (of the engine, when given) and exceptions that escape the event loop go to
// the startup log.
void installErrorHooks(QQmlEngine *engine);

// The application library's entry: opens the startup log, logs the start, installs the
// error hooks, loads the language override and creates the root QML. Needs the
// QuorvixGuiApplication of the host.
std::unique_ptr<AppRun> appMain(AppEntryContext context);

} // namespace quorvix
