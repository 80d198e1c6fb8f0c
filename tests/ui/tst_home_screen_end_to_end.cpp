// ctest-labels: qml
// The home screen driven through its window with mouse events, over the real state and real
// child programs: the fake adb serving a folder as one phone, a mount-root folder as another.
#include "ui/dialogs/qml_dialog_host.h"
#include "support/home_fakes.h"
#include "support/home_view_window.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"
#include "support/two_phones.h"
#include "ui/home/home_page_state.h"

#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QRegularExpression>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

void click(QQuickWindow *window, QQuickItem *item, QPointF at = {})
{
    QVERIFY(item);
    const QPointF local = at.isNull() ? QPointF(item->width() / 2, item->height() / 2) : at;
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(local).toPoint());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An open dialog of the window's dialog layer, by objectName.
QObject *findVisible(QQuickWindow *window, const char *name)
{
    for (QObject *object : window->findChildren<QObject *>(QLatin1String(name)))
        if (object->property("visible").toBool())
            return object;
    return nullptr;
}

QQuickItem *rowOf(QQuickItem *listView, int row)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(listView, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    return item;
}

} // namespace

class HomeScreenEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The screen and its dialogs settle without binding loops.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected"))); }

    void pickDeviceAndMissionsThenSend()
    {
        TwoPhones phones;
        writeTestFile(phones.adbMissionPath(kUuidA), kmzWithWaypoints(4), at(1700000300));
        const QString deviceKmz = phones.mtpMissionPath(kUuidC);
        writeTestFile(deviceKmz, kmzWithWaypoints(5), at(1700000200));
        const QString devicePreview = phones.mtpPreviewPath(kUuidC);
        writeTestFile(devicePreview, QByteArray("old preview"), at(1700000200));

        QTemporaryDir localFolder;
        const QString localKmz = localFolder.filePath(QStringLiteral("Survey.kmz"));
        writeTestFile(localKmz, kmzWithWaypoints(9), at(1700000400));

        QmlDialogHost dialogs;
        TinyPreviewRenderer renderer;
        HomeFixture fixture;
        QDir().mkpath(fixture.paths.path(QStringLiteral("tmp")));
        HomeServices services = fixture.services();
        services.dialogs = &dialogs;
        services.renderer = &renderer;
        services.transports = phones.transports();
        services.debugLog = [](const QString &) {};
        HomePageState state(std::move(services));
        addMissionCatalogues(state);
        state.appVersion = QStringLiteral("1.7.1+260511"); // previews wait for a resolved version
        state.smartMode = false;
        state.localFolderPath = localFolder.path();

        // Start: both phones are listed, the ADB one (better rank in nerd mode) selected.
        await(state.refreshDevices());
        await(state.scanLocalMissions());
        QCOMPARE(state.localMissions.size(), 1);
        HomeViewWindow window(state, QSize(1280, 800), &dialogs);
        QVERIFY(window.show());
        QQuickItem *combo = window.item(QStringLiteral("deviceCombo"));
        QVERIFY(combo && combo->isVisible() && combo->isEnabled());
        QCOMPARE(combo->property("count").toInt(), 2);
        QCOMPARE(window.item(QStringLiteral("deviceComboText"))->property("text").toString(),
                 QStringLiteral("ADB - Galaxy S23"));

        // Pick the MTP phone in the drop-down.
        click(window.window(), combo);
        auto *popup = combo->property("popup").value<QObject *>();
        QTRY_VERIFY(popup->property("opened").toBool());
        auto *entries = popup->property("contentItem").value<QQuickItem *>();
        QTRY_VERIFY(rowOf(entries, 1));
        click(window.window(), rowOf(entries, 1));
        QTRY_VERIFY(state.selectedDevice && state.selectedDevice->connectionType == ConnectionType::mtp);
        QTRY_VERIFY(!state.missionsLoading && state.deviceMissions.size() == 1);
        QCOMPARE(window.item(QStringLiteral("deviceComboText"))->property("text").toString(),
                 QStringLiteral("MTP - Pixel"));

        // Pick the device mission and the local mission in their lists.
        QQuickItem *deviceRows = window.item(QStringLiteral("missionListView"));
        QTRY_VERIFY(rowOf(deviceRows, 0));
        click(window.window(), rowOf(deviceRows, 0), QPointF(200, 20));
        QTRY_VERIFY(state.selectedDeviceMission);
        QCOMPARE(state.selectedDeviceMission->uuid, kUuidC);
        QQuickItem *localRows = window.item(QStringLiteral("localMissionListView"));
        QTRY_VERIFY(rowOf(localRows, 0));
        click(window.window(), rowOf(localRows, 0), QPointF(200, 20));
        QTRY_VERIFY(state.selectedLocalMission);
        QCOMPARE(state.selectedLocalMission->path, localKmz);

        // Send, through the author gate and the confirmation.
        QQuickItem *send = window.item(QStringLiteral("sendToDeviceButton"));
        QTRY_VERIFY(send->isEnabled());
        const QByteArray before = readAll(deviceKmz);
        click(window.window(), send);

        // The author gate ("DJI Fly" wrote the local mission): proceed once its countdown ends.
        QObject *gate = nullptr;
        QTRY_VERIFY((gate = findVisible(window.window(), "transferGateDialog")));
        auto *proceed = gate->findChild<QQuickItem *>(QStringLiteral("proceedButton"));
        QVERIFY(proceed);
        QTRY_VERIFY_WITH_TIMEOUT(proceed->isEnabled(), 30000);
        click(window.window(), proceed);

        // The overwrite confirmation.
        QObject *confirm = nullptr;
        QTRY_VERIFY((confirm = findVisible(window.window(), "confirmOverwriteDialog")));
        click(window.window(), confirm->findChild<QQuickItem *>(QStringLiteral("yesButton")));
        // The answer leaves the host when the dialog has closed and reaches the send on a later
        // turn of the event loop: in between no dialog is open and nothing is sending yet. The
        // send flow runs from the press of the send button to its very end.
        QTRY_VERIFY_WITH_TIMEOUT(!state.sendFlowActive && dialogs.openCount() == 0, 60000);

        // The device mission keeps its path (same UUID, same file name) and holds the local bytes.
        QVERIFY(QFileInfo::exists(deviceKmz));
        const QByteArray after = readAll(deviceKmz);
        QVERIFY(after != before);
        QCOMPARE(after, readAll(localKmz));
        // Its preview is now the local mission's.
        const QByteArray preview = readAll(devicePreview);
        QVERIFY(!preview.isEmpty() && preview != QByteArray("old preview"));
    }
};

QTEST_MAIN(HomeScreenEndToEndTest)
#include "tst_home_screen_end_to_end.moc"
