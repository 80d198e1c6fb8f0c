/*
 * Tests Apple device support setup. An AppleSupportManager run detects the service through a fake
 * sc, downloads the installer from a loopback HTTP server, checks signatures with a fake verifier,
 * extracts the MSI packages by running the downloaded fake program, and installs them through a
 * fake powershell. SetupWorld builds one such world per test, and its run() drives the manager and
 * records each progress report. Tests then compare the result, the collapsed stage list, the
 * server's request count, the argv lists the fakes recorded and the log lines. Other tests call
 * the downloader, installer helpers and detector directly, or cover stall time-outs on a fake
 * clock, overlapping runs and a manager destroyed mid-run.
 */
#include "services/device_transport.h"
#include "core/clock.h"
#include "windows/apple_support/apple_support_detector.h"
#include "windows/apple_support/apple_support_downloader.h"
#include "windows/apple_support/apple_support_installer.h"
#include "windows/apple_support/apple_support_manager.h"
#include "support/fake_tools.h"
#include "support/relentless_service.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Service name that the sc rules match on; detection queries this name, so a rule keyed on another
// name would never fire.
const QString kService = QStringLiteral("Apple Mobile Device Service");

// Yields an empty array when the file cannot be opened, so a missing calls file reads as "no
// installer runs" rather than an error.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A one-route HTTP/1.1 server on loopback that answers every request with the plan.
class LoopbackServer {
public:
    // Describes how each answer is shaped; tests set it before the run, and every request gets the
    // same answer.
    struct Plan {
        int status = 200;
        QByteArray body;
        bool announceLength = true;
        // Lets the header promise more bytes than are sent; a negative value means the body's real
        // size is announced.
        qint64 announcedLength = -1; // when not the body's size
        qsizetype firstPiece = 0;    // sent alone, the rest a little later
        bool cutAfterFirstPiece = false;
        bool stallAfterFirstPiece = false; // the connection stays open with nothing more
    };
    Plan plan;
    int requests = 0;

    // Listens on loopback with a port the system picks; QVERIFY here returns from the constructor,
    // so a failed listen is reported in the test that built the world.
    LoopbackServer()
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    QUrl url(const QString &path = QStringLiteral("/itunes/download/win64")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

private:
    // Gives each connection its own request buffer, shared by its readyRead calls, and deletes the
    // socket once it disconnects.
    void serve(QTcpSocket *socket)
    {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            *request += socket->readAll();
            // Answers only once the blank line ending the headers has arrived. The "DONE" prefix
            // marks the request as answered, so bytes that come later never produce a second
            // response or count twice.
            if (!request->contains("\r\n\r\n") || request->startsWith("DONE"))
                return;
            request->prepend("DONE");
            ++requests;
            // Connection: close, together with the disconnect after the body, lets a client
            // without a Content-Length read until the socket closes.
            QByteArray head = "HTTP/1.1 " + QByteArray::number(plan.status) + " Status\r\nConnection: close\r\n";
            if (plan.announceLength)
                head += "Content-Length: "
                    + QByteArray::number(plan.announcedLength >= 0 ? plan.announcedLength : plan.body.size()) + "\r\n";
            socket->write(head + "\r\n");
            // A zero firstPiece sends the whole body at once. For a 1000-byte body with firstPiece
            // 375, 375 bytes go now and 625 follow after the timer.
            const qsizetype first = plan.firstPiece > 0 ? plan.firstPiece : plan.body.size();
            socket->write(plan.body.left(first));
            socket->flush();
            // Stalling leaves the socket open with nothing queued; only the client's own time-out
            // can end this download.
            if (plan.stallAfterFirstPiece)
                return;
            // Cutting drops the rest of the body but still disconnects, so the client sees a close
            // before the announced length.
            const QByteArray rest = plan.cutAfterFirstPiece ? QByteArray() : plan.body.mid(first);
            // The socket can disconnect and be deleted before the timer fires; the guard turns the
            // late write into a no-op.
            QPointer<QTcpSocket> guard(socket);
            // The 80 ms pause applies only when part of the body is still unsent. It gives the
            // client time to report a partial percentage before the rest arrives.
            QTimer::singleShot(first < plan.body.size() ? 80 : 0, socket, [guard, rest] {
                if (!guard)
                    return;
                guard->write(rest);
                guard->disconnectFromHost();
            });
        });
    }
    QTcpServer m_server;
};

// Records every path it is asked about, in order, and refuses any path ending with rejectSuffix.
// An empty suffix accepts everything.
class FakeVerifier final : public InstallerSignatureVerifier {
public:
    QStringList checked;
    QString rejectSuffix; // files ending with it are not Apple's
    QCoro::Task<SignatureCheck> verify(QString path) override
    {
        checked << path;
        if (!rejectSuffix.isEmpty() && path.endsWith(rejectSuffix))
            co_return SignatureCheck{false, QStringLiteral("not signed by Apple")};
        co_return SignatureCheck{true, {}};
    }
};

// Pads the fake program with zero bytes up to size. If the program is already larger, max(0, …)
// adds nothing, so the body can exceed size. The default is 100 bytes above the minimum the
// downloader accepts.
QByteArray installerBody(qint64 size = kMinimumInstallerBytes + 100)
{
    // The fake program stands for the installer; the padding gives it the installer's size.
    QByteArray body = readAll(QStringLiteral(QUORVIX_FAKE_PROGRAM));
    body.append(QByteArray(std::max<qint64>(0, size - body.size()), '\0'));
    return body;
}

// One isolated setup environment per test; members are built in declaration order, so the
// temporary folders exist before the constructor body points the context at them.
struct SetupWorld {
    FakeTools tools;
    // "%1" and "%2B" in every path: messages must keep them.
    QTemporaryDir temp{QDir::tempPath() + "/apple 50%1 off A%2B-XXXXXX"};
    QTemporaryDir programFiles;
    LoopbackServer server;
    std::shared_ptr<FakeVerifier> verifier = std::make_shared<FakeVerifier>();
    AppleSupportContext context;
    QList<AppleSupportProgress> progress;

    SetupWorld()
    {
        context.tempFolder = temp.path();
        context.verifier = verifier;
        context.environment = QProcessEnvironment::systemEnvironment();
        // PATH holds only the fake tools folder, so sc and powershell resolve to the fakes and
        // never to the system's programs.
        context.environment.insert("PATH", tools.folder());
        context.environment.insert("ProgramFiles", programFiles.path());
        // Removing ProgramFiles(x86) leaves the temporary ProgramFiles as the only program folder
        // the code can look in.
        context.environment.remove("ProgramFiles(x86)");
        tools.install("sc");
        tools.install("powershell");
        // Creating this folder is what makes supportPathExists report true in the status messages
        // the tests expect.
        QDir().mkpath(programFiles.filePath("Common Files/Apple/Mobile Device Support"));
    }
    QString supportFolder() const { return temp.filePath("Quorvix/AppleSupport"); }
    // The expected download location: the support folder plus the last segment of the default URL
    // path.
    QString installerPath() const { return supportFolder() + "/win64"; }
    // The downloaded installer is the fake program; its scenario lies beside it.
    void installerScenario(const QJsonArray &rules)
    {
        // The scenario file sits beside the installer and wraps the rules as {"rules": [...]}.
        QDir().mkpath(supportFolder());
        QFile file(supportFolder() + "/win64.scenario.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"rules", rules}}).toJson());
    }
    // Reads the calls file the fake program writes, one JSON object per line, and returns each
    // call's argv array. Blank lines are skipped, and a missing file yields no runs.
    QList<QStringList> installerRuns() const
    {
        QList<QStringList> runs;
        for (const QByteArray &line : readAll(supportFolder() + "/win64.calls.jsonl").split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList argv;
            for (const auto &v : QJsonDocument::fromJson(line).object()["argv"].toArray())
                argv << v.toString();
            runs << argv;
        }
        return runs;
    }
    void serviceMissingThenRunning()
    {
        // The first query of the service exits 1, the service being absent; the "times" limit then
        // lets every later query answer RUNNING.
        tools.setRules("sc", {QJsonObject{{"match", QJsonArray{"query", kService}}, {"times", 1}, {"exit", 1}},
                              answerRule({"query", kService}, "SERVICE_NAME: x\n        STATE              : 4  RUNNING\n")});
    }
    AppleSupportSetupResult run()
    {
        // A fresh manager and detector per call over the shared context; every progress report is
        // appended to progress.
        AppleSupportManager manager(server.url(), std::make_shared<AppleSupportDetector>(context), context);
        return await(manager.ensureAppleDeviceSupportInstalled([this](const AppleSupportProgress &p) { progress << p; }));
    }
    // Collapses only adjacent repeats: init, detect, detect, download becomes init, detect,
    // download, while a stage that returns later is listed again.
    QStringList stages() const
    {
        QStringList out;
        for (const auto &p : progress)
            if (out.isEmpty() || out.last() != p.stage)
                out << p.stage;
        return out;
    }
    QString logText() const
    {
        // Yields an empty string unless exactly one log file matches, so a run that wrote two logs
        // fails the log checks.
        const QStringList logs = QDir(temp.filePath("Quorvix/logs")).entryList({"apple_support_*.log"});
        return logs.size() == 1 ? QString::fromUtf8(readAll(temp.filePath("Quorvix/logs/" + logs.first()))) : QString();
    }
};

// Fake powershell output reporting a needed reboot; readsTheRebootFlag shows it is read as
// rebootRequired true.
const QString kPowershellOk =
    R"({"appExitCode":0,"mobileExitCode":3010,"rebootRequired":true,"serviceExists":true,"serviceRunning":true})";

} // namespace

class AppleSupportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A running service ends the run after detection: no request to the server, no powershell
    // call, and exactly two log lines.
    void alreadyInstalledDoesNothingElse()
    {
        SetupWorld world;
        world.tools.setRules("sc", {answerRule({"query", kService}, "STATE : 4 RUNNING\n")});
        const auto result = world.run();
        QCOMPARE(result.state, AppleSupportSetupState::alreadyInstalled);
        QVERIFY(!result.rebootRequired);
        QCOMPARE(result.message, QStringLiteral("Apple device support already installed and running."));
        QCOMPARE(world.stages(), (QStringList{"init", "detect"}));
        QCOMPARE(world.progress.at(1).message,
                 QStringLiteral("Initial status: {installed: true, serviceExists: true, serviceRunning: true, "
                                "supportPathExists: true}"));
        QCOMPARE(world.server.requests, 0);
        QVERIFY(world.tools.argvs("powershell").isEmpty());
        const QStringList lines = world.logText().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // Each line must start with an ISO-like timestamp, the INFO level and the stage in
        // brackets, followed by a space.
        const QRegularExpression format(R"(^\[\d{4}-\d\d-\d\dT[\d:.]+\]\[INFO\]\[(init|detect)\] )");
        for (const QString &line : lines)
            QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
    }

    void installsEndToEnd_data()
    {
        QTest::addColumn<bool>("serviceStartsAfter");
        QTest::newRow("service running afterwards") << true;
        QTest::newRow("service stopped and cannot start") << false;
    }
    // Runs the full path; the expected reboot flag follows the row's value because the
    // stopped-service row also gives powershell output that is not JSON.
    void installsEndToEnd()
    {
        QFETCH(bool, serviceStartsAfter);
        SetupWorld world;
        world.server.plan.body = installerBody();
        // With a 4096-byte first piece the client reports at least one partial percentage before
        // 100.0%.
        world.server.plan.firstPiece = 4096;
        if (serviceStartsAfter) {
            world.serviceMissingThenRunning();
            world.tools.setRules("powershell", {QJsonObject{{"stdout", kPowershellOk + "\r\n"}}});
        } else {
            // The service is missing at first, cannot be started (sc start exits 1) and then
            // queries as STOPPED, so verification logs it as not running.
            world.tools.setRules("sc", {QJsonObject{{"match", QJsonArray{"query", kService}}, {"times", 1}, {"exit", 1}},
                                        answerRule({"start", kService}, "", 1),
                                        answerRule({"query", kService}, "STATE : 1 STOPPED\n")});
            world.tools.setRules("powershell", {QJsonObject{{"stdout", "not json"}}});
        }
        // The rule matches only arguments starting "/extractAll ", so the first two extraction
        // attempts are not given these files and the third produces both packages.
        world.installerScenario(
            {QJsonObject{{"matchRegex", "^/extractAll "},
                         {"mode", "apple-installer"},
                         {"modeArgs", QJsonObject{{"files", QJsonArray{"x64/AppleApplicationSupport64.msi",
                                                                       "x64/AppleMobileDeviceSupport64.MSI"}}}}}});

        const auto result = world.run();
        QCOMPARE(result.state, AppleSupportSetupState::installedNow);
        QCOMPARE(result.rebootRequired, serviceStartsAfter);
        QCOMPARE(result.message, QStringLiteral("Apple device support installed successfully."));
        QCOMPARE(world.stages(), (QStringList{"init", "detect", "download", "extract", "install", "verify"}));
        QCOMPARE(world.server.requests, 1);

        // Progress: the plain message, then percentages up to 100.
        QStringList downloads;
        for (const auto &p : world.progress)
            if (p.stage == QLatin1String("download"))
                downloads << p.message;
        QCOMPARE(downloads.first(), QStringLiteral("Downloading Apple components..."));
        QVERIFY(downloads.size() >= 3);
        QCOMPARE(downloads.last(), QStringLiteral("Downloading Apple components... 100.0%"));

        // The installer ran only after its check, three switches in order.
        const QString extracted = world.installerRuns().first().at(1);
        QCOMPARE(world.installerRuns(), (QList<QStringList>{{"/extract", extracted, "/quiet"},
                                                            {"/extract", extracted},
                                                            {"/extractAll", extracted}}));
        QVERIFY(QFileInfo(extracted).fileName().startsWith("extracted_"));
        const QString app = extracted + "/x64/AppleApplicationSupport64.msi";
        // The upper-case ".MSI" stays as written in the expected path, so the package search keeps
        // the name found on disk.
        const QString mobile = extracted + "/x64/AppleMobileDeviceSupport64.MSI";
        // The installer is verified first, then the application package and then the mobile
        // package, all before powershell runs.
        QCOMPARE(world.verifier->checked, (QStringList{world.installerPath(), app, mobile}));

        const QString script = world.supportFolder() + "/install_apple_support.ps1";
        // The six fixed switches come first, then the script, the mobile package and the log
        // folder, with the application package last.
        QCOMPARE(world.tools.argvs("powershell"),
                 (QList<QStringList>{{"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                                      script, "-MobileSupportMsi", mobile, "-LogDirectory",
                                      world.temp.filePath("Quorvix/logs"), "-AppSupportMsi", app}}));
        QCOMPARE(readAll(script), AppleSupportInstaller::installerScript());
        QVERIFY(readAll(script).contains("msiexec.exe"));

        const QString log = world.logText();
        for (const QString &wanted :
             {QString("[INFO][download] Downloading Apple installer from " + world.server.url().toString()),
              QString("[INFO][download] Downloaded installer: %1 (%2 bytes)").arg(world.installerPath(), QString::number(installerBody().size())),
              QString("[INFO][extract] Using extraction root: " + extracted),
              QString("[INFO][extract] Extraction attempt `/extract ") + extracted + " /quiet` exit=0",
              QString("[INFO][extract] Found MSI files: app=%1 | mobile=%2").arg(app, mobile),
              QString("[INFO][install] PowerShell helper exitCode=0"),
              QString("[INFO][verify] Apple Mobile Device Service running: ") + (serviceStartsAfter ? "true" : "false"),
              QString("[INFO][verify] Final status: {installed: true, serviceExists: true, serviceRunning: %1, "
                      "supportPathExists: true}")
                  .arg(serviceStartsAfter ? "true" : "false")})
            QVERIFY2(log.contains(wanted), qPrintable(wanted + "\n---\n" + log));
        // A finished download leaves no .part file behind.
        QVERIFY(!QFile::exists(world.installerPath() + ".part"));
    }

    void failuresStopTheRun_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("errorLine");
        QTest::addColumn<bool>("installerRan");
        QTest::newRow("HTTP 404") << "404" << "Apple installer download failed: HTTP 404" << false;
        QTest::newRow("small download") << "small" << "Downloaded file is smaller than expected; refusing to use it." << false;
        // Only the prefix is compared, because the reason after it comes from the network layer.
        QTest::newRow("cut short") << "cut" << "Apple installer download failed: " << false;
        QTest::newRow("installer not Apple's") << "badInstaller" << "Apple installer signature check failed: not signed by Apple" << false;
        QTest::newRow("package not Apple's") << "badMsi" << "Apple package signature check failed for" << true;
        QTest::newRow("no packages") << "noMsi" << "Unable to extract required Apple MSI files. Apple installer switches can change over time; log file has full details." << true;
        QTest::newRow("elevation refused") << "psFails" << "Apple support MSI installation failed with exit code 1." << true;
    }
    // Each row breaks one step. The run must end failed with no reboot, log an ERROR line from the
    // manager containing the row's text, and run the installer only when that step comes after
    // extraction.
    void failuresStopTheRun()
    {
        QFETCH(QString, kind);
        QFETCH(QString, errorLine);
        QFETCH(bool, installerRan);
        SetupWorld world;
        world.serviceMissingThenRunning();
        world.server.plan.body = installerBody();
        if (kind == "404")
            world.server.plan.status = 404;
        if (kind == "small")
            world.server.plan.body = installerBody(kMinimumInstallerBytes - 1);
        if (kind == "cut") {
            // The header announces the full body (minimum + 100 bytes) but only minimum + 10
            // arrive, so the transfer ends 90 bytes short.
            world.server.plan.firstPiece = kMinimumInstallerBytes + 10;
            world.server.plan.cutAfterFirstPiece = true;
        }
        if (kind == "badInstaller")
            world.verifier->rejectSuffix = "/win64";
        if (kind == "badMsi")
            world.verifier->rejectSuffix = "AppleMobileDeviceSupport64.msi";
        // stderr always says "refused", but only the psFails row exits 1; the other rows never
        // reach powershell.
        world.tools.setRules("powershell", {QJsonObject{{"stdout", kPowershellOk}, {"stderr", "refused"},
                                                        {"exit", kind == "psFails" ? 1 : 0}}});
        // "^/extract " matches the first two attempts but not "/extractAll". The noMsi row writes
        // no matching package names, so all three attempts run and extraction still fails.
        world.installerScenario({QJsonObject{
            {"matchRegex", "^/extract "},
            {"mode", "apple-installer"},
            {"modeArgs", QJsonObject{{"files", kind == "noMsi" ? QJsonArray{"readme.txt", "AppleOther.msi"}
                                                               : QJsonArray{"AppleMobileDeviceSupport64.msi"}}}}}});

        const auto result = world.run();
        QCOMPARE(result.state, AppleSupportSetupState::failed);
        QVERIFY(!result.rebootRequired);
        const QStringList logs = QDir(world.temp.filePath("Quorvix/logs")).entryList({"apple_support_*.log"});
        // The message names the single log file; logs.value(0) is empty when none exists, which
        // makes the comparison fail.
        QCOMPARE(result.message, "Failed to install Apple device support. See log file: "
                                     + world.temp.filePath("Quorvix/logs/" + logs.value(0)));
        QVERIFY2(world.logText().contains("][ERROR][manager] "), qPrintable(world.logText()));
        QVERIFY2(world.logText().contains(errorLine), qPrintable(world.logText()));
        QCOMPARE(!world.installerRuns().isEmpty(), installerRan);
        QCOMPARE(world.tools.argvs("powershell").size(), kind == "psFails" ? 1 : 0);
        if (kind == "noMsi")
            QCOMPARE(world.installerRuns().size(), 3);
        if (kind == "psFails")
            QVERIFY(world.logText().contains("[WARN][install] stderr: refused"));
        // Nothing unverified or incomplete stays behind to be reused.
        if (!installerRan) {
            QVERIFY(!QFile::exists(world.installerPath()));
            QVERIFY(!QFile::exists(world.installerPath() + ".part"));
        }
    }

    void cachedInstallerBoundary_data()
    {
        QTest::addColumn<qint64>("cachedSize");
        QTest::addColumn<int>("requests");
        QTest::newRow("exactly 20 MiB is reused") << kMinimumInstallerBytes << 0;
        QTest::newRow("one byte less is fetched again") << kMinimumInstallerBytes - 1 << 1;
    }
    // A cached file of at least the minimum size is reused without a request; one byte less is
    // downloaded again.
    void cachedInstallerBoundary()
    {
        QFETCH(qint64, cachedSize);
        QFETCH(int, requests);
        SetupWorld world;
        world.server.plan.body = installerBody();
        QDir().mkpath(world.supportFolder());
        QFile cached(world.installerPath());
        QVERIFY(cached.open(QIODevice::WriteOnly));
        // resize extends the empty file with zero bytes to the exact size under test.
        QVERIFY(cached.resize(cachedSize));
        cached.close();
        // Stop after the download step: the check refuses the file either way.
        world.verifier->rejectSuffix = "/win64";
        auto logger = AppleSupportLogger::create(world.temp.filePath("Quorvix/logs"));
        AppleSupportDownloader downloader(logger, world.context);
        QStringList messages;
        // The downloader must throw GenericError because the verifier refuses the file.
        QVERIFY_THROWS_EXCEPTION(GenericError, await(downloader.downloadInstaller(world.server.url(), [&](const AppleSupportProgress &p) {
                                     messages << p.message;
                                 })));
        QCOMPARE(world.server.requests, requests);
        // The first message is the reuse notice exactly when no request was made.
        QCOMPARE(messages.first() == "Installer already downloaded; reusing cached file.", requests == 0);
        // Reused or fetched, the file at the same path is verified exactly once.
        QCOMPARE(world.verifier->checked, QStringList{world.installerPath()});
    }

    void reportsPercentagesOfTheAnnouncedLength_data()
    {
        QTest::addColumn<bool>("announce");
        QTest::newRow("with a length") << true;
        QTest::newRow("without a length") << false;
    }
    // Percentages come only from an announced length. 375 of 1000 bytes is the 37.5% step; without
    // a length only the plain message appears. The 1000-byte file is then refused as too small.
    void reportsPercentagesOfTheAnnouncedLength()
    {
        QFETCH(bool, announce);
        SetupWorld world;
        world.server.plan.body = QByteArray(1000, 'x');
        world.server.plan.firstPiece = 375;
        world.server.plan.announceLength = announce;
        auto logger = AppleSupportLogger::create(world.temp.filePath("Quorvix/logs"));
        AppleSupportDownloader downloader(logger, world.context);
        QStringList messages;
        try {
            await(downloader.downloadInstaller(world.server.url("/"), [&](const AppleSupportProgress &p) {
                QCOMPARE(p.stage, QStringLiteral("download"));
                messages << p.message;
            }));
            QFAIL("a 1000-byte installer must be refused");
        } catch (const GenericError &e) {
            QCOMPARE(e.message(), QStringLiteral("Downloaded file is smaller than expected; refusing to use it."));
        }
        QCOMPARE(messages.first(), QStringLiteral("Downloading Apple components..."));
        if (announce) {
            QCOMPARE(messages.value(1), QStringLiteral("Downloading Apple components... 37.5%"));
            QCOMPARE(messages.last(), QStringLiteral("Downloading Apple components... 100.0%"));
        } else {
            QCOMPARE(messages.size(), 1);
        }
        // With the URL path "/", nothing is left under this name after the refusal, neither the
        // file nor its .part.
        QVERIFY(!QFile::exists(world.supportFolder() + "/AppleDesktopInstaller.exe"));
        QVERIFY(!QFile::exists(world.supportFolder() + "/AppleDesktopInstaller.exe.part"));
        // More bytes received than announced is still reported as 100.0%.
        QCOMPARE(downloadPercentMessage(2, 1), QStringLiteral("Downloading Apple components... 100.0%"));
    }

    void readsTheRebootFlag_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("reboot");
        QTest::newRow("true") << kPowershellOk << true;
        QTest::newRow("after other lines") << "WARNING: x\r\n" + kPowershellOk + "\r\n" << true;
        QTest::newRow("false") << R"({"rebootRequired":false})" << false;
        QTest::newRow("not a boolean") << R"({"rebootRequired":"true"})" << false;
        QTest::newRow("garbage") << "Access denied" << false;
        QTest::newRow("empty") << "" << false;
    }
    // The flag is taken from the JSON in the output, even when other lines come first. A string
    // "true", unparsable text or empty output all count as false.
    void readsTheRebootFlag()
    {
        QFETCH(QString, output);
        // QTEST compares the result with the row's "reboot" column.
        QTEST(AppleSupportInstaller::rebootRequiredFromOutput(output), "reboot");
    }

    // Without an application package, no -AppSupportMsi switch is passed at all.
    void scriptArgumentsWithoutApplicationPackage()
    {
        const AppleSupportMsiSet msis{std::nullopt, "/x/AppleMobileDeviceSupport64.msi", "/x"};
        const QStringList args = AppleSupportInstaller::powershellArguments("/s/install_apple_support.ps1", msis, "/l");
        QVERIFY(!args.contains("-AppSupportMsi"));
        // mid(6) skips the six fixed switches seen in the end-to-end test; every path is given
        // with native separators.
        QCOMPARE(args.mid(6), (QStringList{QDir::toNativeSeparators("/s/install_apple_support.ps1"), "-MobileSupportMsi",
                                           QDir::toNativeSeparators("/x/AppleMobileDeviceSupport64.msi"), "-LogDirectory",
                                           QDir::toNativeSeparators("/l")}));
    }

    // Each sc query sleeps 300 ms so the two managers' runs overlap. Both must report
    // alreadyInstalled, yet only two sc calls and one log file appear, so the second run does not
    // detect on its own.
    void oneSetupAtATime()
    {
        SetupWorld world;
        world.tools.setRules("sc", {QJsonObject{{"match", QJsonArray{"query", kService}}, {"stdout", "STATE : 4 RUNNING"},
                                                {"sleepMs", 300}}});
        AppleSupportManager first(world.server.url(), std::make_shared<AppleSupportDetector>(world.context), world.context);
        AppleSupportManager second(world.server.url(), std::make_shared<AppleSupportDetector>(world.context), world.context);
        std::optional<AppleSupportSetupResult> a, b;
        auto runA = [&]() -> QCoro::Task<> { a = co_await first.ensureAppleDeviceSupportInstalled({}); };
        auto runB = [&]() -> QCoro::Task<> { b = co_await second.ensureAppleDeviceSupportInstalled({}); };
        auto taskA = runA();
        auto taskB = runB();
        // Spins the event loop for up to 20 s until both coroutines have stored a result.
        QVERIFY(spinUntil([&] { return a && b; }, 20000));
        QCOMPARE(a->state, AppleSupportSetupState::alreadyInstalled);
        QCOMPARE(b->state, AppleSupportSetupState::alreadyInstalled);
        // One detection (two queries), one log file.
        QCOMPARE(world.tools.argvs("sc").size(), 2);
        QCOMPARE(QDir(world.temp.filePath("Quorvix/logs")).entryList({"apple_support_*.log"}).size(), 1);
    }

    // Off Windows, the platform verifier must refuse even a file starting "MZ" and give a reason;
    // on Windows the test body is empty.
    void platformVerifierFailsClosedHere()
    {
#ifndef Q_OS_WIN
        QTemporaryDir dir;
        const QString file = dir.filePath("win64");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("MZ");
        f.close();
        const SignatureCheck check = await(platformSignatureVerifier()->verify(file));
        QVERIFY(!check.trusted);
        QVERIFY(!check.reason.isEmpty());
#endif
    }

    // The stall time-out runs on the application's clock, measured from the last data.
    void stalledDownloadFailsOnTheClock()
    {
        SetupWorld world;
        // While scoped is alive, the fake clock serves as the application's clock, so the stall
        // bound measures only the seconds the test advances.
        FakeClock clock;
        ScopedClock scoped(&clock);
        world.context.downloadStallTimeout = std::chrono::seconds(60);
        world.server.plan.body = installerBody();
        world.server.plan.firstPiece = 4096;
        world.server.plan.stallAfterFirstPiece = true;
        AppleSupportDownloader downloader(AppleSupportLogger::create(world.temp.filePath("Quorvix/logs")), world.context);
        bool dataArrived = false;
        // Data counts as arrived once a percentage message is reported, that is, after the first
        // piece.
        const auto progress = [&](const AppleSupportProgress &p) { dataArrived = dataArrived || p.message.endsWith('%'); };
        try {
            // The third argument runs while the test waits. Advancing one second per call only
            // after data has come checks that the 60 s bound is measured from the last data, not
            // from the start.
            await(downloader.downloadInstaller(world.server.url(), progress), 10000, [&] {
                if (dataArrived)
                    clock.advance(std::chrono::seconds(1));
            });
            QFAIL("expected the download to fail");
        } catch (const GenericError &e) {
            QCOMPARE(e.message(), QStringLiteral("Apple installer download failed: nothing received for 60 s"));
        }
        // A stalled download removes its .part and never reaches the signature check.
        QVERIFY(!QFile::exists(world.installerPath() + ".part"));
        QVERIFY(world.verifier->checked.isEmpty());
    }

    // A download given up while the server goes on sending (headers that never end, so that
    // nothing arrives and the stall bound gives it up) ends at once: the window is never held
    // while the transfer winds down.
    void aDownloadGivenUpNeverHoldsTheWindow()
    {
        SetupWorld world;
        // A one-second stall bound makes the endless-headers service, which sends no body data,
        // end the download quickly.
        world.context.downloadStallTimeout = std::chrono::seconds(1);
        RelentlessService service(RelentlessService::Answer::endlessHeaders);
        AppleSupportDownloader downloader(AppleSupportLogger::create(world.temp.filePath("Quorvix/logs")), world.context);
        // Records the longest gap between event-loop turns from here on, including the wait below.
        LoopProbe probe;
        try {
            await(downloader.downloadInstaller(QUrl(service.baseUrl() + "/itunes/download/win64"), {}), 20000);
            QFAIL("expected the download to fail");
        } catch (const GenericError &e) {
            QCOMPARE(e.message(), QStringLiteral("Apple installer download failed: nothing received for 1 s"));
        }
        // A little longer, for what ending the transfer leaves to the event loop.
        QTest::qWait(200);
        // Giving up must not block the loop longer than kLargestLoopGapMs.
        QVERIFY2(probe.largestGapMs() < kLargestLoopGapMs, qPrintable(probe.report()));
        QVERIFY(!QFile::exists(world.installerPath() + ".part"));
    }

    // An sc that cannot be run says nothing about the driver: the detection fails.
    void scThatCannotStartFailsTheDetection()
    {
        // With sc removed, the query cannot be run at all. The detector throws ProcessError, and
        // the manager passes it on instead of reporting a failed setup, before any download.
        SetupWorld world;
        QVERIFY(QFile::remove(world.tools.toolPath("sc")));
        AppleSupportDetector detector(world.context);
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(detector.detect()));
        QVERIFY_THROWS_EXCEPTION(ProcessError, world.run());
        QCOMPARE(world.server.requests, 0);
    }

    // A manager destroyed while its run waits for a detection: the run ends without it.
    void runOutlivingItsManagerIsAbandoned()
    {
        SetupWorld world;
        // The query exits 1 after 300 ms, so the run is still waiting on detection when the
        // manager is destroyed.
        world.tools.setRules("sc", {QJsonObject{{"match", QJsonArray{"query", kService}}, {"exit", 1}, {"sleepMs", 300}}});
        auto manager = std::make_unique<AppleSupportManager>(
            world.server.url(), std::make_shared<AppleSupportDetector>(world.context), world.context);
        QCoro::Task<AppleSupportSetupResult> run = manager->ensureAppleDeviceSupportInstalled({});
        manager.reset();
        // Awaiting the orphaned run throws AbandonedError, and nothing is downloaded.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(run)));
        QCOMPARE(world.server.requests, 0);
    }
};

// Builds a main without a GUI application; the .moc include is needed because this file declares a
// Q_OBJECT class.
QTEST_GUILESS_MAIN(AppleSupportTest)
#include "tst_apple_support.moc"
