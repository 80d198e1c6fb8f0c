/*
 * Builds the home screen in a real QML window for tests, plus picture and mission-list data to
 * fill it. The constructor compiles an inline ApplicationWindow on its own engine, hands it the
 * state, a fresh HomeViewModel and an optional dialog host as initial properties, and keeps the
 * window and its "homeView" item. item() then searches that item's visual tree, show() waits until
 * the window is exposed, and screenshotIfAsked() grabs it when the environment asks. When
 * compiling or creating fails, m_window stays null, so show() returns false and the other calls do
 * nothing.
 */
#include "support/home_view_window.h"

#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "ui/home/home_page_state.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQmlComponent>
#include <QtTest>

namespace quorvix::test {

// Members initialise in declaration order, so m_localeController exists before m_app reads it; the
// lambda lists only "en".
HomeViewWindow::HomeViewWindow(HomePageState &state, QSize size, QObject *dialogs)
    : m_localeController(LocaleSettingsController::load()),
      m_app(std::make_unique<QuorvixApp>(m_localeController.get(), [] { return QStringList{QStringLiteral("en")}; }))
{
    // Runs before setData, which compiles the QML against this engine.
    prepareQmlEngine(&m_engine);
    m_view = std::make_unique<HomeViewModel>();
    m_view->setState(&state);
    QQmlComponent component(&m_engine);
    // HomeView's homeState and view start null and get their values through the window's aliases.
    // The Loader builds the DialogLayer only when a dialog host was passed.
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix
ApplicationWindow {
    id: window
    property alias homeState: homeView.homeState
    property alias view: homeView.view
    Material.theme: Material.Dark
    Material.primary: Theme.surface
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface
    Material.background: Theme.surfaceContainerHigh
    color: Theme.surface
    property var dialogHost: null
    HomeView { id: homeView; objectName: "homeView"; anchors.fill: parent; homeState: null; view: null }
    Loader {
        active: window.dialogHost !== null
        anchors.fill: parent
        sourceComponent: DialogLayer { host: window.dialogHost; homeState: window.homeState }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/test/HomeViewWindow.qml")));
    // Returning here leaves m_window and m_root null.
    if (component.isError()) {
        qWarning().noquote() << component.errorString();
        return;
    }
    // Initial properties are set before the object completes, so the window opens at `size` with
    // state, view and host already bound.
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("homeState"), QVariant::fromValue<QObject *>(&state)},
         {QStringLiteral("view"), QVariant::fromValue<QObject *>(m_view.get())},
         {QStringLiteral("dialogHost"), QVariant::fromValue<QObject *>(dialogs)},
         {QStringLiteral("width"), size.width()},
         {QStringLiteral("height"), size.height()}});
    if (!object)
        qWarning() << component.errorString();
    m_window = qobject_cast<QQuickWindow *>(object);
    if (m_window)
        m_root = m_window->findChild<QQuickItem *>(QStringLiteral("homeView"));
}

// The window and its QML objects, which refer to m_view and the state, are deleted before m_view
// and the engine are destroyed after this body.
HomeViewWindow::~HomeViewWindow()
{
    delete m_window;
    m_engine.clearComponentCache();
}

// Depth-first, pre-order, starting with the root itself, so the first match in child order wins.
QQuickItem *HomeViewWindow::item(const QString &objectName) const
{
    // Delegates and layout children are visual children, not always QObject children.
    const std::function<QQuickItem *(QQuickItem *)> find = [&](QQuickItem *item) -> QQuickItem * {
        if (item->objectName() == objectName)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = find(child))
                return found;
        }
        return nullptr;
    };
    return m_root ? find(m_root) : nullptr;
}

bool HomeViewWindow::show()
{
    if (!m_window)
        return false;
    m_window->show();
    // False if the window is not exposed within QTest's default wait.
    return QTest::qWaitForWindowExposed(m_window);
}

void HomeViewWindow::screenshotIfAsked(const QString &name)
{
    const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
    if (folder.isEmpty() || !m_window)
        return;
    QDir().mkpath(folder);
    // Lets the event loop run for 300 ms before the grab, so the window shows its latest drawing.
    QTest::qWait(300);
    m_window->grabWindow().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

QByteArray encodePng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// For hue 0, point 1 is (280, 253) and point 2 is (410, 588). Odd points fall between y 200 and
// 499, even ones between 451 and 650, and x runs from 150 to 1060 in steps of 130.
QByteArray fakePreviewPng(int hue)
{
    QImage image(1200, 900, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 1200, 900);
    ground.setColorAt(0, QColor::fromHsv(hue % 360, 90, 120));
    ground.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 120, 70));
    painter.fillRect(image.rect(), ground);
    QPainterPath route;
    route.moveTo(150, 750);
    for (int i = 1; i < 8; ++i)
        route.lineTo(150 + i * 130, (i % 2) ? 200 + (hue * 7 + i * 53) % 300 : 650 - (hue * 3 + i * 31) % 200);
    painter.setPen(QPen(QColor(0x2a, 0x8a, 0x34), 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(route);
    painter.end();
    return encodePng(image);
}

// Missions are 90 minutes apart, starting 30 s before `now`. Index 1 gives uuid
// "3F2A79FF-4C2D-4E8F-9A10-100000019919", 17 waypoints, "Internal" storage and a preview. Indexes
// 3, 10, 17… have no preview, and 4, 9, 14… leave waypointCount unset.
QList<Mission> sampleDeviceMissions(int count, const QDateTime &now)
{
    QList<Mission> missions;
    for (int i = 0; i < count; ++i) {
        Mission mission;
        mission.uuid = QStringLiteral("%1-4C2D-4E8F-9A10-%2")
                           .arg(QString::number(0x3F2A5B10 + i * 7919, 16).toUpper(),
                                QString::number(0x100000000000LL + i * 104729, 16).toUpper());
        mission.missionPath = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/%1/%1.kmz").arg(mission.uuid);
        mission.previewPath = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/%1/%1.jpg").arg(mission.uuid);
        mission.previewAvailable = i % 7 != 3;
        mission.modified = now.addSecs(-qint64(i) * 5400 - 30);
        if (i % 5 != 4)
            mission.waypointCount = 4 + (i * 13) % 40;
        mission.storageLabel = i % 4 == 2 ? QStringLiteral("SD") : QStringLiteral("Internal");
        missions.append(mission);
    }
    return missions;
}

// A row with no directory lies directly in `folder` and gets no label, and a waypoint count of -1
// leaves the count unset. For example, the bridge row becomes folder + "/inspections/2026/Bridge
// inspection north span.kmz", 30 hours old, labelled "inspections/2026". The last row pairs a name
// holding markup with a long folder label.
QList<LocalMission> sampleLocalMissions(const QString &folder, const QDateTime &now)
{
    const struct {
        const char *file;
        const char *directory;
        int ageHours;
        int waypoints;
    } rows[] = {
        {"Coastline survey.kmz", nullptr, 2, 18},
        {"Bridge inspection north span.kmz", "inspections/2026", 30, 42},
        {"Orchard rows A-F.kmz", "farm", 24 * 9, 64},
        {"Roof scan.kmz", nullptr, 24 * 40, -1},
        {"<b>x</b><img src=file:///etc/passwd>.kmz", "very long folder name for the directory tag test", 24 * 400, 7},
    };
    QList<LocalMission> missions;
    for (const auto &row : rows) {
        LocalMission mission;
        mission.fileName = QString::fromUtf8(row.file);
        const QString directory = row.directory ? QString::fromUtf8(row.directory) : QString();
        mission.path = folder + QLatin1Char('/') + (directory.isEmpty() ? QString() : directory + QLatin1Char('/')) +
                       mission.fileName;
        mission.modified = now.addSecs(-qint64(row.ageHours) * 3600);
        if (row.waypoints >= 0)
            mission.waypointCount = row.waypoints;
        if (row.directory)
            mission.directoryLabel = directory;
        missions.append(mission);
    }
    return missions;
}

} // namespace quorvix::test
