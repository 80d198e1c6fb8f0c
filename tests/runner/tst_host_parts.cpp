/*
 * Unit tests for host pieces that run without a window: where the first window goes on a screen,
 * how arguments become QStrings, the version block, the app channel's handling of showAboutPanel,
 * the about dialog's flow, and which links may be opened. ScriptedPresenter stands in for the real
 * Yes/No box: each askYesNo records its texts and suspends until the test emits answer, so a test
 * decides when the box closes and what it says. Tests that could open a link install a recording
 * opener with setUrlOpenerForTests, and cleanup puts back an empty one after every test function
 * so no recorder outlives its test.
 */
#include "about_dialog.h"
#include "app_channel.h"
#include "app_channel_host.h"
#include "core/url_opener.h"
#include "host_platform.h"
#include "host_window.h"
#include "support/task_helpers.h"

#include <QCoro/QCoroSignal>
#include <QtTest>

using namespace quorvix;

namespace {

// Answers the box when the test says so, and counts how often it was shown.
class ScriptedPresenter : public QObject, public AboutPresenter {
    Q_OBJECT
public:
    // shown counts calls to askYesNo; caption and text keep the arguments of the latest call.
    int shown = 0;
    QString caption;
    QString text;

    // Suspends on the next answer signal and returns its value, so the call stays pending until a
    // test emits answer after checking shown or the texts.
    QCoro::Task<bool> askYesNo(QString c, QString t) override
    {
        ++shown;
        caption = c;
        text = t;
        auto answer = qCoro(this, &ScriptedPresenter::answer);
        const bool yes = co_await std::move(answer);
        co_return yes;
    }

Q_SIGNALS:
    void answer(bool yes);
};

} // namespace

// Registers std::u16string as a meta-type so it can serve as a QTest data column.
Q_DECLARE_METATYPE(std::u16string)

class HostPartsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { setUrlOpenerForTests({}); }

    // The first window keeps its place and size where the screen's available area holds it,
    // else fits that area as near its place as it can, never below the minimum size.
    void firstWindowGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("window");
        const QMargins none;
        const QMargins frame(4, 30, 4, 4);
        QTest::newRow("1920 x 1080") << QRect(0, 0, 1920, 1040) << none << QRect(10, 10, 1280, 720);
        // With a 30-pixel top frame, y moves from 10 to 30 so the title bar starts at the top of
        // the available area; the 4-pixel left frame fits beside x 10, so x stays.
        QTest::newRow("1920 x 1080, framed") << QRect(0, 0, 1920, 1040) << frame << QRect(10, 30, 1280, 720);
        // 10 + 1280 exceeds the 1280-pixel width, so x moves to 0 and the size is kept.
        QTest::newRow("1280 x 800") << QRect(0, 0, 1280, 800) << none << QRect(0, 10, 1280, 720);
        // The framed width, 4 + 1280 + 4 = 1288, exceeds 1280, so the window shrinks to 1280 - 8 =
        // 1272 at x 4; y is 30 for the top frame, and 30 + 720 + 4 = 754 fits in 800.
        QTest::newRow("1280 x 800, framed") << QRect(0, 0, 1280, 800) << frame << QRect(4, 30, 1272, 720);
        // The area starts at x 64, so the window starts there and takes the area's full 1216-pixel
        // width.
        QTest::newRow("1280 x 800, dock on the left") << QRect(64, 0, 1216, 800) << none << QRect(64, 10, 1216, 720);
        // 10 + 720 = 730 exceeds the 728 available, so y moves up to 8 and the size is kept.
        QTest::newRow("1366 x 768, task bar below") << QRect(0, 0, 1366, 728) << none << QRect(10, 8, 1280, 720);
        // The screen is smaller than the minimum size, so the result is the whole area grown to
        // kHostWindowMinimumSize even where that passes the screen's edge.
        QTest::newRow("1024 x 600") << QRect(0, 0, 1024, 600) << none
                                    << QRect(QPoint(0, 0), QSize(1024, 600).expandedTo(quorvix::kHostWindowMinimumSize));
        // A second screen's area starts at x 1920, and the window lands at that origin rather than
        // at 0.
        QTest::newRow("second screen on the right") << QRect(1920, 0, 1280, 800) << none << QRect(1920, 10, 1280, 720);
        // An empty area is not fitted at all: the default place and size come back.
        QTest::newRow("no screen") << QRect() << none << QRect(10, 10, 1280, 720);
    }
    void firstWindowGeometry()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, window);
        QCOMPARE(quorvix::firstWindowGeometry(available, frame), window);
    }

    void argumentFromUtf16_data()
    {
        QTest::addColumn<std::u16string>("argument");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << std::u16string(u"--flag") << QStringLiteral("--flag");
        QTest::newRow("empty") << std::u16string() << QString();
        // The pair D83D DE00 is one code point, U+1F600, which is four bytes in UTF-8.
        QTest::newRow("pair") << std::u16string(u"a\U0001F600b") << QString::fromUtf8("a\xF0\x9F\x98\x80" "b");
        // A high surrogate followed by an ordinary letter is unpaired, so the whole argument is
        // dropped.
        QTest::newRow("lone high") << std::u16string{u'a', char16_t(0xD83D), u'b'} << QString();
        QTest::newRow("high at end") << std::u16string{u'a', char16_t(0xD83D)} << QString();
        QTest::newRow("lone low") << std::u16string{char16_t(0xDE00), u'b'} << QString();
    }
    void argumentFromUtf16()
    {
        QFETCH(std::u16string, argument);
        QFETCH(QString, expected);
        QCOMPARE(argumentToUtf8(std::u16string_view(argument)), expected);
    }

    void argumentFromBytes_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QString>("expected");
        QTest::newRow("umlaut") << QByteArray("\xC3\xBC") << QString::fromUtf8("\xC3\xBC");
        QTest::newRow("invalid") << QByteArray("\xFF\xFE") << QString();
        QTest::newRow("truncated") << QByteArray("a\xE6\x97") << QString();
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QString();
        QTest::newRow("overlong") << QByteArray("\xC0\xAF") << QString();
    }
    void argumentFromBytes()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QString, expected);
        QCOMPARE(argumentToUtf8(QByteArrayView(argument)), expected);
    }

    void entryArgumentsSkipTheProgram()
    {
        // argv[0] is skipped; the invalid argument stays in the list as an empty string, so later
        // arguments keep their positions.
        char program[] = "quorvix", first[] = "x", bad[] = "\xFF";
        char *argv[] = {program, first, bad};
        QCOMPARE(collectEntryArguments(3, argv), (QStringList{QStringLiteral("x"), QString()}));
    }

    void versionBlockValues()
    {
        const VersionBlock block = versionBlock();
        QCOMPARE(block.companyName, QStringLiteral("com.tellomar"));
        QCOMPARE(block.productName, QStringLiteral("quorvix"));
        QCOMPARE(block.fileVersion, QStringLiteral("1.7.1+260511"));
        QCOMPARE(block.productVersion, QStringLiteral("1.7.1+260511"));
        QCOMPARE(block.originalFilename, QStringLiteral("quorvix.exe"));
        // numericVersion has four quint16 fields, so each part must lie in 0..65535.
        QCOMPARE(block.numericVersion, (std::array<quint16, 4>{1, 7, 1, 63903}));
    }

    // The name must match showAboutPanel exactly, letter case included, and the argument is
    // ignored; any other name, an app-side method among them, is answered notImplemented without
    // showing the box.
    void channelAnswersOnlyShowAboutPanel_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<bool>("shows");
        QTest::newRow("no argument") << QStringLiteral("showAboutPanel") << QVariant() << true;
        QTest::newRow("any argument") << QStringLiteral("showAboutPanel") << QVariant(QVariantMap{{"x", 1}}) << true;
        QTest::newRow("letter case") << QStringLiteral("ShowAboutPanel") << QVariant() << false;
        QTest::newRow("longer") << QStringLiteral("showAboutPanelX") << QVariant() << false;
        QTest::newRow("shorter") << QStringLiteral("showAboutPane") << QVariant() << false;
        QTest::newRow("app method") << QStringLiteral("requestCloseDetailsDialog") << QVariant() << false;
    }
    void channelAnswersOnlyShowAboutPanel()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(bool, shows);
        AppChannel channel;
        // The channel's name is fixed and checked before use.
        QCOMPARE(channel.name(), QStringLiteral("quorvix/app"));
        ScriptedPresenter presenter;
        installHostHandler(channel, &presenter);
        QList<QUrl> opened;
        // Records every link the handler would open, so the test can show that answering No opens
        // none.
        setUrlOpenerForTests([&](const QUrl &url) { opened << url; return true; });

        std::optional<MethodReply> reply;
        // The channel and the reply slot go in as parameters rather than captures, so the
        // coroutine frame holds the references itself; both outlive running.
        auto call = [](AppChannel &c, QString m, QVariant a, std::optional<MethodReply> &out) -> QCoro::Task<> {
            auto pending = c.callHost(std::move(m), std::move(a));
            out = co_await std::move(pending);
        };
        auto running = call(channel, method, argument, reply);
        // One pass of the event loop lets the handler run: a refused name has its reply by then,
        // while showAboutPanel leaves the box up and the reply pending.
        QCoreApplication::processEvents();
        if (!shows) {
            QVERIFY(reply.has_value());
            QCOMPARE(*reply, MethodReply::notImplemented());
            QCOMPARE(presenter.shown, 0);
            return;
        }
        // The reply waits for the box to close.
        QCOMPARE(presenter.shown, 1);
        QVERIFY(!reply.has_value());
        // Answering No ends the dialog: the reply becomes success with no value, the box was shown
        // once, and no link is opened.
        Q_EMIT presenter.answer(false);
        QTRY_VERIFY(reply.has_value());
        QCOMPARE(*reply, MethodReply::success());
        QVERIFY(!reply->value.has_value());
        QCOMPARE(presenter.shown, 1);
        QVERIFY(opened.isEmpty());
    }

    // Without installHostHandler, calls in either direction still get a reply, notImplemented,
    // rather than waiting forever.
    void channelWithoutHandlerIsNotImplemented()
    {
        AppChannel channel;
        QCOMPARE(test::await(channel.callHost(QStringLiteral("showAboutPanel"))), MethodReply::notImplemented());
        QCOMPARE(test::await(channel.callApp(QStringLiteral("anything"))), MethodReply::notImplemented());
    }

    void aboutBoxOpensTheWebsiteOnlyOnYes_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("no") << false;
        QTest::newRow("yes") << true;
    }
    void aboutBoxOpensTheWebsiteOnlyOnYes()
    {
        QFETCH(bool, yes);
        ScriptedPresenter presenter;
        QList<QUrl> opened;
        setUrlOpenerForTests([&](const QUrl &url) { opened << url; return true; });
        bool done = false;
        // showAboutDialog shows the box once and finishes only after it is answered; done turns
        // true only then.
        auto show = [](ScriptedPresenter *p, bool &d) -> QCoro::Task<> {
            auto shown = showAboutDialog(p, aboutTexts());
            co_await std::move(shown);
            d = true;
        };
        auto running = show(&presenter, done);
        // Caption and text are already set when the dialog starts, before any answer.
        QCOMPARE(presenter.caption, QStringLiteral("About Quorvix"));
        QCOMPARE(presenter.text, QStringLiteral("Quorvix\nVersion 1.7.1+260511\n\nTellomar\ntellomar.example\n\n"
                                                "Open website now?"));
        Q_EMIT presenter.answer(yes);
        QTRY_VERIFY(done);
        // Yes opens exactly the website's address once; No opens nothing.
        QCOMPARE(opened, yes ? QList<QUrl>{QUrl(QStringLiteral("https://tellomar.example/"))} : QList<QUrl>{});
    }

    void onlyWebAddressesAreOpened_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QStringLiteral("https://tellomar.example/") << true;
        QTest::newRow("http") << QStringLiteral("http://tellomar.example/planner") << true;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("no host") << QStringLiteral("https:///x") << false;
    }
    void onlyWebAddressesAreOpened()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        int calls = 0;
        setUrlOpenerForTests([&](const QUrl &) { ++calls; return true; });
        QCOMPARE(openExternalUrl(QUrl(url)), opened);
        // calls shows that the opener is reached exactly once for an accepted address and never
        // for a refused one.
        QCOMPARE(calls, opened ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(HostPartsTest)
#include "tst_host_parts.moc"
