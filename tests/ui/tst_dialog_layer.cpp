// ctest-labels: qml;drawn
#include "app_entry.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "support/fake_apple_driver_setup.h"
#include "support/home_fakes.h"
#include "support/recording_adb.h"
#include "support/task_helpers.h"
#include "support/mission_fixtures.h"
#include "support/text_contrast.h"
#include "ui/dialogs/qml_dialog_host.h"
#include "ui/home/home_platform_services.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

// Imports the statically linked QML plugin so the engine can resolve the module used by
// DialogLayerWindow.qml.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Qt's messages of the running test at warning level and above, for tests that want none.
QStringList *g_warnings = nullptr;
// The handler that collectWarnings replaced. Every message is passed on to it, so output still
// reaches the usual log. The scope guard in everyKindHasItsDialog puts it back.
QtMessageHandler g_previousHandler = nullptr;
void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug and info messages are not collected; all other types are. Collection happens only
    // while g_warnings points at a list.
    if (g_warnings && type != QtDebugMsg && type != QtInfoMsg)
        g_warnings->append(message);
    g_previousHandler(type, context, message);
}

// The dialog kinds the application's code asks the dialog host for, read from its sources:
// the first kind literal (or k...Kind constant) of every openDialog, openGuarded and
// dialog host open() call.
QSet<QString> kindsOpenedInSources()
{
    // Matches any of the four opener spellings and captures everything up to the next semicolon. A
    // negated class also matches newlines, so a call spread over lines is read whole. For
    // openGuarded(QStringLiteral("settings"), {}); the capture is QStringLiteral("settings"), {}).
    const QRegularExpression call(QStringLiteral(R"re((?:openDialog|openGuarded|dialogs\(\)\.open|m_dialogs\.open)\(([^;]*))re"));
    // Group 1 is the word inside a QStringLiteral. Group 2 is an identifier that starts with k and
    // ends in Kind.
    const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\("(\w+)"\)|\b(k\w+Kind)\b)re"));
    QSet<QString> kinds;
    // Reads every .cpp file under the app folder next to the test sources, subfolders included.
    QDirIterator files(QStringLiteral(QUORVIX_TEST_SOURCE_DIR "/../app"), {QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // A file that cannot be opened is skipped, which only shrinks the set. The size check in
        // everyKindHasItsDialog_data catches a set that came out too small.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (const auto &match : call.globalMatch(text)) {
            // Only the first match is used, so the first literal or constant of the call counts as
            // its kind. Later QStringLiteral arguments, such as property names, are ignored.
            const QRegularExpressionMatch kind = literal.match(match.captured(1));
            if (!kind.hasMatch())
                continue;
            if (!kind.captured(1).isEmpty()) {
                kinds.insert(kind.captured(1));
                continue;
            }
            // A constant is looked up only in the same file. For a name like kFooKind the pattern
            // is kFooKind = QStringLiteral("..."). When no definition is found, the constant's own
            // name is inserted, which then fails the coverage check as a missing kind.
            const QRegularExpression constant(kind.captured(2) + QStringLiteral(R"re(\s*=\s*QStringLiteral\("(\w+)"\))re"));
            const QRegularExpressionMatch value = constant.match(text);
            kinds.insert(value.hasMatch() ? value.captured(1) : kind.captured(2));
        }
    }
    return kinds;
}

// Receives the addresses that the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL passed to open, in order; init clears the list.
    QList<QUrl> urls;
public Q_SLOTS:
    // Called by QDesktopServices for https URLs once initTestCase registers this object, so no
    // browser is started.
    void open(const QUrl &url) { urls.append(url); }
};

} // namespace

// The real dialogs in the dialog layer, over the real home state and dialog host, offscreen.
// QUORVIX_SCREENSHOT_DIR=<folder> also saves the dialogs worth a look there (run under Xvfb).
class DialogLayerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;
    // Created once in initTestCase and shared by all tests. Tests that switch its locale set it
    // back to en.
    std::unique_ptr<LocaleSettingsController> m_controller;
    std::unique_ptr<QuorvixApp> m_app;
    std::unique_ptr<QQmlEngine> m_engine;
    // The fixture, host, state and window are rebuilt in init for every test and torn down in
    // cleanup. The state is built from the fixture's services with m_host as its dialog host, so
    // it depends on both.
    std::unique_ptr<HomeFixture> m_fixture;
    std::unique_ptr<QmlDialogHost> m_host;
    std::unique_ptr<HomePageState> m_state;
    // Owns the root object created from DialogLayerWindow.qml. It is reset first in cleanup, so
    // the QML goes before the host and state it was given.
    std::unique_ptr<QQuickWindow> m_window;
    // Replaced by a fresh fake in init, so hold and events set by one test do not carry over to
    // the next.
    FakeAppleDriverSetup m_setup;
    // One transport for the whole run. init clears its recorded package calls and its force-stop
    // handler, and plugs it in as the fixture's ADB transport.
    RecordingAdbTransport m_adb;
    UrlRecorder m_urls;

    // Looks up a dialog anywhere under the window by objectName. Tests check for null to see that
    // a dialog has been destroyed.
    QObject *dialog(const char *name) const { return m_window->findChild<QObject *>(QLatin1String(name)); }
    // A named child item of a dialog. A null dialog gives null instead of being dereferenced.
    static QQuickItem *part(QObject *dialog, const char *name)
    {
        return dialog ? dialog->findChild<QQuickItem *>(QLatin1String(name)) : nullptr;
    }
    // Sends a left click to the item's centre, mapped into the window's scene coordinates.
    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    // The software renderer (the offscreen platform's) draws no elevated surfaces: dialog
    // backgrounds and filled buttons are missing from its pictures.
    bool drawnForReal() const
    {
        // Anything other than the software scene graph backend counts as drawn.
        return m_window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software;
    }
    // A click at (8, 8) in window coordinates, which the tests treat as a point beside the dialog.
    void clickOutside() { QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(8, 8)); }
    // Waits until the named dialog is shown and its opening transition is over.
    QObject *shown(const char *name)
    {
        QObject *found = nullptr;
        (void)QTest::qWaitFor([&] {
            found = dialog(name);
            return found && found->property("opened").toBool();
        }, 5000);
        return found && found->property("opened").toBool() ? found : nullptr;
    }
    void screenshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        // Waits 400 ms for transitions to settle before the grab. When the variable is unset,
        // nothing is waited for or saved.
        QTest::qWait(400);
        QDir().mkpath(folder);
        // Saved as name.png in the folder, which is created first if needed.
        QVERIFY(m_window->grabWindow().save(QDir(folder).filePath(name + QStringLiteral(".png"))));
    }

    // Opens the dialog named by `which` and puts its answer (invalid for none) in `out`.
    static QCoro::Task<> ask(HomePageState *state, QString which, std::shared_ptr<std::optional<QVariant>> out)
    {
        // Every branch overwrites this value before it is stored in out.
        QVariant value = QStringLiteral("<not run>");
        if (which == QLatin1String("overwrite")) {
            // The task is kept in a local and moved into co_await. An empty optional, meaning no
            // answer, becomes an invalid QVariant, the same in every branch.
            auto t = state->confirmOverwriteDialog(Mission{}, LocalMission{});
            const std::optional<bool> a = co_await std::move(t);
            value = a ? QVariant(*a) : QVariant();
        } else if (which == QLatin1String("delete")) {
            auto t = state->confirmDeleteLocalDialog(LocalMission{});
            const std::optional<bool> a = co_await std::move(t);
            value = a ? QVariant(*a) : QVariant();
        } else if (which == QLatin1String("existing")) {
            auto t = state->showExistingFileChoiceDialog(QStringLiteral("/x/a.kmz"));
            const auto a = co_await std::move(t);
            // The chosen action is stored as an int, which matches the QVariant(int(...)) values
            // in keyboard_data.
            value = a ? QVariant(int(*a)) : QVariant();
        } else if (which == QLatin1String("update")) {
            // A countdown of 0, so the proceed button is enabled from the start.
            auto t = state->showMandatoryUpdateTransferDialog(0, QStringLiteral("https://u.example/"));
            const std::optional<bool> a = co_await std::move(t);
            value = a ? QVariant(*a) : QVariant();
        } else if (which.startsWith(QLatin1String("author"))) {
            // "author 20": after 20 transfers, counting down
            auto t = state->showNonQuorvAuthorWarningDialog(which.section(QLatin1Char(' '), 1).toInt());
            const std::optional<bool> a = co_await std::move(t);
            value = a ? QVariant(*a) : QVariant();
        } else if (which == QLatin1String("usbHint")) {
            auto t = state->showMtpModeHintDialog();
            // These dialogs return no answer, so out gets an invalid QVariant once they close.
            co_await std::move(t);
            value = QVariant();
        } else if (which == QLatin1String("djiFly")) {
            auto t = state->showDjiFlyStateDialog();
            co_await std::move(t);
            value = QVariant();
        } else if (which == QLatin1String("apple")) {
            auto t = state->showIosDriverMissingDialog();
            co_await std::move(t);
            value = QVariant();
        } else {
            // Any other which, "about" included, opens the about dialog.
            auto t = state->showWindowsAboutDialog();
            co_await std::move(t);
            value = QVariant();
        }
        // Filling out is how callers see that the dialog has ended, by polling has_value.
        out->emplace(value);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The runtime folder is a temporary one and the tile server a local address, so the app
        // keeps its files and requests inside the test.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        qputenv("QUORVIX_TILE_SERVER", "http://127.0.0.1:9/");
        // The folder resolver returns no folder, only a reason string. The controller is kept so
        // tests can switch the locale later.
        m_controller = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("not needed")}; });
        // The app sees a fixed system language list of en-US.
        m_app = std::make_unique<QuorvixApp>(m_controller.get(), [] { return QStringList{QStringLiteral("en-US")}; });
        m_app->initState();
        m_engine = std::make_unique<QQmlEngine>();
        // Prepared once here; every test's window is created in this engine.
        prepareQmlEngine(m_engine.get());
        // https URLs opened through QDesktopServices go to m_urls.open instead of a browser.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
    }
    void cleanupTestCase()
    {
        // The handler is removed before the engine and the app are destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        m_engine.reset();
        m_app.reset();
    }

    void init()
    {
        // The dialogs settle without binding loops.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
        m_fixture = std::make_unique<HomeFixture>();
        // Device calls over ADB go to the recording transport, where package calls such as force
        // stops are counted.
        m_fixture->transports[ConnectionType::adb] = &m_adb;
        m_adb.packageCalls.clear();
        m_adb.forceStopHandler = {};
        m_host = std::make_unique<QmlDialogHost>();
        HomeServices services = m_fixture->services();
        // The state opens its dialogs through m_host, the same host the window's layer receives
        // below, so opens made by the state appear in this window.
        services.dialogs = m_host.get();
        services.appleDriverSetup = &m_setup;
        m_state = std::make_unique<HomePageState>(services);
        // A fixed version string, so the about dialog's label can be compared exactly.
        m_state->appVersion = QStringLiteral("1.7.1+260511");
        QQmlComponent component(m_engine.get(),
                                QUrl::fromLocalFile(QStringLiteral(QUORVIX_TEST_SOURCE_DIR "/ui/DialogLayerWindow.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        QObject *root = component.createWithInitialProperties(
            {{QStringLiteral("host"), QVariant::fromValue<QObject *>(m_host.get())},
             {QStringLiteral("homeState"), QVariant::fromValue<QObject *>(m_state.get())}});
        QVERIFY2(root, qPrintable(component.errorString()));
        // qobject_cast gives null for a root that is not a QQuickWindow, and the next check then
        // fails.
        m_window.reset(qobject_cast<QQuickWindow *>(root));
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // On the virtual display (ctest) the texts are measured as drawn; a renderer that
        // leaves out elevated surfaces there would let every contrast check pass unseen.
        if (qEnvironmentVariableIsSet("QUORVIX_DRAWN_WINDOWS"))
            QVERIFY2(drawnForReal(), "the window is drawn by the software renderer");
        // Cleared for each test, so URL checks only see this test's opens.
        m_urls.urls.clear();
        m_setup = FakeAppleDriverSetup();
    }
    void cleanup()
    {
        // shutdown ends any dialog still open with no answer, so detached tasks awaiting one
        // finish before the state goes.
        if (m_host)
            m_host->shutdown();
        // Gives the event loop 50 ms to run those tasks and the dialogs' closing.
        QTest::qWait(50);
        // Teardown runs in the reverse order of init: the window first, then the state, the host
        // and the fixture.
        m_window.reset();
        m_state.reset();
        m_host.reset();
        m_fixture.reset();
    }

    // A preview card shows its preview's picture, or the missing-image icon when there is none.
    void previewCardShowsItsPicture()
    {
        // A 120 x 90 PNG encoded in memory and handed to the dialog as ready preview bytes.
        QImage picture(120, 90, QImage::Format_RGB32);
        picture.fill(QColor("#3b6e8f"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "PNG"));
        // Runs twice: once with the picture and once with no bytes at all.
        for (const bool withPicture : {true, false}) {
            auto asking = m_state->confirmSinglePreviewDialog(
                PendingBytes::ready(withPicture ? std::optional<QByteArray>(png) : std::nullopt),
                QStringLiteral("confirmDeleteLocalMission"), QStringLiteral("local"),
                QStringLiteral("deleteLocalMissionTitle"));
            QObject *shownDialog = shown("singlePreviewDialog");
            QVERIFY(shownDialog);
            QQuickItem *image = part(shownDialog, "previewImage");
            QVERIFY(image);
            if (withPicture)
                QTRY_COMPARE(image->property("status").toInt(), 1); // Image.Ready
            QCOMPARE(image->isVisible(), withPicture);
            QCOMPARE(part(shownDialog, "previewMissingIcon")->isVisible(), !withPicture);
            // A click beside the dialog ends it with an empty optional. This also clears the stack
            // for the next round.
            clickOutside();
            QCOMPARE(await(std::move(asking)), std::optional<bool>());
        }
    }

    // A click beside a dialog closes it with no answer, except the two gates, which stay.
    void outsideClick_data()
    {
        // which selects the branch of ask, objectName names the dialog that must appear, and
        // closes says whether a click beside it ends it.
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<bool>("closes");
        QTest::newRow("overwrite") << "overwrite" << "confirmOverwriteDialog" << true;
        QTest::newRow("delete") << "delete" << "singlePreviewDialog" << true;
        QTest::newRow("existing file") << "existing" << "existingFileDialog" << true;
        // Both transfer gates share one dialog object and stay open after a click beside them.
        QTest::newRow("update gate") << "update" << "transferGateDialog" << false;
        QTest::newRow("author gate") << "author" << "transferGateDialog" << false;
        QTest::newRow("usb mode hint") << "usbHint" << "guidanceDialog" << true;
        QTest::newRow("apple driver") << "apple" << "appleDriverDialog" << true;
        QTest::newRow("about") << "about" << "aboutDialog" << true;
    }
    void outsideClick()
    {
        QFETCH(QString, which);
        QFETCH(QString, objectName);
        QFETCH(bool, closes);
        auto answered = std::make_shared<std::optional<QVariant>>();
        // Started detached so the test can keep driving the window while the dialog is awaited;
        // ask fills answered.
        startDetached(ask(m_state.get(), which, answered), QStringLiteral("dialog"));
        QVERIFY(shown(qPrintable(objectName)));
        clickOutside();
        if (closes) {
            QTRY_VERIFY(answered->has_value());
            QVERIFY(!answered->value().isValid());
            // After a dismissal, neither the hint dialog's nor the support dialog's open flag may
            // remain set on the state.
            QVERIFY(!m_state->mtpModeHintDialogOpen && !m_state->iosSupportDialogOpen);
        } else {
            // After a 300 ms wait, long enough for a closing transition, the answer must still be
            // missing.
            QTest::qWait(300);
            QVERIFY(!answered->has_value());
            QVERIFY(dialog(qPrintable(objectName))->property("visible").toBool());
            // The gate is then left through its proceed button. Its countdown is 0 in both rows
            // ("author" with no number, "update" with 0), so the button is enabled and answers
            // true.
            click(part(dialog(qPrintable(objectName)), "proceedButton"));
            QTRY_VERIFY(answered->has_value());
            QCOMPARE(answered->value(), QVariant(true));
        }
        // However it was closed, the host's stack must be empty before cleanup.
        QTRY_COMPARE(m_host->openCount(), 0);
    }

    // Every kind the application opens has its dialog in the layer: each opener shows a
    // dialog (never the "nothing" of an unknown kind, which is an error in the log), and a
    // kind that the sources open without a row here fails.
    void everyKindHasItsDialog_data()
    {
        // Rows are written by hand. The check at the end fails when the sources open a kind that
        // has no row here.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("filledButton"); // the text of its filled button, when it has one
        struct Row {
            const char *kind;
            const char *objectName;
            const char *filledButton;
        };
        // Several kinds share the guidance dialog. An empty filledButton skips the filled-button
        // check.
        const QList<Row> rows{
            {"settings", "settingsDialog", ""},
            {"smartModeInfo", "smartModeInfoDialog", ""},
            {"mandatoryUpdate", "mandatoryUpdateDialog", "OK"},
            {"updateDetails", "updateDetailsDialog", "Open site"},
            {"confirmOverwrite", "confirmOverwriteDialog", "Yes"},
            {"confirmSinglePreview", "singlePreviewDialog", "Yes"},
            {"existingFile", "existingFileDialog", "Overwrite"},
            {"transferGate", "transferGateDialog", "Proceed with mission transfer"},
            {"usbModeHint", "guidanceDialog", ""},
            {"mtpUnreadableHint", "guidanceDialog", ""},
            {"djiRcUnsupported", "guidanceDialog", ""},
            {"iosToolsMissing", "guidanceDialog", "Close"},
            {"iosDriverSetupResult", "guidanceDialog", "OK"},
            {"appleDriverMissing", "appleDriverDialog", "Install"},
            {"djiFlyState", "djiFlyDialog", "Close DJI Fly"},
            {"connectionHelp", "connectionHelpDialog", ""},
            {"about", "aboutDialog", ""},
            {"changeLog", "changeLogDialog", ""},
            {"missionDetails", "missionDetailsDialog", ""},
            {"contextMenu", "missionContextMenu", ""},
            {"message", "guidanceDialog", ""},
            {"folderPicker", "folderPickerDialog", ""},
        };
        QSet<QString> covered;
        for (const Row &row : rows) {
            QTest::newRow(row.kind) << QString::fromLatin1(row.kind) << QString::fromLatin1(row.objectName)
                                    << QString::fromLatin1(row.filledButton);
            covered.insert(QString::fromLatin1(row.kind));
        }
        const QSet<QString> opened = kindsOpenedInSources();
        // At most one listed kind may be missing from the sources (rows.size() - 1). With 22 rows,
        // fewer than 21 kinds found means the sources were not found or not matched.
        QVERIFY2(opened.size() >= rows.size() - 1, "the sources were not read");
        // The set difference holds the kinds opened in the sources that have no row. Their names
        // become the failure message.
        const QSet<QString> missing = opened - covered;
        QVERIFY2(missing.isEmpty(), qPrintable(QStringList(missing.values()).join(QLatin1Char(' '))));
    }
    void everyKindHasItsDialog()
    {
        QFETCH(QString, kind);
        QFETCH(QString, objectName);
        QStringList warnings;
        // The list is reached through a global because a message handler is a plain function. The
        // guard restores the previous handler and detaches the list even when a check returns
        // early.
        g_warnings = &warnings;
        g_previousHandler = qInstallMessageHandler(collectWarnings);
        const auto restore = qScopeGuard([] {
            qInstallMessageHandler(g_previousHandler);
            g_warnings = nullptr;
        });
        // Every kind asked of the host, in order; the first must be the row's own kind.
        QStringList requested;
        connect(m_host.get(), &QmlDialogHost::openRequested, this,
                [&](int, const QString &opened, const QVariantMap &) { requested.append(opened); });
        QTemporaryDir folder;
        const QString missionPath = folder.filePath(QStringLiteral("Survey.kmz"));
        // A real mission file with three waypoints, so dialogs built from the mission get actual
        // content.
        writeTestFile(missionPath, missionfx::kmzWithWaypoints(3));
        const LocalMission mission{QStringLiteral("Survey.kmz"), missionPath, QDateTime::currentDateTime(),
                                   std::nullopt, std::nullopt};
        // A folder picker that opens its dialog through the same host.
        DialogFolderPicker picker(*m_host);
        // The selected device's id matches the ADB serial set two lines below.
        m_state->selectedDevice = Device{QStringLiteral("s1"), QStringLiteral("Pixel"), ConnectionType::adb};
        m_state->djiFlyState = DjiFlyCheckState::open;
        m_state->djiFlyAdbSerial = QStringLiteral("s1"); // "Close DJI Fly" enabled, so it is measured

        // Takes its inputs by value or pointer instead of capturing them, because the task runs
        // detached. The message kind has no opener of its own: six refreshes in a row make the
        // state show its warning through the host.
        auto run = [](HomePageState *state, DialogFolderPicker *picker, QString kind, LocalMission mission,
                      QString folder) -> QCoro::Task<> {
            // An available update with a version and a download address, for the two update
            // dialogs.
            UpdateInfo update;
            update.updateAvailable = true;
            update.latestVersion = QStringLiteral("2.0");
            update.downloadUrl = QStringLiteral("https://u.example/");
            if (kind == QLatin1String("settings"))
                co_await state->showSettingsDialog();
            else if (kind == QLatin1String("smartModeInfo"))
                state->openSmartModeInfoDialog();
            else if (kind == QLatin1String("mandatoryUpdate"))
                co_await state->showMandatoryUpdateDialog(update);
            else if (kind == QLatin1String("updateDetails"))
                co_await state->showUpdateDetails(update);
            else if (kind == QLatin1String("confirmOverwrite"))
                co_await state->confirmOverwriteDialog(Mission{}, mission);
            else if (kind == QLatin1String("confirmSinglePreview"))
                co_await state->confirmDeleteLocalDialog(mission);
            else if (kind == QLatin1String("existingFile"))
                co_await state->showExistingFileChoiceDialog(mission.path);
            else if (kind == QLatin1String("transferGate"))
                co_await state->showNonQuorvAuthorWarningDialog(0);
            else if (kind == QLatin1String("usbModeHint"))
                co_await state->showMtpModeHintDialog();
            else if (kind == QLatin1String("mtpUnreadableHint"))
                co_await state->showMtpUnreadableHintDialog();
            else if (kind == QLatin1String("djiRcUnsupported"))
                co_await state->showDjiRcMtpUnsupportedDialog();
            else if (kind == QLatin1String("iosToolsMissing"))
                co_await state->showIosToolsMissingDialog();
            else if (kind == QLatin1String("iosDriverSetupResult"))
                co_await state->showIosDriverSetupResultDialog(AppleSupportSetupResult{});
            else if (kind == QLatin1String("appleDriverMissing"))
                co_await state->showIosDriverMissingDialog();
            else if (kind == QLatin1String("djiFlyState"))
                co_await state->showDjiFlyStateDialog();
            else if (kind == QLatin1String("connectionHelp"))
                co_await state->showConnectionHelpDialog();
            else if (kind == QLatin1String("about"))
                co_await state->showWindowsAboutDialog();
            else if (kind == QLatin1String("changeLog"))
                co_await state->showChangeLogDialog();
            else if (kind == QLatin1String("missionDetails"))
                co_await state->showLocalMissionDetails(mission);
            else if (kind == QLatin1String("contextMenu"))
                co_await state->showLocalMissionContextMenu(mission, QPointF(100, 100));
            else if (kind == QLatin1String("message"))
                for (int press = 0; press < 6; ++press)
                    state->trackRapidRefreshesAndWarnIfNeeded();
            else if (kind == QLatin1String("folderPicker"))
                co_await picker->pickFolder(folder, QStringLiteral("Use this folder"));
        };
        // Detached: the opener awaits its dialog while the test inspects it and closes it.
        startDetached(run(m_state.get(), &picker, kind, mission, folder.path()), QStringLiteral("dialog"));
        QObject *opened = shown(qPrintable(objectName));
        QVERIFY2(opened, qPrintable(QStringLiteral("no %1 shown; kinds asked: %2").arg(objectName, requested.join(' '))));
        // The first kind asked must be the row's own kind, not another dialog opened on the way.
        QCOMPARE(requested.value(0), kind);
        // Exactly one dialog is on the stack, so the measured dialog is alone.
        QCOMPARE(m_host->openCount(), 1);
        screenshot(QStringLiteral("dialog_") + kind);
        // Texts are measured where the window is really drawn (the virtual display).
        if (drawnForReal()) {
            // Every text of our dialogs (filled buttons included) as drawn: at least 4.5:1.
            QQuickItem *content = opened->property("contentItem").value<QQuickItem *>();
            QVERIFY(content && content->parentItem());
            // Waits 100 ms for layout and colours to settle before the window is grabbed.
            QTest::qWait(100);
            const QStringList unreadable = unreadableTexts(m_window.get(), content->parentItem());
            QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1Char('\n'))));
            // The dialog's filled button, enabled, was among them (and on its fill).
            QFETCH(QString, filledButton);
            if (!filledButton.isEmpty()) {
                // Grabs the window once and finds each drawn text together with the colour under
                // it.
                const QList<DrawnText> drawn = measureDrawnTexts(content->parentItem(), m_window->grabWindow());
                const auto button = std::find_if(drawn.cbegin(), drawn.cend(), [&](const DrawnText &text) {
                    return text.text == filledButton;
                });
                QVERIFY2(button != drawn.cend(), qPrintable(filledButton + QStringLiteral(" not drawn enabled")));
                // The ground under the button's text must be within 1.1:1 of the fill colour
                // compared here. That shows it was drawn on the button's fill and not on the
                // dialog's background.
                QVERIFY2(contrastRatio(button->ground, QColor(QStringLiteral("#8bd0ef"))) < 1.1,
                         qPrintable(filledButton + QStringLiteral(" drawn on ") + button->ground.name()));
            }
        }
        if (kind == QLatin1String("message")) {
            // "Device not found?": its text 520 wide, one Close button, closed by a click beside it.
            QCOMPARE(opened->property("title").toString(), QStringLiteral("Device not found?"));
            QQuickItem *body = part(opened, "body");
            QVERIFY(body->property("text").toString().startsWith(
                "If the device does not appear, close apps that may use USB resources and try Refresh again.\n\n"));
            QVERIFY(body->property("text").toString().endsWith(QStringLiteral("• Litchi Hub Bridge")));
            // availableWidth is the popup's width inside its padding.
            QCOMPARE(opened->property("availableWidth").toReal(), 520.0);
            QCOMPARE(part(opened, "closeButton")->property("text").toString(), QStringLiteral("Close"));
            // The state keeps its own open flag for this warning, which must clear once the dialog
            // closes after the click beside it.
            QVERIFY(m_state->rapidRefreshDialogOpen);
            clickOutside();
            QTRY_VERIFY(!m_state->rapidRefreshDialogOpen);
        } else {
            // Every other kind is closed from the host side.
            m_host->closeTop();
        }
        QTRY_COMPARE(m_host->openCount(), 0);
        // The dialog object must be destroyed, not just hidden.
        QTRY_VERIFY(!dialog(qPrintable(objectName)));
        // Any collected message containing "Dialog layer" fails the row, and all collected
        // messages are printed.
        QVERIFY2(!warnings.join('\n').contains(QLatin1String("Dialog layer")), qPrintable(warnings.join('\n')));
    }

    // The picker answers the folder on screen unless a sub-folder is selected: a folder
    // without sub-folders can be chosen, and a highlighted entry is never taken for a choice.
    // Its texts are readable as drawn, its dates in the chosen language.
    void folderPickerAnswersTheFolderOnScreen_data()
    {
        QTest::addColumn<QString>("start"); // below the test folder; "-" for none
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("answer"); // below the test folder; "-" for no answer
        QTest::addColumn<QString>("language");
        // start, steps and answer are relative to root; an empty string means root itself.
        QTest::newRow("folder shown, its only child not chosen") << "2024" << QStringList{} << "2024" << "en";
        QTest::newRow("folder without sub-folders") << "2024/fields" << QStringList{} << "2024/fields" << "en";
        QTest::newRow("selected sub-folder") << "" << QStringList{"select:2024"} << "2024" << "de";
        QTest::newRow("selection undone") << "" << QStringList{"select:2024", "select:2024"} << "" << "en";
        QTest::newRow("opened sub-folder") << "" << QStringList{"open:2024"} << "2024" << "en";
        QTest::newRow("name to escape") << "" << QStringList{"open:a #b%"} << "a #b%" << "en";
        QTest::newRow("up") << "2024/fields" << QStringList{"up"} << "2024" << "en";
        // A start below a folder that does not exist opens at its deepest existing ancestor, which
        // is 2024 here.
        QTest::newRow("gone folder opens at what is left") << "2024/gone/deeper" << QStringList{} << "2024" << "en";
        // A sub-folder is selected, then Cancel is pressed, so there is no answer at all.
        QTest::newRow("cancelled") << "2024" << QStringList{"select:fields", "cancel"} << "-" << "en";
    }
    void folderPickerAnswersTheFolderOnScreen()
    {
        QFETCH(QString, start);
        QFETCH(QStringList, steps);
        QFETCH(QString, answer);
        QFETCH(QString, language);
        // The locale is switched before the picker opens, so its dates use that language. The
        // guard restores English.
        await(m_controller->setLocaleCode(language));
        const auto english = qScopeGuard([this] { await(m_controller->setLocaleCode(QStringLiteral("en"))); });
        QTemporaryDir root;
        // The tree holds 2024 with fields inside it, a name that needs URL escaping, and Zeta.
        for (const char *folder : {"2024/fields", "a #b%", "Zeta"})
            QVERIFY(QDir(root.path()).mkpath(QLatin1String(folder)));
        // Turns a relative name into an absolute path under root; an empty name gives root.
        const auto below = [&](const QString &path) { return path.isEmpty() ? root.path() : root.filePath(path); };
        DialogFolderPicker picker(*m_host);
        auto picking = picker.pickFolder(below(start), QStringLiteral("Use this folder"));
        QObject *box = shown("folderPickerDialog");
        QVERIFY(box);
        QQuickItem *list = part(box, "folderList");
        QVERIFY(list);
        // Searches the list's content children for the item named folder_ plus the name, polling
        // for up to 5 seconds. A name that never shows up gives null.
        const auto entry = [&](const QString &name) -> QQuickItem * {
            QQuickItem *found = nullptr;
            (void)QTest::qWaitFor([&] {
                const auto items = list->property("contentItem").value<QQuickItem *>()->childItems();
                for (QQuickItem *item : items)
                    if (item->objectName() == QStringLiteral("folder_") + name)
                        found = item;
                return found != nullptr;
            }, 5000);
            return found;
        };
        QQuickItem *accept = part(box, "acceptButton");
        QCOMPARE(accept->property("text").toString(), QStringLiteral("Use this folder"));
        // MixedCase means the label is drawn as written, not in capitals.
        QCOMPARE(accept->property("font").value<QFont>().capitalization(), QFont::MixedCase);
        if (start.isEmpty()) {
            QQuickItem *year = entry(QStringLiteral("2024"));
            QVERIFY(year);
            // The modification date must match QLocale's short format for the row's language.
            QQuickItem *date = year->findChild<QQuickItem *>(QStringLiteral("modified"));
            QCOMPARE(date->property("text").toString(),
                     QLocale(language).toString(QFileInfo(root.filePath(QStringLiteral("2024"))).lastModified(),
                                                QLocale::ShortFormat));
            if (drawnForReal()) {
                QTest::qWait(100);
                const QStringList unreadable = unreadableTexts(m_window.get(), box->property("contentItem")
                                                                                   .value<QQuickItem *>()->parentItem());
                QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1Char('\n'))));
            }
        }
        // Steps: select:name clicks an entry, open:name double-clicks it and waits until the shown
        // folder follows, and up and cancel press those buttons.
        for (const QString &step : std::as_const(steps)) {
            const QString name = step.section(QLatin1Char(':'), 1);
            if (step.startsWith(QLatin1String("select:"))) {
                click(entry(name));
            } else if (step.startsWith(QLatin1String("open:"))) {
                QQuickItem *item = entry(name);
                QVERIFY(item);
                QTest::mouseDClick(m_window.get(), Qt::LeftButton, {},
                                   item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
                // QUrl::fromLocalFile escapes the name, which the a #b% row needs.
                QTRY_COMPARE(box->property("shownFolder").toUrl(), QUrl::fromLocalFile(below(name)));
            } else if (step == QLatin1String("up")) {
                click(part(box, "upButton"));
            } else if (step == QLatin1String("cancel")) {
                click(part(box, "cancelButton"));
            }
        }
        if (language == QLatin1String("de"))
            screenshot(QStringLiteral("folder_picker_de"));
        // Unless the row cancelled, accept is pressed, and the answer is whatever the picker
        // reports for the folder on screen and the selection.
        if (!steps.contains(QStringLiteral("cancel")))
            click(accept);
        const std::optional<QString> picked = await(std::move(picking));
        // "-" in the answer column means the task must end with an empty optional.
        if (answer == QLatin1String("-"))
            QCOMPARE(picked, std::optional<QString>());
        else
            QCOMPARE(picked, std::optional<QString>(below(answer)));
        QTRY_COMPARE(m_host->openCount(), 0);
    }

    // The settings' drop-downs, opened on their current entry: every entry readable as drawn.
    void settingsDropDownsReadable_data()
    {
        QTest::addColumn<QString>("combo");
        QTest::newRow("mode") << "modeCombo";
        QTest::newRow("language") << "languageCombo";
    }
    void settingsDropDownsReadable()
    {
        // The software renderer draws no drop-down backgrounds, so contrast cannot be measured
        // there and the test is skipped.
        if (!drawnForReal())
            QSKIP("the software renderer draws no drop-down backgrounds");
        QFETCH(QString, combo);
        startDetached(m_state->showSettingsDialog(), QStringLiteral("settings"));
        QObject *settings = shown("settingsDialog");
        QVERIFY(settings);
        QQuickItem *box = part(settings, qPrintable(combo));
        QVERIFY(box);
        const QStringList unreadable = unreadableDropDownEntries(m_window.get(), box);
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1Char('\n'))));
        m_host->closeTop();
        QTRY_COMPARE(m_host->openCount(), 0);
    }

    // A kind the layer does not know answers nothing at once and is an error in the log.
    void unknownKindIsAnError()
    {
        // The expected critical message must appear. Being expected, it is not reported as
        // unexpected output.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("no dialog of kind \"noSuchKind\"")));
        // The task ends at once with an invalid value, and nothing stays on the stack.
        QCOMPARE(await(m_host->open(QStringLiteral("noSuchKind"), {})), QVariant());
        QCOMPARE(m_host->openCount(), 0);
    }

    // The countdown enables only the proceed button; Cancel is always enabled and answers
    // false. The link opens in the browser, stays literal and leaves the dialog open.
    void gateCountdownAndLink()
    {
        // The countdown runs on the fake clock, so each one-second advance moves it exactly one
        // step.
        FakeClock clock;
        ScopedClock scoped(&clock);
        // The address contains markup and an image tag; the label must show it exactly as typed.
        const QString link = QStringLiteral("https://u.example/<b>x</b><img src=file:///etc/passwd>");
        auto asking = m_state->showMandatoryUpdateTransferDialog(3, link);
        QObject *gate = shown("transferGateDialog");
        QVERIFY(gate);
        QQuickItem *proceed = part(gate, "proceedButton");
        QQuickItem *cancel = part(gate, "cancelButton");
        QVERIFY(proceed && cancel);
        QStringList texts;
        QList<bool> enabled;
        // Reads the button with 3, 2, 1 and 0 seconds left: four readings, the last one after
        // three advances.
        for (int tick = 0; tick <= 3; ++tick) {
            texts.append(proceed->property("text").toString());
            enabled.append(proceed->isEnabled());
            QVERIFY(cancel->isEnabled());
            clock.advance(std::chrono::seconds(1));
        }
        QCOMPARE(texts, (QStringList{"Proceed with mission transfer (3s)", "Proceed with mission transfer (2s)",
                                     "Proceed with mission transfer (1s)", "Proceed with mission transfer"}));
        QCOMPARE(enabled, (QList<bool>{false, false, false, true}));

        QQuickItem *linkButton = part(gate, "linkButton");
        QVERIFY(linkButton);
        auto *label = qobject_cast<QQuickItem *>(linkButton->property("contentItem").value<QObject *>());
        QVERIFY(label);
        QCOMPARE(label->property("text").toString(), link);
        // PlainText, so the markup is shown and not rendered.
        QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        // Cancel answers false even while the countdown is still running.
        click(cancel);
        QCOMPARE(await(std::move(asking)), std::optional<bool>(false));

        // The author gate after 20 transfers counts 3 seconds; Cancel stops it at once.
        auto author = m_state->showNonQuorvAuthorWarningDialog(20);
        gate = shown("transferGateDialog");
        QVERIFY(gate);
        QVERIFY(!part(gate, "proceedButton")->isEnabled());
        // The link button shows the address without its scheme; clicking it opens the https form.
        QCOMPARE(part(gate, "linkButton")->property("text").toString(), QStringLiteral("tellomar.example/planner"));
        screenshot(QStringLiteral("author_gate"));
        click(part(gate, "linkButton"));
        // The URL reaches m_urls instead of a browser, and the gate stays open.
        QTRY_COMPARE(m_urls.urls, QList<QUrl>{QUrl(QStringLiteral("https://tellomar.example/planner"))});
        QVERIFY(gate->property("visible").toBool());
        clock.advance(std::chrono::seconds(1));
        click(part(gate, "cancelButton"));
        QCOMPARE(await(std::move(author)), std::optional<bool>(false));
        // No timers remain on the fake clock: Cancel stopped the countdown after one of its three
        // seconds.
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // The keyboard: Tab brings a button the focus and a ring; Enter presses the focused
    // button; Escape is the dialog's cancel, the gate's included, whose countdown it stops
    // while Enter cannot pass it.
    void keyboard_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QVariant>("answer");
        // answer is the QVariant that ask stores: a bool, or the action enum as an int.
        QTest::newRow("overwrite: Tab, Tab to Yes, Enter") << "overwrite" << QStringList{"tab", "tab", "enter"} << QVariant(true);
        QTest::newRow("overwrite: Tab to No, Return") << "overwrite" << QStringList{"tab", "return"} << QVariant(false);
        QTest::newRow("overwrite: Escape") << "overwrite" << QStringList{"escape"} << QVariant(false);
        QTest::newRow("existing file: Escape") << "existing" << QStringList{"escape"} << QVariant(int(ExistingFileAction::cancel));
        QTest::newRow("existing file: Tab, Tab to Add, Enter") << "existing" << QStringList{"tab", "tab", "enter"}
                                                               << QVariant(int(ExistingFileAction::add));
        // Enter during the countdown must not answer; Escape then cancels with false.
        QTest::newRow("gate counting: Enter waits, Escape cancels") << "gate" << QStringList{"enter", "escape"} << QVariant(false);
        // wait advances the fake clock three seconds, which ends the author gate's countdown.
        QTest::newRow("gate counted down: Tab, Tab, Enter") << "gate" << QStringList{"wait", "tab", "tab", "enter"} << QVariant(true);
    }
    void keyboard()
    {
        QFETCH(QString, which);
        QFETCH(QStringList, keys);
        QFETCH(QVariant, answer);
        // Keys go to the focus window.
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        FakeClock clock;
        ScopedClock scoped(&clock);
        auto answered = std::make_shared<std::optional<QVariant>>();
        // gate rows open the author gate after 20 transfers, which counts 3 seconds.
        startDetached(ask(m_state.get(), which == QLatin1String("gate") ? QStringLiteral("author 20") : which, answered),
                      QStringLiteral("dialog"));
        const char *name = which == QLatin1String("overwrite") ? "confirmOverwriteDialog"
                           : which == QLatin1String("existing") ? "existingFileDialog"
                                                                : "transferGateDialog";
        QObject *box = shown(name);
        QVERIFY(box);
        QQuickItem *ring = part(box, "focusRing");
        QVERIFY(ring);
        // The ring is hidden until the keyboard is used.
        QVERIFY(!ring->isVisible());
        for (const QString &key : std::as_const(keys)) {
            if (key == QLatin1String("wait")) {
                clock.advance(std::chrono::seconds(3));
                continue;
            }
            // Any key word other than tab, return or enter sends Escape.
            const Qt::Key code = key == QLatin1String("tab")      ? Qt::Key_Tab
                                 : key == QLatin1String("return") ? Qt::Key_Return
                                 : key == QLatin1String("enter")  ? Qt::Key_Enter
                                                                  : Qt::Key_Escape;
            QTest::keyClick(m_window.get(), code);
            if (code == Qt::Key_Tab) {
                // The ring sits on the focused button.
                auto *focused = m_window->activeFocusItem();
                // Tab must give the focus to a button, and the ring must overlap it with its
                // centre within 2 px of the button's horizontally.
                QVERIFY(focused && focused->inherits("QQuickAbstractButton"));
                QTRY_VERIFY(ring->isVisible());
                const QRectF around = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
                const QRectF button = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
                QVERIFY2(around.intersects(button) && qAbs(around.center().x() - button.center().x()) < 2,
                         qPrintable(focused->objectName()));
                screenshot(QStringLiteral("keyboard_focus_") + focused->objectName());
            }
            // While the gate is counting, Enter must leave the answer unset.
            if (which == QLatin1String("gate") && key == QLatin1String("enter") && !keys.contains(QStringLiteral("wait"))) {
                QTest::qWait(100);
                QVERIFY(!answered->has_value());
            }
        }
        QTRY_VERIFY(answered->has_value());
        QCOMPARE(answered->value(), answer);
        QTRY_COMPARE(m_host->openCount(), 0);
        // No countdown timer may remain once the dialog has closed.
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // Enter where no button has the focus: in a dialog whose main action cannot be taken
    // back it presses nothing, in the others the filled default. On a focused button Enter
    // presses it; the repeats of a held Enter or Space press nothing (they would land on the
    // next dialog).
    void enterAndHeldKeys_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("dialogName");
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<bool>("needsFocus");
        // needsFocus true: Enter with no button focused presses nothing. For the hint dialog it
        // presses the close button.
        QTest::newRow("overwrite") << "overwrite" << "confirmOverwriteDialog" << "yesButton" << true;
        QTest::newRow("delete") << "delete" << "singlePreviewDialog" << "yesButton" << true;
        QTest::newRow("existing file") << "existing" << "existingFileDialog" << "overwriteButton" << true;
        QTest::newRow("update gate at 0") << "update" << "transferGateDialog" << "proceedButton" << true;
        // "author 0" opens the author gate with a countdown of 0, so its proceed button is enabled
        // at once.
        QTest::newRow("author gate at 0") << "author 0" << "transferGateDialog" << "proceedButton" << true;
        QTest::newRow("close DJI Fly") << "djiFly" << "djiFlyDialog" << "closeDjiFlyButton" << true;
        QTest::newRow("Apple driver") << "apple" << "appleDriverDialog" << "installButton" << true;
        QTest::newRow("USB mode hint") << "usbHint" << "guidanceDialog" << "closeButton" << false;
    }
    void enterAndHeldKeys()
    {
        QFETCH(QString, which);
        QFETCH(QString, dialogName);
        QFETCH(QString, buttonName);
        QFETCH(bool, needsFocus);
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        // The same device and serial as in everyKindHasItsDialog, which enables closeDjiFlyButton.
        m_state->selectedDevice = Device{QStringLiteral("s1"), QStringLiteral("Pixel"), ConnectionType::adb};
        m_state->djiFlyState = DjiFlyCheckState::open;
        m_state->djiFlyAdbSerial = QStringLiteral("s1");
        auto answered = std::make_shared<std::optional<QVariant>>();
        startDetached(ask(m_state.get(), which, answered), QStringLiteral("dialog"));
        QObject *box = shown(dialogName.toLatin1().constData());
        QVERIFY(box);
        QQuickItem *button = part(box, buttonName.toLatin1().constData());
        QVERIFY(button && button->isEnabled());
        // Counts clicked signals of the one button under test.
        QSignalSpy pressed(button, SIGNAL(clicked()));
        // Simulates repeats of a held key: a release and a press, both flagged as auto-repeat,
        // three times, sent straight to the window.
        const auto held = [this](Qt::Key key, const QString &text) {
            for (int i = 0; i < 3; ++i) {
                QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text, true);
                QCoreApplication::sendEvent(m_window.get(), &release);
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, true);
                QCoreApplication::sendEvent(m_window.get(), &press);
            }
        };

        // Held Return with nothing focused: the repeats press nothing.
        held(Qt::Key_Return, QStringLiteral("\r"));
        QTest::qWait(50);
        QCOMPARE(pressed.count(), 0);
        // The hint dialog: one unfocused Enter presses its close button once, and the row ends
        // there.
        if (!needsFocus) {
            QTest::keyClick(m_window.get(), Qt::Key_Enter);
            QCOMPARE(pressed.count(), 1);
            return;
        }
        // For the other dialogs, unfocused Enter and Return press nothing and the dialog stays
        // open.
        QTest::keyClick(m_window.get(), Qt::Key_Enter);
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QTest::qWait(100);
        QCOMPARE(pressed.count(), 0);
        QVERIFY(box->property("visible").toBool());
        // A press on the button dragged off it is no click, and leaves no hidden focus there
        // for a later Enter or Space.
        const QPoint on = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        // One button height above the centre, which is off the button.
        const QPoint off = on - QPoint(0, int(button->height()));
        QTest::mousePress(m_window.get(), Qt::LeftButton, {}, on);
        QTest::mouseMove(m_window.get(), off);
        QTest::mouseRelease(m_window.get(), Qt::LeftButton, {}, off);
        QTest::keyClick(m_window.get(), Qt::Key_Enter);
        QTest::keyClick(m_window.get(), Qt::Key_Space);
        QTest::qWait(100);
        QCOMPARE(pressed.count(), 0);
        QVERIFY(box->property("visible").toBool());
        // Presses Tab up to four times, stopping once the button has the focus.
        for (int tabs = 0; tabs < 4 && m_window->activeFocusItem() != button; ++tabs)
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QCOMPARE(m_window->activeFocusItem(), button);
        // The button is focused now, but repeats alone still press nothing.
        held(Qt::Key_Return, QStringLiteral("\r"));
        held(Qt::Key_Enter, QStringLiteral("\r"));
        QTest::qWait(50);
        QCOMPARE(pressed.count(), 0);
        // A held Space: its press, the repeats, its release: one press of the button.
        QTest::keyPress(m_window.get(), Qt::Key_Space);
        held(Qt::Key_Space, QStringLiteral(" "));
        QCOMPARE(pressed.count(), 0);
        QTest::keyRelease(m_window.get(), Qt::Key_Space);
        QCOMPARE(pressed.count(), 1);
    }

    // The wheel scrolls the language drop-down's list in the settings, at 800 x 600, where
    // its first entries lie above the window's edge.
    void wheelScrollsTheLanguageList()
    {
        // At 800 x 600 the language list is taller than the space it is shown in.
        m_window->resize(800, 600);
        startDetached(m_state->showSettingsDialog(), QStringLiteral("settings"));
        QObject *settings = shown("settingsDialog");
        QVERIFY(settings);
        QQuickItem *combo = part(settings, "languageCombo");
        QVERIFY(combo);
        QObject *popup = combo->property("popup").value<QObject *>();
        // Opens the combo's popup directly instead of by a click.
        QMetaObject::invokeMethod(popup, "open");
        QTRY_VERIFY(popup->property("opened").toBool());
        auto *list = popup->property("contentItem").value<QQuickItem *>();
        QVERIFY(list);
        QVERIFY2(list->property("contentHeight").toReal() > list->height(), "the list fits: nothing to scroll");
        // Scrolled to the end first, so that turning the wheel upward has room to move the list.
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        QTRY_VERIFY(list->property("atYEnd").toBool());
        screenshot(QStringLiteral("language_list_800x600_end"));
        const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        const qreal before = list->property("contentY").toReal();
        for (int turn = 0; turn < 10; ++turn) {
            // An angle delta of 120 upward for each of the ten turns, with timestamps 50 ms apart.
            QWheelEvent wheel(at, m_window->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            wheel.setTimestamp(1000 + 50 * turn);
            QCoreApplication::sendEvent(m_window.get(), &wheel);
        }
        // Moving more than 50 px up counts as scrolling.
        QTRY_VERIFY2(list->property("contentY").toReal() < before - 50, "the wheel did not scroll the list");
        screenshot(QStringLiteral("language_list_800x600_wheeled"));
        QMetaObject::invokeMethod(popup, "close");
        QTRY_VERIFY(!popup->property("visible").toBool());
        m_host->closeTop();
        QTRY_COMPARE(m_host->openCount(), 0);
        // Back to 1280 x 800, the size set again after the other resizes in this file.
        m_window->resize(1280, 800);
    }

    // The existing file's name is literal text in the body.
    void existingFileIsLiteral()
    {
        // A file name containing markup. It must appear quoted and shown as plain text.
        const QString name = QStringLiteral("<i>x<img src=a.png>.kmz");
        auto asking = m_state->showExistingFileChoiceDialog(QStringLiteral("C:\\missions\\") + name);
        QObject *box = shown("existingFileDialog");
        QVERIFY(box);
        QQuickItem *body = part(box, "body");
        QCOMPARE(body->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(body->property("text").toString().contains(QLatin1Char('"') + name + QLatin1Char('"')));
        QList<qreal> xs;
        // The buttons must run left to right: Cancel, Add, Overwrite.
        for (const char *button : {"cancelButton", "addButton", "overwriteButton"})
            xs.append(part(box, button)->mapToScene(QPointF()).x());
        QVERIFY(xs[0] < xs[1] && xs[1] < xs[2]);
        click(part(box, "addButton"));
        QCOMPARE(await(std::move(asking)), std::optional<ExistingFileAction>(ExistingFileAction::add));
    }

    // "Close DJI Fly" is disabled without an ADB serial; with one it closes the dialog.
    void closeDjiFly()
    {
        m_state->selectedDevice = Device{QStringLiteral("s1"), QStringLiteral("Pixel"), ConnectionType::adb};
        m_state->djiFlyState = DjiFlyCheckState::open;
        // No ADB serial has been set yet, so closeDjiFlyButton is disabled while Close works.
        auto first = m_state->showDjiFlyStateDialog();
        QObject *box = shown("djiFlyDialog");
        QVERIFY(box);
        QVERIFY(!part(box, "closeDjiFlyButton")->isEnabled());
        QVERIFY(part(box, "closeButton")->isEnabled());
        click(part(box, "closeButton"));
        await(std::move(first));

        m_state->djiFlyAdbSerial = QStringLiteral("s1");
        auto second = m_state->showDjiFlyStateDialog();
        box = shown("djiFlyDialog");
        QVERIFY(part(box, "closeDjiFlyButton")->isEnabled());
        bool visibleAtStop = true;
        // Records at the force stop whether the dialog is still visible. It must already be closed
        // by then.
        m_adb.forceStopHandler = [&](QString) -> QCoro::Task<> {
            visibleAtStop = dialog("djiFlyDialog") && dialog("djiFlyDialog")->property("visible").toBool();
            co_return;
        };
        click(part(box, "closeDjiFlyButton"));
        await(std::move(second));
        // Exactly one force stop, for serial s1.
        QCOMPARE(m_adb.packageCalls.count(QStringLiteral("forceStopPackage s1")), 1);
        QVERIFY(!visibleAtStop);
    }

    // Settings closes About first; closing the settings does not bring it back.
    void aboutToSettings()
    {
        // Detached, because the about dialog is ended by the clicks and closes below.
        startDetached(m_state->showWindowsAboutDialog(), QStringLiteral("about"));
        QObject *about = shown("aboutDialog");
        QVERIFY(about);
        QCOMPARE(about->property("title").toString(), QStringLiteral("Quorvix"));
        QCOMPARE(part(about, "versionLabel")->property("text").toString(), QStringLiteral("Version 1.7.1+260511"));
        QList<qreal> xs;
        // The buttons must run left to right: change log, settings, close.
        for (const char *button : {"changeLogButton", "settingsButton", "closeButton"})
            xs.append(part(about, button)->mapToScene(QPointF()).x());
        QVERIFY(xs[0] < xs[1] && xs[1] < xs[2]);
        screenshot(QStringLiteral("about"));
        click(part(about, "settingsButton"));
        QObject *settings = shown("settingsDialog");
        QVERIFY(settings);
        // Once settings opens, about is gone or at least hidden.
        QVERIFY(!dialog("aboutDialog") || !dialog("aboutDialog")->property("visible").toBool());
        click(part(settings, "closeButton"));
        QTRY_COMPARE(m_host->openCount(), 0);
        QTest::qWait(100);
        // After settings closes, about must not be opened again: its object no longer exists.
        QVERIFY(!dialog("aboutDialog"));
    }

    // The info button's tool tip goes when the info dialog opens over the settings, and the
    // button is left neither hovered nor pressed once that dialog has closed.
    void settingsInfoLeavesNoHover()
    {
        // The attached tool tips share one tool tip that the engine owns.
        const auto toolTipShown = [this] {
            // The window's children are searched as well as the engine's.
            QList<QObject *> objects = m_engine->findChildren<QObject *>();
            objects += m_window->findChildren<QObject *>();
            for (QObject *object : std::as_const(objects))
                if (object->inherits("QQuickToolTip") && object->property("visible").toBool())
                    return true;
            return false;
        };
        startDetached(m_state->showSettingsDialog(), QStringLiteral("settings"));
        QObject *settings = shown("settingsDialog");
        QVERIFY(settings);
        QQuickItem *info = part(settings, "smartModeInfoButton");
        QVERIFY(info);
        const QPoint at = info->mapToScene(QPointF(info->width() / 2, info->height() / 2)).toPoint();
        QTest::mouseMove(m_window.get(), at);
        QTRY_VERIFY(info->property("hovered").toBool());
        QTRY_VERIFY(toolTipShown());
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, at);
        QObject *about = shown("smartModeInfoDialog");
        QVERIFY(about);
        // Opening the info dialog hides the tool tip and clears the button's hover.
        QTRY_VERIFY(!toolTipShown());
        QVERIFY(!info->property("hovered").toBool());
        click(part(about, "closeButton"));
        // Settings is still open underneath, so the count drops back to 1.
        QTRY_COMPARE(m_host->openCount(), 1);
        QTest::qWait(700); // longer than the tool tip's delay
        QVERIFY(!toolTipShown());
        // None of these looks may remain on the info button.
        for (const char *look : {"hovered", "down", "pressed", "visualFocus"})
            QVERIFY2(!info->property(look).toBool(), look);
        screenshot(QStringLiteral("settings_after_info"));
        m_host->closeTop();
        QTRY_COMPARE(m_host->openCount(), 0);
    }

    // A missing change log reads "Changelog not available." in English, whatever the language.
    void missingChangeLog()
    {
        // German, so the title is translated while the fallback text stays in English.
        await(m_controller->setLocaleCode(QStringLiteral("de")));
        startDetached(m_state->showChangeLogDialog(), QStringLiteral("change log"));
        QObject *log = shown("changeLogDialog");
        QVERIFY(log);
        QVERIFY(log->property("title").toString() != QLatin1String("Change Log"));
        QCOMPARE(log->property("text").toString(), QStringLiteral("Changelog not available."));
        // The change log text is read-only.
        QCOMPARE(part(log, "changeLogText")->property("readOnly").toBool(), true);
        clickOutside();
        QTRY_COMPARE(m_host->openCount(), 0);
        await(m_controller->setLocaleCode(QStringLiteral("en")));
    }

    // For a look: the overwrite confirmation and the driver dialog in the middle of a set-up.
    void screenshots()
    {
        if (qEnvironmentVariableIsEmpty("QUORVIX_SCREENSHOT_DIR"))
            QSKIP("QUORVIX_SCREENSHOT_DIR not set");
        // A larger 1200 x 900 picture for the delete preview.
        QImage picture(1200, 900, QImage::Format_RGB32);
        picture.fill(QColor("#3b6e8f"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        auto overwrite = m_state->confirmOverwriteDialog(Mission{}, LocalMission{});
        QVERIFY(shown("confirmOverwriteDialog"));
        screenshot(QStringLiteral("overwrite_confirmation"));
        clickOutside();
        QCOMPARE(await(std::move(overwrite)), std::optional<bool>());
        auto deleting = m_state->confirmSinglePreviewDialog(PendingBytes::ready(std::optional<QByteArray>(png)),
                                                            QStringLiteral("confirmDeleteLocalMission"),
                                                            QStringLiteral("local"),
                                                            QStringLiteral("deleteLocalMissionTitle"));
        QVERIFY(shown("singlePreviewDialog"));
        screenshot(QStringLiteral("delete_local"));
        clickOutside();
        QCOMPARE(await(std::move(deleting)), std::optional<bool>());

        // About, the connection guide and the settings' drop-downs in German.
        await(m_controller->setLocaleCode(QStringLiteral("de")));
        // The fixture's locale code is set to match the controller's.
        m_fixture->locale.code = QStringLiteral("de");
        const auto english = qScopeGuard([this] { await(m_controller->setLocaleCode(QStringLiteral("en"))); });
        startDetached(m_state->showWindowsAboutDialog(), QStringLiteral("about"));
        QVERIFY(shown("aboutDialog"));
        screenshot(QStringLiteral("about_de"));
        m_host->closeTop();
        QTRY_COMPARE(m_host->openCount(), 0);
        // The connection guide at two window heights.
        for (const int height : {800, 600}) {
            m_window->resize(1280, height);
            startDetached(m_state->showConnectionHelpDialog(), QStringLiteral("guide"));
            QVERIFY(shown("connectionHelpDialog"));
            screenshot(QStringLiteral("connection_guide_de_%1").arg(height));
            m_host->closeTop();
            QTRY_COMPARE(m_host->openCount(), 0);
        }
        m_window->resize(1280, 800);
        startDetached(m_state->showSettingsDialog(), QStringLiteral("settings"));
        QObject *settings = shown("settingsDialog");
        QVERIFY(settings);
        // Each drop-down is opened at heights of 800 and 640.
        for (const int height : {800, 640}) {
            m_window->resize(1280, height);
            for (const char *combo : {"modeCombo", "languageCombo"}) {
                QObject *popup = part(settings, combo)->property("popup").value<QObject *>();
                QMetaObject::invokeMethod(popup, "open");
                QTRY_VERIFY(popup->property("opened").toBool());
                screenshot(QStringLiteral("drop_down_%1_%2").arg(QLatin1String(combo)).arg(height));
                QMetaObject::invokeMethod(popup, "close");
                QTRY_VERIFY(!popup->property("visible").toBool());
            }
        }
        m_window->resize(1280, 800);
        m_host->closeTop();
        QTRY_COMPARE(m_host->openCount(), 0);

        // hold keeps the fake setup waiting after its events until release is called, so the
        // installing state can be captured.
        m_setup.hold = true;
        m_setup.events = {{QStringLiteral("init"), QStringLiteral("started")},
                          {QStringLiteral("download"), QStringLiteral("Downloading installer... 42.5%")},
                          {QStringLiteral("install"), QStringLiteral("Running the installer")}};
        startDetached(m_state->showIosDriverMissingDialog(), QStringLiteral("driver"));
        QObject *driver = shown("appleDriverDialog");
        QVERIFY(driver);
        screenshot(QStringLiteral("apple_driver_idle"));
        click(part(driver, "installButton"));
        QTRY_VERIFY(m_setup.waiting());
        // While installing, cancel is disabled and the install row is shown.
        QVERIFY(!part(driver, "cancelButton")->isEnabled());
        QVERIFY(part(driver, "installRow")->isVisible());
        screenshot(QStringLiteral("apple_driver_installing"));
        // Once released, the setup finishes and a guidance dialog shows the result.
        m_setup.release();
        QVERIFY(shown("guidanceDialog"));
        screenshot(QStringLiteral("apple_driver_result"));
    }
};

QTEST_MAIN(DialogLayerTest)
#include "tst_dialog_layer.moc"
