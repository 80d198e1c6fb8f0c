/*
 * Exercises the home page state's update check and the usage analytics sender against loopback
 * HTTP servers, a fake clock and the fakes in HomeFixture. Each test builds its own fixture and
 * servers. Timing tests install a FakeClock through ScopedClock and advance it from await's
 * per-turn hook, so bounds run out on test time rather than on wall time. Network tests ask
 * whether anything would have left the machine through CatchingProxy, which records such requests
 * instead of forwarding them. Tests that provoke endless answers end by waiting until the HTTP
 * client is free again, so later tests start on an idle connection pool.
 */
#include "core/errors.h"
#include "services/net/http_exchange.h"
#include "services/net/service_address.h"
#include "services/net/usage_analytics.h"
#include "support/home_fakes.h"
#include "support/loopback_http_server.h"
#include "support/relentless_service.h"
#include "support/task_helpers.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <ctime>

#include <nlohmann/json.hpp>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Registered through QDesktopServices::setUrlHandler with the slot name "open", it receives the
// links the desktop would otherwise hand to a browser, so a test can count and compare them
// without starting one.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL received, in arrival order; tests compare its size or its whole content.
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

// Builds an update that is available and not mandatory, since mandatory keeps its default. Tests
// use version "1.9" as an earlier banner, so a later check can be seen to keep, replace or clear
// it.
UpdateInfo optionalUpdate(const QString &version)
{
    UpdateInfo info;
    info.updateAvailable = true;
    info.latestVersion = version;
    return info;
}

// With ordered_json, iteration follows insertion order, which for a parsed object is the order of
// the text, so tests can check the key order of a serialized body.
std::vector<std::string> keysOf(const nlohmann::ordered_json &object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Requests for hosts other than loopback go to this proxy (Qt never proxies loopback), so a
// test sees what would have left the machine, and nothing does.
class CatchingProxy {
public:
    // The member server is constructed before this body runs, so its port is ready. The
    // application proxy is process-wide and affects every QNetworkAccessManager, including the one
    // behind the services under test.
    CatchingProxy()
    {
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), QUrl(server.baseUrl()).port()));
    }
    // Restores direct connections while the server member still exists, so later tests do not send
    // through a proxy that is gone.
    ~CatchingProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    // Records every request the proxy receives; a test passes only if this list stays empty.
    LoopbackHttpServer server;
};

// Qt's HTTP thread reads headers one byte at a time and does not leave that loop while bytes
// wait, so after endless headers it stays busy until it has read what the system held for it;
// this waits for that, so that what follows finds the client free.
void waitUntilTheNetworkIsFree()
{
    // A fresh server whose only request must finish; the exchange can complete only after the
    // client has finished with whatever a previous test left behind. Both callers make this their
    // last call, so a failure here ends the test with nothing after it.
    LoopbackHttpServer server;
    HttpRequestSpec request;
    request.url = QUrl(server.baseUrl() + QStringLiteral("/free"));
    QVERIFY(await(httpExchange(request)).complete);
}


} // namespace

// Lets QTest::addColumn and QFETCH store the Answer enum in their QVariant-based test data.
Q_DECLARE_METATYPE(RelentlessService::Answer)

class HomeUpdateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives an HTTP status and body, and the banner expected after a check that starts
    // from an earlier optional "1.9" banner.
    void updateAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // "kept": the earlier banner stays; "none": no banner; "mandatory 2.0"; "optional 2.0".
        QTest::addColumn<QString>("banner");

        // Flags accept loose true values: the text "YES" and the integer 1 both count as true.
        QTest::newRow("mandatory as text and number")
            << 200 << QByteArray(R"({"update_available":"YES","mandatory":1,"latest_version":"2.0"})")
            << "mandatory 2.0";
        QTest::newRow("optional") << 200 << QByteArray(R"({"update_available":true,"latest_version":"2.0"})")
                                  << "optional 2.0";
        // A floating 1.0 is not accepted as a flag, so the body reads as a valid "no update"
        // answer and clears the banner.
        QTest::newRow("1.0 is not a flag")
            << 200 << QByteArray(R"({"update_available":1.0,"latest_version":"2.0"})") << "none";
        // Answers that are not a 200 JSON object, or that are not well-formed UTF-8, are ignored
        // and leave the earlier banner as it was.
        QTest::newRow("no content") << 204 << QByteArray() << "kept";
        QTest::newRow("server error") << 500 << QByteArray(R"({"update_available":true})") << "kept";
        QTest::newRow("array") << 200 << QByteArray("[1]") << "kept";
        QTest::newRow("invalid UTF-8") << 200 << QByteArray("{\"title\":\"\xff\xfe\"}") << "kept";
        // The JSON is valid, but the prefix plus 1,048,576 'x' bytes puts the body over 1 MiB, so
        // the size cap rejects it before any field counts.
        QTest::newRow("body over 1 MiB")
            << 200
            << (QByteArray(R"({"update_available":true,"latest_version":"2.0","message":")") +
                QByteArray(1024 * 1024, 'x') + QByteArray(R"("})"))
            << "kept";
        QTest::newRow("no update removes the banner") << 200 << QByteArray(R"({"update_available":false})")
                                                      << "none";
    }

    // Each answer of the update service against the banner an earlier check showed; the
    // request is the service's exact form.
    void updateAnswers()
    {
        // The server holds the one queued answer. The state starts with the 1.9 banner, so "kept"
        // can be told apart from "none" or a new banner.
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, banner);
        HomeFixture fixture;
        LoopbackHttpServer server;
        server.queue(status, body);
        fixture.serviceBaseUrl = server.baseUrl();
        auto state = fixture.makeState();
        state->updateInfo = optionalUpdate(QStringLiteral("1.9"));

        await(state->checkForUpdates());

        // Exactly one request, so no answer, including 500, leads to a retry within one check.
        QCOMPARE(server.requests().size(), 1);
        const auto &request = server.requests().first();
        // The query carries the app's version and build: "1.7.1+260511" goes out with the plus
        // percent-encoded as %2B, so the server does not read it as a space.
        QCOMPARE(request.requestLine,
                 QByteArray("GET /Quorvix/update_check.php?app=Quorvix&platform=linux&platform_key=linux"
                            "&version=1.7.1%2B260511 HTTP/1.1"));
        // The check asks for JSON explicitly, whatever the answer turns out to be.
        QCOMPARE(request.header("accept"), QByteArray("application/json"));

        // Turns the resulting state into the row's vocabulary: no updateInfo gives "none", version
        // still 1.9 gives "kept", and otherwise the kind followed by the version, for example
        // "mandatory 2.0".
        QString shown = QStringLiteral("none");
        if (state->updateInfo) {
            shown = state->updateInfo->latestVersion == QLatin1String("1.9")
                        ? QStringLiteral("kept")
                        : (state->updateInfo->mandatory ? QStringLiteral("mandatory ") : QStringLiteral("optional ")) +
                              state->updateInfo->latestVersion;
        }
        QCOMPARE(shown, banner);
        // Only mandatory rows open a mandatoryUpdate dialog, exactly once. It carries the new
        // version, and by the time the check's task finishes the state has recorded that version
        // as acknowledged.
        const bool mandatory = banner.startsWith(QLatin1String("mandatory"));
        QCOMPARE(fixture.dialogs.openedKinds().count(QStringLiteral("mandatoryUpdate")), mandatory ? 1 : 0);
        if (mandatory) {
            QCOMPARE(fixture.dialogs.opened().first().properties.value(QStringLiteral("latestVersion")).toString(),
                     QStringLiteral("2.0"));
            QCOMPARE(state->acknowledgedMandatoryVersion, std::optional<QString>(QStringLiteral("2.0")));
        }
    }

    void updateTextFields_data()
    {
        // Each row is one extra member appended to a body that is otherwise valid, naming the
        // field to read back and its expected text.
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        // 450,000 '[' followed by 450,000 ']' is 900,000 bytes of nesting. The parser must survive
        // it, and the field comes back empty.
        const QByteArray deep = QByteArray(450000, '[') + QByteArray(450000, ']');
        QTest::newRow("450,000 nested arrays") << (QByteArray("\"title\":") + deep) << "title" << "";
        // Each '{' becomes '{"a":', so the text is 200,000 nested objects ending in the value 1;
        // nested values give "".
        QTest::newRow("nested objects") << (QByteArray("\"message\":") + QByteArray(200000, '{').replace("{", QByteArray("{\"a\":")) + "1" +
                                            QByteArray(200000, '}'))
                                        << "message" << "";
        QTest::newRow("array") << QByteArray("\"latest_version\":[\"2.0\"]") << "latestVersion" << "";
        // Scalars keep their text form: 2.5 reads as "2.5" and true as "true", while null gives
        // "".
        QTest::newRow("number") << QByteArray("\"latest_version\":2.5") << "latestVersion" << "2.5";
        QTest::newRow("flag") << QByteArray("\"title\":true") << "title" << "true";
        QTest::newRow("null") << QByteArray("\"title\":null") << "title" << "";
        // Caps per field: version 64, title 200 and message 2000 characters. Longer text keeps its
        // first characters, for example a million '9's become 64.
        QTest::newRow("a million characters of version")
            << (QByteArray("\"latest_version\":\"") + QByteArray(1000000, '9') + "\"") << "latestVersion" << QString(64, '9');
        QTest::newRow("long title") << (QByteArray("\"title\":\"") + QByteArray(5000, 't') + "\"") << "title" << QString(200, 't');
        QTest::newRow("long message") << (QByteArray("\"message\":\"") + QByteArray(50000, 'm') + "\"") << "message"
                                      << QString(2000, 'm');
        // The escaped surrogate pair is one character stored as two UTF-16 units, at positions 199
        // and 200. A cut at 200 would split it, so the whole pair goes and 199 't' remain.
        QTest::newRow("cut keeps a character whole")
            << (QByteArray("\"title\":\"") + QByteArray(199, 't') + "\\ud83d\\ude00" + "\"") << "title" << QString(199, 't');
        // 18 characters of prefix plus 3000 'd' exceed the address cap. The address is dropped to
        // "" rather than cut.
        QTest::newRow("over-long download address is dropped")
            << (QByteArray("\"download_url\":\"https://x.example/") + QByteArray(3000, 'd') + "\"") << "downloadUrl" << "";
    }

    // Text fields are data: strings, numbers and flags in their text form, anything nested
    // is "", and each is capped; the other members and the flags still count.
    void updateTextFields()
    {
        // The base body already has an available update, a mandatory flag given as the text "yes"
        // and a valid download address. The row's member is appended last, after them.
        QFETCH(QByteArray, member);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const std::optional<UpdateInfo> info =
            updateInfoFromBody(R"({"update_available":true,"mandatory":"yes","download_url":"https://x.example/get",)" +
                               member + "}");
        // A strange member must not void the whole answer: the flags still hold.
        QVERIFY(info);
        QVERIFY(info->updateAvailable);
        QVERIFY(info->mandatory);
        const QString value = field == QLatin1String("title")           ? info->title
                              : field == QLatin1String("message")       ? info->message
                              : field == QLatin1String("latestVersion") ? info->latestVersion
                                                                        : info->downloadUrl;
        QCOMPARE(value, expected);
        // Outside the download address rows, the valid address from the base body survives
        // alongside the odd member.
        if (field != QLatin1String("downloadUrl"))
            QCOMPARE(info->downloadUrl, QStringLiteral("https://x.example/get"));
    }

    // A closed optional banner stays closed for its version only; a mandatory dialog is
    // shown once per version, and not again while it is open.
    void dismissedAndMandatoryRules()
    {
        // One state and server run through the whole sequence, because every rule depends on what
        // earlier checks and dismissals left in the state.
        HomeFixture fixture;
        LoopbackHttpServer server;
        fixture.serviceBaseUrl = server.baseUrl();
        auto state = fixture.makeState();

        // A first optional 2.0 shows the banner in the optional colour.
        server.queue(200, R"({"update_available":true,"latest_version":"2.0"})");
        await(state->checkForUpdates());
        QVERIFY(state->updateBannerVisible());
        QCOMPARE(state->updateBannerColor(), QStringLiteral("#03a9f4"));
        // Dismissing an optional banner clears updateInfo, and the same version answered again
        // stays hidden.
        state->dismissUpdateBanner();
        QVERIFY(!state->updateInfo);
        server.queue(200, R"({"update_available":true,"latest_version":"2.0"})");
        await(state->checkForUpdates());
        QVERIFY(!state->updateInfo);
        // A newer optional version is not covered by the earlier dismissal and shows again.
        server.queue(200, R"({"update_available":true,"latest_version":"2.1"})");
        await(state->checkForUpdates());
        QCOMPARE(state->updateInfo->latestVersion, QStringLiteral("2.1"));

        // Keeps the mandatory dialog open, so the second check finds it still open and must not
        // open another.
        fixture.dialogs.holdOpen(QStringLiteral("mandatoryUpdate"));
        const QByteArray mandatory = R"({"update_available":true,"mandatory":true,"latest_version":"3.0"})";
        server.queue(200, mandatory);
        server.queue(200, mandatory);
        await(state->checkForUpdates());
        await(state->checkForUpdates());
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("mandatoryUpdate")});
        // Colour of a mandatory update that is not yet acknowledged.
        QCOMPARE(state->updateBannerColor(), QStringLiteral("#ff9800"));
        // Dismissing does not remove a mandatory update.
        state->dismissUpdateBanner();
        QVERIFY(state->updateInfo);
        // Answering closes the dialog. The acknowledgement follows asynchronously, hence
        // QTRY_COMPARE.
        QVERIFY(fixture.dialogs.answer(QStringLiteral("mandatoryUpdate"), QVariant()));
        QTRY_COMPARE(state->acknowledgedMandatoryVersion, std::optional<QString>(QStringLiteral("3.0")));
        // Once acknowledged, the banner takes another colour with black text, and its parameters
        // show the current version without the build part.
        QCOMPARE(state->updateBannerColor(), QStringLiteral("#f44336"));
        QCOMPARE(state->updateBannerTextColor(), QStringLiteral("#000000"));
        QCOMPARE(state->updateBannerParams().value(QStringLiteral("currentVersion")).toString(), QStringLiteral("1.7.1"));
        // The same mandatory version after acknowledgement opens no new dialog: the count of
        // mandatoryUpdate openings stays at one.
        server.queue(200, mandatory);
        await(state->checkForUpdates());
        QCOMPARE(fixture.dialogs.openedKinds().count(QStringLiteral("mandatoryUpdate")), 1);
    }

    // A server that accepts and never answers ends the check after 10 s of clock time.
    void silentServerEndsAtTheBound()
    {
        // The scoped fake clock drives the check's time bound, so the bound runs out only when the
        // hook advances it.
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        LoopbackHttpServer server;
        // Every request gets this default response with its final flag set; under this test's
        // premise, the connection is accepted and no answer ever arrives.
        server.setDefault(LoopbackHttpServer::Response{200, "{}", "application/json", true});
        fixture.serviceBaseUrl = server.baseUrl();
        auto state = fixture.makeState();
        // An earlier banner, which must survive the timeout.
        state->updateInfo = optionalUpdate(QStringLiteral("1.9"));
        qint64 advanced = 0;
        // The hook runs on each turn of the wait. It advances the clock in 500 ms steps only after
        // the request has arrived, so the counted time starts at the request, and it stops at
        // 20000 so a check that never ends cannot push the clock forever.
        await(state->checkForUpdates(), 20000, [&] {
            if (!server.requests().isEmpty() && advanced < 20000) {
                clock.advance(std::chrono::milliseconds(500));
                advanced += 500;
            }
        });
        // Ends at the 10 s bound; the wait may take one more turn of the hook to notice.
        QVERIFY2(advanced >= 10000 && advanced <= 10500, qPrintable(QString::number(advanced)));
        // A check that ends by its bound changes nothing, and the 1.9 banner stays.
        QCOMPARE(state->updateInfo->latestVersion, QStringLiteral("1.9"));
    }

    void versionRetry_data()
    {
        // The fake fails failures times. Waits list the delays of the retry ladder, 250 ms times
        // the attempt number. Three failures resolve on the fourth attempt; with six failures the
        // ladder waits six times and gives up unresolved.
        QTest::addColumn<int>("failures");
        QTest::addColumn<QList<int>>("waits");
        QTest::addColumn<bool>("resolved");
        QTest::newRow("three failures") << 3 << QList<int>{250, 500, 750} << true;
        QTest::newRow("never") << 6 << QList<int>{250, 500, 750, 1000, 1250, 1500} << false;
    }

    // The retry ladder waits i x 250 ms; a success clears the preview memory once.
    void versionRetry()
    {
        // The state is built directly from the fixture's services, and the resolve is driven by
        // hand below.
        QFETCH(int, failures);
        QFETCH(QList<int>, waits);
        QFETCH(bool, resolved);
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        fixture.version.failures = failures;
        HomePageState state(fixture.services());
        // Seeds both preview caches and keeps the revision, so a successful resolve can be seen
        // clearing them once and bumping the revision.
        state.devicePreviewBytes.insert(QStringLiteral("old"), QByteArray("png"));
        state.localPreviewBytes.insert(QStringLiteral("old"), std::nullopt);
        const int revision = state.previewRevision;

        bool done = false;
        // The coroutine takes the state and the flag as parameters rather than captures:
        // parameters live in the coroutine frame, while captures would die with the temporary
        // lambda. The returned task is kept in run so it stays alive while the loop below drives
        // it.
        auto run = [](HomePageState &s, bool &d) -> QCoro::Task<> {
            auto resolving = s.resolveAppVersionWithRetry();
            co_await std::move(resolving);
            d = true;
        }(state, done);
        QList<int> seen;
        // Each turn reads the next pending delay on the fake clock, records it and advances
        // exactly that far. Ten turns at most, so a ladder that never ends still stops the loop.
        while (!done && seen.size() < 10) {
            const qint64 next = clock.msUntilNextTimer();
            // While unfinished, a positive pending wait must exist; otherwise the resolve is
            // stalled with no timer.
            QVERIFY(next > 0);
            seen.append(int(next));
            clock.advance(std::chrono::milliseconds(next));
        }
        QCOMPARE(seen, waits);
        QCOMPARE(state.hasResolvedAppVersion(), resolved);
        // One log line per failure. Then either the new preview namespace line (success) or the
        // disabled line (giving up), never both.
        const QStringList log = fixture.uiLog(state);
        QCOMPARE(log.filter(QStringLiteral("Unable to resolve app version from platform metadata: ")).size(),
                 failures);
        QCOMPARE(log.count(QStringLiteral("Preview cache namespace updated to app build 1.7.1+260511.")),
                 resolved ? 1 : 0);
        QCOMPARE(log.count(QStringLiteral("App version unavailable. Preview rendering and update checks are disabled.")),
                 resolved ? 0 : 1);
        QCOMPARE(state.devicePreviewBytes.isEmpty(), resolved);
        QCOMPARE(state.localPreviewBytes.isEmpty(), resolved);
        // Tiles ask again under the new namespace.
        QCOMPARE(state.previewRevision > revision, resolved);
    }

    // One event through trackUsageEvent and the body builder, key by key in order.
    void usageEventBody()
    {
        // One fully populated event, so every key of the body appears and its order can be
        // checked.
        HomeFixture fixture;
        auto state = fixture.makeState();
        // smartMode off shows up as ui_mode "nerd" in the body.
        state->smartMode = false;
        state->selectedDevice = Device{QStringLiteral("SERIAL1"), QStringLiteral("Pixel"), ConnectionType::adb};
        UsageEventOptions options;
        options.result = QStringLiteral("exception");
        // A blank detected author yields no key of its own, which the exact key list below
        // confirms.
        options.detectedAuthor = QStringLiteral("   ");
        options.durationMs = 1234;
        // The body takes error_type from the exception's type, error_context from the program
        // path, error_code 7, and the 2500-character message cut to 2000.
        options.error = std::make_exception_ptr(ProcessError(QStringLiteral("/usr/bin/adb"), {QStringLiteral("push")},
                                                             QString(2500, QLatin1Char('x')), 7));
        // The stack is trimmed, so " #0 main " becomes "#0 main".
        options.stackTrace = QStringLiteral(" #0 main ");
        // Extra keys keep their given order, z_first before a_second, rather than being sorted.
        options.extra = {{QStringLiteral("z_first"), 1}, {QStringLiteral("a_second"), QStringLiteral("v")}};
        state->trackUsageEvent(QStringLiteral("import_fail"), QStringLiteral("home_overwrite"), options);
        QCOMPARE(fixture.usage.events.size(), 1);

        // A fixed time with 45 ms shows the timestamp format: milliseconds padded to three digits
        // and a Z suffix, "2026-01-02T09:05:03.045Z".
        const QDateTime now(QDate(2026, 1, 2), QTime(9, 5, 3, 45), Qt::UTC);
        const auto body = nlohmann::ordered_json::parse(
            UsageAnalytics::buildBody(fixture.usage.events.first(), QStringLiteral("linux"), now).toStdString());
        const std::vector<std::string> expected{
            "event", "app_version", "platform", "os_version", "lang", "screen", "is_debug", "run_context",
            "ts_utc", "ui_mode", "build", "result", "duration_ms", "error_type", "error_message", "error_stack",
            "error_code", "error_context", "device_connection_type", "device_id", "device_name", "extra"};
        QCOMPARE(keysOf(body), expected);
        QCOMPARE(body["app_version"].get<std::string>(), std::string("1.7.1"));
        // The build is the part of "1.7.1+260511" after the plus, and app_version is the part
        // before it.
        QCOMPARE(body["build"].get<std::string>(), std::string("260511"));
        QCOMPARE(body["platform"].get<std::string>(), std::string("linux"));
        QCOMPARE(body["is_debug"].get<bool>(), false);
        QCOMPARE(body["run_context"].get<std::string>(), std::string("release"));
        QCOMPARE(body["ts_utc"].get<std::string>(), std::string("2026-01-02T09:05:03.045Z"));
        QCOMPARE(body["ui_mode"].get<std::string>(), std::string("nerd"));
        QCOMPARE(body["duration_ms"].get<qint64>(), qint64(1234));
        QCOMPARE(body["error_type"].get<std::string>(), std::string("ProcessError"));
        QCOMPARE(body["error_message"].get<std::string>().size(), size_t(2000));
        QCOMPARE(body["error_stack"].get<std::string>(), std::string("#0 main"));
        QCOMPARE(body["error_code"].get<int>(), 7);
        QCOMPARE(body["error_context"].get<std::string>(), std::string("/usr/bin/adb"));
        QCOMPARE(body["device_connection_type"].get<std::string>(), std::string("adb"));
        QCOMPARE(body["device_id"].get<std::string>(), std::string("SERIAL1"));
        QCOMPARE(keysOf(body["extra"]), (std::vector<std::string>{"z_first", "a_second"}));
    }

    void usageCuts_data()
    {
        // Each row names a body key and the number of characters kept after trimming.
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("limit");
        QTest::newRow("error_type") << "error_type" << 180;
        QTest::newRow("error_message") << "error_message" << 2000;
        QTest::newRow("error_stack") << "error_stack" << 6000;
        QTest::newRow("error_context") << "error_context" << 200;
        QTest::newRow("device_connection_type") << "device_connection_type" << 24;
        QTest::newRow("device_id") << "device_id" << 260;
        QTest::newRow("device_name") << "device_name" << 260;
    }

    // Cut texts keep their first N characters after trimming; blank ones are left out,
    // and so is a build without text after the "+".
    void usageCuts()
    {
        // The lambda returns a reference to the selected optional member, so the same event can be
        // filled and then blanked.
        QFETCH(QString, key);
        QFETCH(int, limit);
        auto field = [&](UsageEvent &event) -> std::optional<QString> & {
            if (key == QLatin1String("error_type"))
                return event.errorType;
            if (key == QLatin1String("error_message"))
                return event.errorMessage;
            if (key == QLatin1String("error_stack"))
                return event.errorStack;
            if (key == QLatin1String("error_context"))
                return event.errorContext;
            if (key == QLatin1String("device_connection_type"))
                return event.deviceConnectionType;
            if (key == QLatin1String("device_id"))
                return event.deviceId;
            return event.deviceName;
        };
        const QDateTime now = QDateTime::currentDateTimeUtc();
        UsageEvent event;
        // A build of spaces only, so the body must leave out "build" altogether.
        event.build = QStringLiteral("  ");
        // Two spaces, limit 'a', "bcd", two spaces. Trimming leaves limit+3 characters and the cut
        // keeps the first limit, all 'a': for error_type, 185 characters trim to 183 and are cut
        // to 180.
        field(event) = QStringLiteral("  ") + QString(limit, QLatin1Char('a')) + QStringLiteral("bcd  ");
        auto body = nlohmann::ordered_json::parse(UsageAnalytics::buildBody(event, QStringLiteral("linux"), now).toStdString());
        QCOMPARE(QString::fromStdString(body[key.toStdString()].get<std::string>()), QString(limit, QLatin1Char('a')));
        QVERIFY(!body.contains("build"));
        // Whitespace only, tab included, trims to nothing, so the key is left out instead of sent
        // empty.
        field(event) = QStringLiteral(" \t ");
        body = nlohmann::ordered_json::parse(UsageAnalytics::buildBody(event, QStringLiteral("linux"), now).toStdString());
        QVERIFY(!body.contains(key.toStdString()));
    }

    void usageDestinations()
    {
        const auto allowed = [](const char *url) { return isAllowedServiceAddress(QUrl(QString::fromLatin1(url))); };
        QVERIFY(allowed("https://stats.example/quorvixStats/track.php"));
        QVERIFY(allowed("http://127.0.0.1:8080/quorvixStats/track.php"));
        QVERIFY(allowed("http://[::1]:8080/x"));
        QVERIFY(allowed("http://localhost/quorvixStats/track.php"));
        QVERIFY(!allowed("http://stats.example/quorvixStats/track.php"));
        QVERIFY(!allowed("http://127.0.0.1.stats.example/x"));
        QVERIFY(!allowed("ftp://127.0.0.1/x"));
        QVERIFY(!allowed("file:///tmp/x"));
        // A refused base address leaves the analytics endpoint empty instead of partly set.
        QVERIFY(UsageAnalytics(QStringLiteral("http://stats.example"), QStringLiteral("linux")).endpoint().isEmpty());
        HomeFixture fixture;
        // With no build part, the event carries no build at all.
        fixture.version.parts.build.clear();
        auto state = fixture.makeState();
        state->appVersion = QStringLiteral("1.7.1");
        state->trackUsageEvent(QStringLiteral("app_open"), QStringLiteral("home"));
        QVERIFY(!fixture.usage.events.first().build);
        // A blank app version suppresses the event: the count stays at the one recorded before.
        state->appVersion = QStringLiteral("  ");
        state->trackUsageEvent(QStringLiteral("app_open"), QStringLiteral("home"));
        QCOMPARE(fixture.usage.events.size(), 1);
    }

    // A statistics server that never answers: the event is given up within the bounds.
    void silentStatisticsServer()
    {
        // The fake clock drives the send's bounds; the hook advances it in 100 ms steps, only once
        // the request has arrived, and stops at 10000.
        FakeClock clock;
        ScopedClock scoped(&clock);
        LoopbackHttpServer server;
        server.setDefault(LoopbackHttpServer::Response{200, "{}", "application/json", true});
        UsageAnalytics analytics(server.baseUrl(), QStringLiteral("linux"));
        UsageEvent event;
        event.event = QStringLiteral("app_open");
        qint64 advanced = 0;
        await(analytics.send(event), 20000, [&] {
            if (!server.requests().isEmpty() && advanced < 10000) {
                clock.advance(std::chrono::milliseconds(100));
                advanced += 100;
            }
        });
        // The event must be given up between 1.2 s and 2.4 s of test time after its request
        // arrived.
        QVERIFY(advanced >= 1200);
        QVERIFY(advanced <= 2400);
        // The event is sent as UTF-8 JSON and asks for JSON back.
        QCOMPARE(server.requests().first().header("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(server.requests().first().header("accept"), QByteArray("application/json"));
    }

    void everyHopMeetsTheAddressRule_data()
    {
        // Each row picks the sender, where it starts, where the loopback server redirects to, how
        // many requests the loopback server should see, and for update checks whether a banner
        // results.
        QTest::addColumn<bool>("usageEvent");
        QTest::addColumn<QString>("base"); // "loopback" or an address
        // "" answers at once; "<base>" stands for the loopback server's address.
        QTest::addColumn<QByteArray>("redirectTo");
        QTest::addColumn<int>("loopbackRequests");
        QTest::addColumn<bool>("banner");

        // Plain http to another host is refused before sending, so no request reaches either
        // server.
        QTest::newRow("check at plain http elsewhere") << false << "http://service.example" << QByteArray() << 0 << false;
        // A redirect to plain http elsewhere is not followed: one loopback request, no banner, and
        // the proxy sees nothing.
        QTest::newRow("check redirected to plain http elsewhere")
            << false << "loopback" << QByteArray("http://service.example/Quorvix/update_check.php") << 1 << false;
        // Redirects that stay on loopback, written as an absolute or a relative address, are
        // followed: two requests and the banner from /moved/.
        QTest::newRow("check redirected on loopback")
            << false << "loopback" << QByteArray("<base>/moved/check") << 2 << true;
        QTest::newRow("check redirected by a relative address")
            << false << "loopback" << QByteArray("/moved/check") << 2 << true;
        // The usage event follows no redirect at all, even on loopback, so only its first request
        // arrives.
        QTest::newRow("event redirected elsewhere")
            << true << "loopback" << QByteArray("http://stats.example/track.php") << 1 << false;
        QTest::newRow("event redirected on loopback")
            << true << "loopback" << QByteArray("<base>/moved/track") << 1 << false;
    }

    // The update check follows only redirects that meet the address rule; a usage event
    // follows none, so its body never goes anywhere but the configured address.
    void everyHopMeetsTheAddressRule()
    {
        // The proxy is declared first so it outlives the loopback server and catches anything sent
        // elsewhere during the whole test.
        QFETCH(bool, usageEvent);
        QFETCH(QString, base);
        QFETCH(QByteArray, redirectTo);
        QFETCH(int, loopbackRequests);
        QFETCH(bool, banner);
        CatchingProxy proxy;
        LoopbackHttpServer server;
        // Replaces the placeholder with the live server's address, which is only known once the
        // server exists.
        const QByteArray location = QByteArray(redirectTo).replace("<base>", server.baseUrl().toUtf8());
        // /moved/ answers with an update; any other path redirects when a location is set. The
        // Location header rides in the status argument after "\r\n". With no location, the request
        // gets an empty object.
        server.setResponder([&](QTcpSocket *socket, const LoopbackHttpServer::Request &request) {
            if (request.target.startsWith("/moved/"))
                LoopbackHttpServer::answer(socket, "200 OK", R"({"update_available":true,"latest_version":"2.0"})");
            else if (!location.isEmpty())
                LoopbackHttpServer::answer(socket, "307 Temporary Redirect\r\nLocation: " + location);
            else
                LoopbackHttpServer::answer(socket, "200 OK", "{}");
        });
        const QString address = base == QLatin1String("loopback") ? server.baseUrl() : base;

        if (usageEvent) {
            UsageAnalytics analytics(address, QStringLiteral("linux"));
            UsageEvent event;
            event.event = QStringLiteral("app_open");
            await(analytics.send(event));
        } else {
            HomeFixture fixture;
            fixture.serviceBaseUrl = address;
            auto state = fixture.makeState();
            await(state->checkForUpdates());
            QCOMPARE(bool(state->updateInfo), banner);
        }
        // Counts what reached loopback; the proxy list must stay empty in every row.
        QCOMPARE(server.requests().size(), loopbackRequests);
        QVERIFY(proxy.server.requests().isEmpty());
    }

    // An endless answer to a usage event is drained as it comes, never kept: the reply holds
    // no more than its read buffer at any time.
    void endlessUsageAnswerIsNotKept()
    {
        // The fake clock keeps the send's bounds from running out while 96 MiB are streamed.
        FakeClock clock;
        ScopedClock scoped(&clock);
        LoopbackHttpServer server;
        // 96 MiB in 256 KiB chunks, far more than a reply should ever hold.
        constexpr qint64 kTotal = 96 * 1024 * 1024;
        constexpr qint64 kChunk = 256 * 1024;
        qint64 sent = 0;
        QPointer<QTcpSocket> answering;
        // Writes while the socket still exists (the QPointer goes null when it is deleted) and
        // while no more than four chunks, 1 MiB, are queued. Refilled on each bytesWritten, the
        // writer keeps pace with the reader.
        const auto feed = [&] {
            while (answering && sent < kTotal && answering->bytesToWrite() < 4 * kChunk) {
                answering->write(QByteArray(kChunk, 'x'));
                sent += kChunk;
            }
        };
        server.setResponder([&](QTcpSocket *socket, const LoopbackHttpServer::Request &) {
            answering = socket;
            // No Content-Length and Connection: close, so the body has no end the client can know
            // of.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
            feed();
        });
        UsageAnalytics analytics(server.baseUrl(), QStringLiteral("linux"));
        UsageEvent event;
        event.event = QStringLiteral("app_open");
        // Records how much the reply held unread at most while the exchange ran.
        NetworkLoopProbe probe;
        bool allSent = false;
        await(analytics.send(event), 60000, [&] {
            // Waits until every byte has been written out. Then one 5000 ms advance lets the
            // send's bound run out, so the wait can finish.
            if (allSent || sent < kTotal || !answering || answering->bytesToWrite() > 0)
                return;
            allSent = true;
            clock.advance(std::chrono::milliseconds(5000));
        });
        QVERIFY(allSent);
        // At most 64 KiB unread at any time: the reply was drained as data came instead of
        // accumulating 96 MiB.
        QVERIFY2(probe.mostUnread() <= 64 * 1024, qPrintable(QString::number(probe.mostUnread())));
    }

    // The probe takes off only what a busy machine took from the loop: a loop held for
    // 500 ms by a blocking call or by work is seen.
    void loopProbeSeesAHeldLoop_data()
    {
        // The loop is held once by a sleep and once by busy work.
        QTest::addColumn<bool>("working");
        QTest::newRow("blocking call") << false;
        QTest::newRow("work") << true;
    }
    void loopProbeSeesAHeldLoop()
    {
        QFETCH(bool, working);
        LoopProbe probe;
        constexpr qint64 holdMs = 500;
        // Fires after 20 ms and holds the event loop for 500 ms.
        QTimer::singleShot(20, [working] {
            if (!working) {
                QThread::msleep(holdMs);
                return;
            }
            // Work of that length: the thread's own processor time, however busy the machine.
            timespec start{};
            // Elapsed thread CPU time in ms from the seconds and nanoseconds differences: start
            // 1.9 s and now 2.4 s give 1000 + (-500) = 500, so the spin ends.
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            do
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < holdMs);
        });
        // Lets the single-shot fire and hold the loop while the probe watches.
        QTest::qWait(100);
        // The held loop must show a gap of at least the probe's threshold, and no more than the
        // hold plus that threshold.
        QTRY_VERIFY_WITH_TIMEOUT(probe.largestGapMs() >= kLargestLoopGapMs, scaledMs(5000));
        QVERIFY2(probe.largestGapMs() <= holdMs + kLargestLoopGapMs, qPrintable(probe.report()));
    }

    void noAnswerHoldsTheWindow_data()
    {
        // Each of the four answers is tried against both senders, which makes eight rows named
        // after sender and answer.
        QTest::addColumn<bool>("usageEvent");
        QTest::addColumn<RelentlessService::Answer>("answer");
        const std::pair<const char *, RelentlessService::Answer> answers[] = {
            {"endless headers", RelentlessService::Answer::endlessHeaders},
            {"endless body", RelentlessService::Answer::endlessBody},
            {"endless body with a length", RelentlessService::Answer::endlessBodyWithLength},
            {"slow drip", RelentlessService::Answer::slowDrip},
        };
        for (const bool usageEvent : {false, true}) {
            for (const auto &[name, answer] : answers)
                QTest::addRow("%s, %s", usageEvent ? "usage event" : "update check", name) << usageEvent << answer;
        }
    }

    // Whatever the service sends, the event loop runs on, the exchange ends at its bounds,
    // and the reply never holds more than its read buffer; the update check takes in little
    // more than its body cap.
    void noAnswerHoldsTheWindow()
    {
        // The service is held by unique_ptr so it can be shut down before the closing wait for an
        // idle client.
        QFETCH(bool, usageEvent);
        QFETCH(RelentlessService::Answer, answer);
        FakeClock clock;
        ScopedClock scoped(&clock);
        auto service = std::make_unique<RelentlessService>(answer);
        HomeFixture fixture;
        fixture.serviceBaseUrl = service->baseUrl();
        // Both senders are built and only the row's one is used. For event rows the state keeps
        // its empty updateInfo, which the later check also requires.
        auto state = fixture.makeState();
        UsageAnalytics analytics(service->baseUrl(), QStringLiteral("linux"));
        UsageEvent event;
        event.event = QStringLiteral("app_open");

        NetworkLoopProbe probe;
        QElapsedTimer answering;
        qint64 advanced = 0;
        // Nothing happens until the service has a request. The first turn after it starts a wall
        // timer, and the next 500 ms of wall time go by unadvanced. After that the hook advances
        // 500 ms per turn, 20000 at most.
        await(usageEvent ? analytics.send(event) : state->checkForUpdates(), 60000, [&] {
            if (service->requests() == 0)
                return;
            if (!answering.isValid())
                answering.start();
            // The service has its way for a while before any bound comes due.
            if (answering.elapsed() < 500 || advanced >= 20000)
                return;
            clock.advance(std::chrono::milliseconds(500));
            advanced += 500;
        });
        // Bytes sent are read before the extra wait, so the count covers the exchange alone.
        const qint64 taken = service->bytesSent();
        // What the exchange left behind runs too.
        QTest::qWait(200);

        // The event loop never stalled past the probe's threshold, and the reply never held more
        // than 64 KiB unread.
        QVERIFY2(probe.largestGapMs() < kLargestLoopGapMs, qPrintable(probe.report()));
        QVERIFY2(probe.mostUnread() <= 64 * 1024, qPrintable(QString::number(probe.mostUnread())));
        QVERIFY(!state->updateInfo);
        const bool endlessBody = answer == RelentlessService::Answer::endlessBody ||
                                 answer == RelentlessService::Answer::endlessBodyWithLength;
        // For the update check, an endless body must stop at the body cap: under 8 MiB sent, and
        // ended before any clock bound, since advanced stays 0.
        if (endlessBody && !usageEvent) {
            // The 1 MiB cap, plus what the system buffers on both ends of the connection.
            QVERIFY2(taken < 8 * 1024 * 1024, qPrintable(QString::number(taken)));
            QVERIFY2(advanced == 0, qPrintable(QString::number(advanced)));
        }
        // The service goes first so its connections close; the client is then drained of what it
        // still reads.
        service.reset();
        waitUntilTheNetworkIsFree();
    }

    void startupReachesTheFirstRefresh_data()
    {
        QTest::addColumn<RelentlessService::Answer>("answer");
        QTest::newRow("endless headers") << RelentlessService::Answer::endlessHeaders;
        QTest::newRow("endless body") << RelentlessService::Answer::endlessBody;
        QTest::newRow("slow drip") << RelentlessService::Answer::slowDrip;
    }

    // Start-up sends the app-open event and waits 2 s at most for the update check; whatever
    // the service answers, the first device refresh comes within 2.5 s. The service has its
    // way for a while, and then the 2 s go by on the test clock, so that the bound is about
    // what holds the event loop, not about how busy the machine is.
    void startupReachesTheFirstRefresh()
    {
        // Start-up runs against the relentless service, for both the app-open event and the update
        // check.
        QFETCH(RelentlessService::Answer, answer);
        FakeClock clock;
        ScopedClock scoped(&clock);
        auto service = std::make_unique<RelentlessService>(answer);
        HomeFixture fixture;
        UsageAnalytics analytics(service->baseUrl(), QStringLiteral("linux"));
        fixture.serviceBaseUrl = service->baseUrl();
        // The usage sender is swapped for a real one aimed at the service, so start-up's event
        // meets the same answers.
        HomeServices services = fixture.services();
        services.usage = &analytics;
        HomePageState state(services);
        QElapsedTimer sinceStart;
        qint64 checkAt = -1;
        qint64 refreshAt = -1;
        // Records wall time at each start-up step; checkForUpdates marks when the 2 s wait begins.
        state.onStartupStep = [&](const QString &step) {
            if (step == QLatin1String("checkForUpdates"))
                checkAt = sinceStart.elapsed();
            if (step == QLatin1String("refreshDevices"))
                refreshAt = sinceStart.elapsed();
        };
        sinceStart.start();
        state.initState();
        // Lets the service run for 300 ms of wall time after the check starts, and only then
        // advances the 2 s start-up wait.
        QVERIFY(spinUntil([&] { return checkAt >= 0 && sinceStart.elapsed() >= checkAt + 300; }));
        clock.advance(std::chrono::milliseconds(2000));
        // Start-up must finish with the first refresh before 2500 ms of wall time, and at least
        // one request must have reached the service.
        QVERIFY(spinUntil([&] { return state.startupDone; }, 30000));
        QVERIFY2(refreshAt >= 0 && refreshAt < 2500, qPrintable(QString::number(refreshAt)));
        QVERIFY(service->requests() >= 1);
        // After dispose, 20 s of test time let every bound in the background run out, until
        // serviceNetwork holds no live replies.
        state.dispose();
        // What runs on in the background ends at its bounds.
        clock.advance(std::chrono::milliseconds(20000));
        QVERIFY(spinUntil([] { return serviceNetwork().findChildren<QNetworkReply *>().isEmpty(); }));
        service.reset();
        waitUntilTheNetworkIsFree();
    }

    void openExternalUrl_data()
    {
        // Only absolute http and https links with a host open, the scheme matched
        // case-insensitively; file, bare paths, javascript, a missing host and an empty string do
        // not.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://x.example/a" << true;
        QTest::newRow("HTTP upper case") << "HTTP://X.example" << true;
        QTest::newRow("download link") << "https://x.example/Download/app.exe" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("bare path") << "/home/u/f.kmz" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("empty") << "" << false;
    }

    // Only absolute http and https links with a host reach the browser; a download link
    // first lets the adb server stop when idle.
    void openExternalUrl()
    {
        // Handlers are set for refused schemes too, so any link wrongly passed on would still be
        // recorded.
        QFETCH(QString, url);
        QFETCH(bool, opened);
        UrlRecorder recorder;
        for (const char *scheme : {"http", "https", "file", "javascript"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
        HomeFixture fixture;
        auto state = fixture.makeState();
        await(state->openExternalUrl(url));
        QCOMPARE(recorder.opened.size(), opened ? 1 : 0);
        // "ownload" matches both "Download" and "download"; only such links make the state ask adb
        // to shut its server down if idle.
        QCOMPARE(fixture.adb.calls.contains(QStringLiteral("shutdownServerIfIdle")),
                 url.contains(QLatin1String("ownload")));
        // Unsets the handlers so later tests do not send links to a recorder that no longer
        // exists.
        for (const char *scheme : {"http", "https", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    // The details dialog's "Open site" opens the download address.
    void updateDetailsOpenSite()
    {
        // Only https is redirected, since the download address in this test uses it.
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        HomeFixture fixture;
        // Queued before the state exists, so the details dialog answers "openSite" as soon as it
        // opens.
        fixture.dialogs.queueAnswer(QStringLiteral("updateDetails"), QStringLiteral("openSite"));
        auto state = fixture.makeState();
        UpdateInfo info = optionalUpdate(QStringLiteral("2.0"));
        info.downloadUrl = QStringLiteral("https://x.example/get");
        await(state->showUpdateDetails(info));
        // Choosing "openSite" opens exactly the download address, and the dialog received that
        // address as a property.
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl(QStringLiteral("https://x.example/get"))});
        QCOMPARE(fixture.dialogs.opened().first().properties.value(QStringLiteral("downloadUrl")).toString(),
                 info.downloadUrl);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
};

// Generates the test's main, and the moc include compiles the Q_OBJECT classes defined in this
// file.
QTEST_MAIN(HomeUpdateTest)
#include "tst_home_update.moc"
