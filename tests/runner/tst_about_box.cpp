// ctest-labels: qml
#include "about_dialog.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQmlExtensionPlugin>
#include <QtTest>

#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "ui/home/home_screen_host.h"

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

namespace {

// The visible button of the open box whose text is `text`.
QQuickItem *findButton(QQuickItem *root, const QString &text)
{
    // A null item, such as a missing content item, finds nothing.
    if (!root)
        return nullptr;
    // Only visible items deriving from QQuickAbstractButton with exactly this text match, so a
    // button that is hidden counts as gone for the final check.
    if (root->isVisible() && root->inherits("QQuickAbstractButton") && root->property("text").toString() == text)
        return root;
    // Depth-first in child order; the first match found is returned.
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findButton(child, text))
            return found;
    }
    return nullptr;
}

} // namespace

// The host's Yes/No box in a real window: it shows the texts, answers once for the button
// pressed, and goes away.
class AboutBoxTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row names the button to press and the answer askYesNo must give for it.
    void answersWithTheButtonPressed_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << QStringLiteral("Yes") << true;
        QTest::newRow("no") << QStringLiteral("No") << false;
    }
    void answersWithTheButtonPressed()
    {
        QFETCH(QString, button);
        QFETCH(bool, yes);
        // Over the real root window, in its theme.
        auto controller = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("not needed")}; });
        QuorvixApp app(controller.get());
        HomeScreen home(app, nullptr);
        QQmlApplicationEngine engine;
        prepareQmlEngine(&engine);
        // The root QML must yield exactly one root object, and that object must be a QQuickWindow.
        engine.load(QUrl(QString::fromLatin1(kRootQmlUrl)));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        window->resize(1280, 720);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QuickAboutPresenter presenter(window);
        std::optional<bool> answer;
        // Presenter and answer go in as parameters, not captures, so the coroutine frame keeps the
        // references; both outlive running.
        auto ask = [](QuickAboutPresenter &p, std::optional<bool> &out) -> QCoro::Task<> {
            auto asked = p.askYesNo(QString::fromLatin1(kAboutCaption), aboutBoxText(aboutTexts()));
            out = co_await std::move(asked);
        };
        // running keeps the task alive; the coroutine stops at the box's co_await, so answer stays
        // empty until a button is pressed.
        auto running = ask(presenter, answer);
        QQuickItem *pressed = nullptr;
        // Polls, by default for up to five seconds, until the box's button shows up in the window.
        QTRY_VERIFY((pressed = findButton(window->contentItem(), button)) != nullptr);
        // Let the opening transition end before the box is looked at or clicked.
        QTest::qWait(400);
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        // Only the yes row saves the screenshot, so one run writes one file.
        if (!folder.isEmpty() && yes)
            QVERIFY(window->grabWindow().save(folder + QStringLiteral("/about_box.png")));
        // The box must not answer before it is clicked.
        QVERIFY(!answer.has_value());
        // Clicks the button's centre, mapped to scene coordinates because mouseClick on a window
        // takes window coordinates.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          pressed->mapToScene(QPointF(pressed->width() / 2, pressed->height() / 2)).toPoint());
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(*answer, yes);
        // After answering, the box's button must be hidden or removed.
        QTRY_VERIFY(!findButton(window->contentItem(), button));
    }
};

QTEST_MAIN(AboutBoxTest)
#include "tst_about_box.moc"
