#pragma once

#include "models/local_mission.h"
#include "models/mission.h"
#include "ui/home/home_view_model.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <memory>

namespace quorvix {
class HomePageState;
class LocaleSettingsController;
class QuorvixApp;
}

namespace quorvix::test {

// The home screen (HomeView) over a state, in a window of its own (with a root object of
// its own, for the texts; a dialog layer on request): what the screen shows and does.
class HomeViewWindow {
public:
    // dialogs: when given, the window's dialog layer serves it (the state's services should
    // name the same host).
    explicit HomeViewWindow(HomePageState &state, QSize size = QSize(1280, 800), QObject *dialogs = nullptr);
    ~HomeViewWindow();

    QQuickWindow *window() const { return m_window; }
    QQuickItem *root() const { return m_root; }
    HomeViewModel &view() { return *m_view; }
    QQmlEngine &engine() { return m_engine; }
    // The first item with that objectName below the root, or null.
    QQuickItem *item(const QString &objectName) const;
    // Shows the window and waits until it is drawn.
    bool show();
    // Saves a picture of the window to <QUORVIX_SCREENSHOT_DIR>/<name>.png when that is set.
    void screenshotIfAsked(const QString &name);

private:
    std::unique_ptr<LocaleSettingsController> m_localeController;
    std::unique_ptr<QuorvixApp> m_app;
    QQmlEngine m_engine;
    std::unique_ptr<HomeViewModel> m_view;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_root = nullptr;
};

// The image as PNG bytes.
QByteArray encodePng(const QImage &image);
// A 1200 x 900 picture that looks like a route preview, in a hue of its own (PNG bytes).
QByteArray fakePreviewPng(int hue);
// Devices' missions and local missions that fill both lists.
QList<Mission> sampleDeviceMissions(int count, const QDateTime &now);
QList<LocalMission> sampleLocalMissions(const QString &folder, const QDateTime &now);

} // namespace quorvix::test
