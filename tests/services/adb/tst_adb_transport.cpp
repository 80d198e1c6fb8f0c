/*
 * Tests the ADB transport and its adb:: output readers against a fake adb installed as
 * platform-tools/adb beside the executable. The pure readers (device lists, names, paths, snapshot
 * plans, KMZ streams, mission listings) are driven by data tables. Operations run through Bench,
 * whose fake answers by rules matched on the argv and records every argv it receives, so the tests
 * compare exact command lines and their count. FolderPhone makes the fake serve a temporary folder
 * as the phone's storage, so reads, pulls and pushes touch real files. The last test runs the
 * generated shell texts under /bin/sh, with recording wrappers around the device tools, to show
 * that hostile paths stay single literal arguments.
 */
#include "adb_test_fixture.h"

#include "core/clock.h"
#include "services/adb/adb_mission_streams.h"
#include "services/adb/adb_output.h"
#include "services/adb/adb_transport.h"
#include "support/task_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// The fake's path relative to the tools folder; its rules, scenarios and recorded calls are all
// keyed by it.
const QString kTool = QStringLiteral("platform-tools/adb");
// Expected at the end of push failures that read as a refusal ("Permission denied", "Operation not
// permitted"). Unrelated failures, such as "no devices", come back without it.
const QString kHint = QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
// Expected at the end of every write-verification failure message; it starts with a newline.
const QString kPreferMtp = QStringLiteral("\nHint: if ADB write is unreliable on this device, prefer MTP mode.");

// Builds a fake rule matched by regular expression; the patterns in this file are written against
// the arguments joined by spaces. The stderr key is added only when the text is non-empty, so a
// rule without it prints nothing on standard error.
QJsonObject regexRule(const QString &regex, const QString &out, int exitCode = 0, const QString &err = {})
{
    QJsonObject rule{{"matchRegex", regex}, {"stdout", out}, {"exit", exitCode}};
    if (!err.isEmpty())
        rule.insert(QStringLiteral("stderr"), err);
    return rule;
}

// The argv of one `adb -s <serial> shell <command>`, with the whole device command as a single
// argument.
QStringList shellArgs(const QString &serial, const QString &command)
{
    return {QStringLiteral("-s"), serial, QStringLiteral("shell"), command};
}

// The transport, with the fake installed as the adb beside the executable.
struct Bench {
    AdbFixture fx;
    FakeTools tools;
    // Declared after fx and tools, so the transport is built after the fake is installed and
    // destroyed before it is removed (members are destroyed in reverse order).
    AdbTransport transport;
    // Serial S1 is the one the rules below match with "-s S1".
    Device device{QStringLiteral("S1"), QStringLiteral("Phone"), ConnectionType::adb};

    Bench()
    {
        // The fake goes under platform-tools inside the tools folder. Pointing the platform's
        // executable directory at that folder is what makes the transport find it as its adb.
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
    }
    // Replaces the whole rule list; calls the fake recorded earlier stay until clear().
    void rules(const QJsonArray &list) { tools.setRules(kTool, list); }
    QList<QStringList> argvs() const { return tools.argvs(kTool); }
    // Forgets the recorded calls and the log lines, so the next step is checked on its own. The
    // rules stay in place.
    void clear()
    {
        tools.clearCalls(kTool);
        fx.clearLines();
    }
    // Always the same path, "local file.kmz" in the fixture root, whose name holds a space. Each
    // call truncates and rewrites it, and the QFile closes when the function returns, so the bytes
    // are on disk before the path is used.
    QString localFile(const QByteArray &content)
    {
        const QString path = QDir(fx.root()).filePath(QStringLiteral("local file.kmz"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }
};

// The fake adb serving a folder as the phone, as real adb and a real phone behave.
struct FolderPhone : Bench {
    // Stands for the phone's storage root: device path /sdcard/x lives at storage.path() +
    // "/sdcard/x".
    QTemporaryDir storage;

    explicit FolderPhone(const QJsonObject &extra = {})
    {
        // The folder scenario serves storage for this serial only. The extra options switch the
        // daemon kind (shellV2) or inject transfer faults, such as failTransferAfterBytes.
        tools.setScenario(kTool, adbFolderScenario(storage.path(), device.id, extra));
    }
    // Plain concatenation, so devicePath must begin with '/'.
    QString host(const QString &devicePath) const { return storage.path() + devicePath; }
    void put(const QString &devicePath, const QByteArray &bytes) const
    {
        // Parent folders are made first, so a file can be put at any depth.
        QDir().mkpath(QFileInfo(host(devicePath)).absolutePath());
        QFile file(host(devicePath));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
};

// A missing file yields the "<missing>" marker, so it never compares equal to expected content.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Renders a time as epoch seconds plus "L" for a local-time value or "?" otherwise, and "absent"
// for none. For example, parsing "1700000000\r\n" gives "1700000000L".
QString describe(const std::optional<QDateTime> &time)
{
    return time ? QString::number(time->toSecsSinceEpoch()) + (time->timeSpec() == Qt::LocalTime ? "L" : "?")
                : QStringLiteral("absent");
}

} // namespace

class AdbTransportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- readers of adb output -------------------------------------------------------

    void deviceList_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("controllers");
        // Offline and unauthorized devices drop out, and the second XYZ line is ignored. The
        // model's "_" become spaces in the name, and model DJI_RC_Pro_2 marks XYZ as a controller.
        QTest::newRow("states that drop out, first line wins")
            << "List of devices attached\n\nemulator-5554\toffline\nABC\tunauthorized usb:1-1 transport_id:2\n"
               "XYZ\tdevice usb:1-1 product:x model:DJI_RC_Pro_2 device:rc520 transport_id:1\nXYZ\tdevice model:Other\n"
            << QStringList{"XYZ"} << QStringList{"DJI RC Pro 2"} << QStringList{"XYZ"};
        // The daemon start lines and CRLF endings are skipped. SM_G991B is a phone, so no
        // controller is reported.
        QTest::newRow("CRLF and daemon start noise")
            << "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
               "List of devices attached\r\nR58M\tdevice usb:2-1 product:o1s model:SM_G991B device:o1s transport_id:3\r\n\r\n"
            << QStringList{"R58M"} << QStringList{"SM G991B"} << QStringList{};
        // The "no permissions" state drops the device, even though the line carries usb and
        // transport fields.
        QTest::newRow("no permissions")
            << "List of devices attached\n0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules "
               "wrong?); see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:1\n"
            << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("empty") << "" << QStringList{} << QStringList{} << QStringList{};
        // Control bytes, usage text, colon runs and a line with a single word all yield nothing.
        QTest::newRow("garbage") << "\x01\x02 garbage\nadb: usage\n:::: ::::\nonlyone\n"
                                 << QStringList{} << QStringList{} << QStringList{};
        // Rows without the header, separated by spaces. S1's empty model falls back to the serial
        // as the name, and S2 takes its later model. RM510_DJIRC, device:RC520 and dji-rc-n1 are
        // three spellings that each mark a controller.
        QTest::newRow("model alone, later field wins, controller spellings")
            << "S1 device model: device:x\nS2 device model:A model:B_C\nS3 device model:RM510_DJIRC\n"
               "S4 device model:Foo device:RC520\nS5 device model:dji-rc-n1\n"
            << QStringList{"S1", "S2", "S3", "S4", "S5"} << QStringList{"S1", "B C", "RM510 DJIRC", "Foo", "dji-rc-n1"}
            << QStringList{"S3", "S4", "S5"};
        // As adb prints them: the serial padded to 22 columns, the model with "_" for every
        // character that is not a letter or digit ("Remote DJI-RC N3" on the device).
        QTest::newRow("real devices -l lines")
            << "List of devices attached\n"
               "R5CW31ABCDE            device usb:1-1 product:dm3qxxx model:SM_S911B device:dm3q transport_id:2\n"
               "5YC9KAB0011            device usb:1-2 product:rc_n3 model:Remote_DJI_RC_N3 device:rcn3 transport_id:3\n\n"
            << QStringList{"R5CW31ABCDE", "5YC9KAB0011"} << QStringList{"SM S911B", "Remote DJI RC N3"}
            << QStringList{"5YC9KAB0011"};
    }
    // Collects serials, display names and controller serials in the order the parser returns them,
    // then compares all three lists.
    void deviceList()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, names);
        QFETCH(QStringList, controllers);
        QStringList gotSerials, gotNames, gotControllers;
        for (const auto &device : adb::parseDeviceList(output)) {
            gotSerials << device.serial;
            gotNames << device.displayName();
            if (device.djiRc)
                gotControllers << device.serial;
        }
        QCOMPARE(gotSerials, serials);
        QCOMPARE(gotNames, names);
        QCOMPARE(gotControllers, controllers);
    }

    void deviceName_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("name");
        // Placeholder answers ("null", "NULL", error lines in any case, "unknown", empty) give no
        // name. The daemon line is skipped, and surrounding spaces and CR LF are trimmed while
        // non-ASCII text is kept.
        QTest::newRow("null") << "null\n" << "";
        QTest::newRow("NULL with CRLF") << "NULL\r\n" << "";
        QTest::newRow("error line any case") << "ERROR: no such setting\n" << "";
        QTest::newRow("unknown") << "unknown" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("daemon chatter first") << "* daemon started successfully\r\nPixel 7\r\n" << "Pixel 7";
        QTest::newRow("trimmed, non-ASCII") << "\r\n   Jörg's RC \r\n" << "Jörg's RC";
    }
    void deviceName()
    {
        QFETCH(QString, output);
        QFETCH(QString, name);
        // value_or(QString()) turns "no name" into "", which is how the table writes the rejected
        // rows.
        QCOMPARE(adb::sanitizeDeviceName(output).value_or(QString()), name);
    }

    void smallReaders()
    {
        // The path is wrapped in single quotes, and each embedded ' becomes '\'' (close, escaped
        // quote, reopen), so the shell sees one literal word.
        QCOMPARE(adb::shellQuote(QStringLiteral("/sdcard/a'b")), QStringLiteral("'/sdcard/a'\\''b'"));
        QVERIFY(adb::parseTestAnswer(QStringLiteral("1\r\n")));
        // Only the answer line counts: a warning printed before the "1" still reads as true, while
        // "0" and empty read as false.
        QVERIFY(adb::parseTestAnswer(QStringLiteral("warning: x\n1")));
        QVERIFY(!adb::parseTestAnswer(QStringLiteral("0\n")));
        QVERIFY(!adb::parseTestAnswer(QString()));
        QCOMPARE(describe(adb::parseEpochSeconds(QStringLiteral("1700000000\r\n"))), QStringLiteral("1700000000L"));
        // Rejected: empty, letters, a fraction, a negative number, trailing text, and a 20-digit
        // value too large to hold.
        for (const char *bad : {"", "abc", "12.5", "-5", "1700000000 x", "99999999999999999999"})
            QVERIFY2(!adb::parseEpochSeconds(QString::fromLatin1(bad)), bad);
        // stat's leading number is taken after spaces; the path after it and the line ending are
        // ignored.
        QCOMPARE(adb::parseSize(QStringLiteral("  1234 /sdcard/x\r\n")).value_or(-1), 1234);
        QVERIFY(!adb::parseSize(QStringLiteral("stat: missing")));
        // Names are trimmed and blank lines dropped, but a space inside a name ("a b") is kept.
        QCOMPARE(adb::parseDirectoryNames(QStringLiteral("a b\r\n\r\n  c \n")), (QStringList{"a b", "c"}));
    }

    void pathParts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("base");
        // Surrounding spaces are trimmed before the split.
        QTest::newRow("nested") << " /sdcard/a/b.kmz " << "/sdcard/a" << "b.kmz";
        QTest::newRow("top level") << "/x" << "/" << "x";
        // A path with no slash gets "/" as its parent, as a top-level path does.
        QTest::newRow("no slash") << "x" << "/" << "x";
        // With a trailing slash, the parent is the path without that slash and the base name is
        // the whole input.
        QTest::newRow("trailing slash") << "/a/b/" << "/a/b" << "/a/b/";
    }
    void pathParts()
    {
        QFETCH(QString, path);
        QFETCH(QString, parent);
        QFETCH(QString, base);
        QCOMPARE(adb::remoteParent(path), parent);
        QCOMPARE(adb::remoteBaseName(path), base);
    }

    void snapshotPlans_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("paths");
        const QString w = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/Waypoint/U");
        const QString l = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U");
        // A KMZ under the capitalised "Waypoint" folder plans both spellings: the given one first,
        // with the extension lowered to .kmz.
        QTest::newRow("kmz under Waypoint") << w + "/U.KMZ" << "kmz" << QStringList{w + "/U.kmz", l + "/U.kmz"};
        const QString p = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/U");
        // A preview plans three image extensions under each spelling: the given spelling's three
        // first, then the other's.
        QTest::newRow("preview under waypoint")
            << p + "/U.jpg" << "preview"
            << QStringList{p + "/U.jpg", p + "/U.jpeg", p + "/U.png",
                           "/sdcard/Android/data/dji.go.v5/files/Waypoint/map_preview/U/U.jpg",
                           "/sdcard/Android/data/dji.go.v5/files/Waypoint/map_preview/U/U.jpeg",
                           "/sdcard/Android/data/dji.go.v5/files/Waypoint/map_preview/U/U.png"};
        // Inside app data but under neither spelling, the plan holds only the path itself.
        QTest::newRow("neither spelling") << "/sdcard/Android/data/x/M/M.kmz" << "kmz"
                                          << QStringList{"/sdcard/Android/data/x/M/M.kmz"};
        // Outside Android/data, or for a file that is neither a KMZ nor a preview, there is no
        // plan; the test then compares an empty kind and list.
        QTest::newRow("outside app data") << "/sdcard/Download/U.kmz" << "" << QStringList{};
        QTest::newRow("other file") << "/sdcard/Android/data/x/a.txt" << "" << QStringList{};
    }
    void snapshotPlans()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QStringList, paths);
        const auto plan = adb::snapshotPlan(path);
        QCOMPARE(plan ? plan->kind : QString(), kind);
        QCOMPARE(plan ? plan->paths : QStringList(), paths);
    }

    // ---- operations against the fake adb ----------------------------------------------

    void listingWithFriendlyNames()
    {
        Bench b;
        const QString listing = QStringLiteral(
            "List of devices attached\n\nemulator-5554\toffline\nABC\tunauthorized\n"
            "XYZ\tdevice usb:1-1 product:x model:DJI_RC_Pro_2 device:rc520 transport_id:1\n"
            "R2\tdevice model:Pixel_7 device:panther\nXYZ\tdevice model:Dup\n");
        // Every friendly-name source for XYZ is rejected (null, an error line, daemon chatter, a
        // non-zero exit), so the model name "DJI RC Pro 2" is kept. R2's first source fails with
        // exit 1, and bluetooth_name gives "My RC" once trimmed.
        b.rules({answerRule({"devices", "-l"}, listing),
                 answerRule(shellArgs("XYZ", "settings get global device_name"), "null\n"),
                 answerRule(shellArgs("XYZ", "settings get secure bluetooth_name"), "Error: unknown\n"),
                 answerRule(shellArgs("XYZ", "getprop persist.sys.device_name"), "* daemon started successfully\n"),
                 answerRule(shellArgs("XYZ", "getprop ro.config.marketing_name"), "Nice", 1),
                 answerRule(shellArgs("R2", "settings get global device_name"), "", 1),
                 answerRule(shellArgs("R2", "settings get secure bluetooth_name"), "\r\nMy RC\r\n")});
        const QList<Device> devices = await(b.transport.getConnectedDevices());
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].id, QStringLiteral("XYZ"));
        QCOMPARE(devices[0].name, QStringLiteral("DJI RC Pro 2"));
        QCOMPARE(devices[1].name, QStringLiteral("My RC"));
        QVERIFY(devices[1].connectionType == ConnectionType::adb);
        QVERIFY(AdbTransport::isDjiRcControllerSerial(QStringLiteral("XYZ")));
        QVERIFY(!AdbTransport::isDjiRcControllerSerial(QStringLiteral("R2")));
        // The sources are tried in a fixed order, one device at a time, and stop at the first
        // accepted answer: R2 needs two. The offline, unauthorized and duplicate entries are never
        // queried.
        QCOMPARE(b.argvs(), (QList<QStringList>{{"devices", "-l"},
                                                shellArgs("XYZ", "settings get global device_name"),
                                                shellArgs("XYZ", "settings get secure bluetooth_name"),
                                                shellArgs("XYZ", "getprop persist.sys.device_name"),
                                                shellArgs("XYZ", "getprop ro.config.marketing_name"),
                                                shellArgs("R2", "settings get global device_name"),
                                                shellArgs("R2", "settings get secure bluetooth_name")}));
        QVERIFY(b.fx.logged(
            QStringLiteral("[ADB] detected RC Pro 2 on ADB: serial=XYZ model=DJI_RC_Pro_2 device=rc520")));
        QVERIFY(b.fx.logged(
            QStringLiteral("[ADB] friendly name for R2 resolved via \"settings get secure bluetooth_name\": My RC")));

        // The controller set follows the last listing; a failing listing is an error.
        b.rules({answerRule({"devices", "-l"}, "List of devices attached\n")});
        // A listing without XYZ empties the controller set, so the serial no longer counts as a
        // controller.
        QVERIFY(await(b.transport.getConnectedDevices()).isEmpty());
        QVERIFY(!AdbTransport::isDjiRcControllerSerial(QStringLiteral("XYZ")));
        // A listing that exits 1 throws a ProcessError carrying the listing's argv, the trimmed
        // stderr and the exit code.
        b.rules({answerRule({"devices", "-l"}, "", 1, "error: protocol fault\n")});
        try {
            await(b.transport.getConnectedDevices());
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.arguments(), (QStringList{"devices", "-l"}));
            QCOMPARE(error.message(), QStringLiteral("error: protocol fault"));
            QCOMPARE(error.errorCode(), 1);
        }
    }

    void operationCommandLines_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("argv");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        // The quoted form that shellQuote gives for /sdcard/a'b, used to build every expected
        // command line below.
        const QString q = QStringLiteral("'/sdcard/a'\\''b'");
        // A single shell loop prints the base name of each subfolder. The answer, with CR LF and a
        // blank line, comes back as two names, one of them holding a space.
        QTest::newRow("listDirectories")
            << "listDirectories"
            << shellArgs("S1", "if [ -d " + q + " ]; then for d in " + q
                                   + "/*; do if [ -d \"$d\" ]; then basename \"$d\"; fi; done; fi")
            << "U1\r\n\r\nU 2\n" << "U1|U 2";
        // An empty argv makes the row check only the result, not the command line.
        QTest::newRow("listDirectories of a missing folder") << "listDirectories" << QStringList{} << "" << "";
        // The test prints 1 or 0 itself, so a missing file is a normal answer rather than an error
        // exit.
        QTest::newRow("fileExists") << "fileExists" << shellArgs("S1", "[ -f " + q + " ] && echo 1 || echo 0") << "1\n"
                                    << "true";
        QTest::newRow("fileExists false") << "fileExists" << QStringList{} << "0\n" << "false";
        QTest::newRow("directoryExists") << "directoryExists" << shellArgs("S1", "[ -d " + q + " ] && echo 1 || echo 0")
                                         << "1" << "true";
        // The whole device command is exec-out's one argument: adb quotes any further one itself.
        QTest::newRow("readFileBytes")
            << "readFileBytes"
            << QStringList{"-s", "S1", "exec-out",
                           "if [ -f " + q + " ]; then cat " + q + " 2>/dev/null; s=$?; else s=absent; fi; echo; echo "
                           "\"quorvix-read-status:$s\""}
            << "bytes\nquorvix-read-status:0\n" << "bytes";
        // Empty content reads as absent, and so does the "absent" status.
        QTest::newRow("readFileBytes empty") << "readFileBytes" << QStringList{} << "\nquorvix-read-status:0\n"
                                             << "absent";
        QTest::newRow("readFileBytes missing") << "readFileBytes" << QStringList{} << "\nquorvix-read-status:absent\n"
                                               << "absent";
        // The remove runs only for a regular file; the echoed status line lets a failure show even
        // where adb's exit code does not carry it.
        QTest::newRow("deleteFile") << "deleteFile" << shellArgs("S1", "if [ -f " + q + " ]; then rm -f " + q + "; fi; echo \"quorvix-status:$?\"")
                                    << "" << "done";
        QTest::newRow("createDirectory") << "createDirectory" << shellArgs("S1", "mkdir -p " + q + "; echo \"quorvix-status:$?\"") << "" << "done";
        // stat is tried first, then toybox stat, and only for a path that exists; no output reads
        // as absent.
        QTest::newRow("getLastModified")
            << "getLastModified"
            << shellArgs("S1", "if [ -e " + q + " ]; then (stat -c %Y " + q + " 2>/dev/null || toybox stat -c %Y " + q
                                   + " 2>/dev/null); fi")
            << "1700000000\r\n" << "1700000000L";
        QTest::newRow("getLastModified of a missing path") << "getLastModified" << QStringList{} << "" << "absent";
        // A non-integer answer reads as absent, not as an error.
        QTest::newRow("getLastModified, not an integer") << "getLastModified" << QStringList{} << "12.5" << "absent";
        // touch, then toybox, then busybox, each with its errors silenced.
        QTest::newRow("setFileModifiedNow")
            << "setFileModifiedNow"
            << shellArgs("S1", "if [ -e " + q + " ]; then (touch " + q + " 2>/dev/null || toybox touch " + q
                                   + " 2>/dev/null || busybox touch " + q + " 2>/dev/null); fi")
            << "" << "done";
        // Here the device command is split into separate arguments, with the package dji.go.v5.
        QTest::newRow("forceStopPackage") << "forceStopPackage"
                                          << QStringList{"-s", "S1", "shell", "am", "force-stop", "dji.go.v5"} << ""
                                          << "done";
    }
    void operationCommandLines()
    {
        QFETCH(QString, op);
        QFETCH(QStringList, argv);
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        Bench b;
        // A default answer serves every command, so each row's single command gets that row's
        // answer.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", answer}}}});
        const QString path = QStringLiteral("/sdcard/a'b");
        auto &t = b.transport;
        // A copy with another name is accepted like the original.
        const Device d = b.device.withName(QStringLiteral("renamed"));
        // "done" stands for the operations that return nothing; reaching the compare without an
        // exception is their success.
        QString got = QStringLiteral("done");
        if (op == QLatin1String("listDirectories"))
            got = await(t.listDirectories(d, path)).join(QLatin1Char('|'));
        else if (op == QLatin1String("fileExists"))
            got = await(t.fileExists(d, path)) ? "true" : "false";
        else if (op == QLatin1String("directoryExists"))
            got = await(t.directoryExists(d, path)) ? "true" : "false";
        else if (op == QLatin1String("readFileBytes"))
            got = QString::fromUtf8(await(t.readFileBytes(d, path)).value_or("absent"));
        else if (op == QLatin1String("deleteFile"))
            await(t.deleteFile(d, path));
        else if (op == QLatin1String("createDirectory"))
            await(t.createDirectory(d, path));
        else if (op == QLatin1String("getLastModified"))
            got = describe(await(t.getLastModified(d, path)));
        else if (op == QLatin1String("setFileModifiedNow"))
            await(t.setFileModifiedNow(d, path));
        else if (op == QLatin1String("forceStopPackage"))
            await(t.forceStopPackage(d.id));
        QCOMPARE(got, expected);
        if (!argv.isEmpty())
            QCOMPARE(b.argvs(), QList<QStringList>{argv});
    }

    void transportDestroyedDuringACommand_data()
    {
        QTest::addColumn<QString>("op");
        QTest::newRow("fileExists") << "fileExists";
        QTest::newRow("readFileBytes") << "readFileBytes";
        QTest::newRow("pushFile") << "pushFile";
    }
    void transportDestroyedDuringACommand()
    {
        QFETCH(QString, op);
        Bench b;
        // Every S1 command sleeps 300 ms before answering, so the first one is still running when
        // the transport is destroyed.
        b.rules({QJsonObject{{"matchPrefix", QJsonArray{"-s", "S1"}}, {"sleepMs", 300}, {"stdout", "1\n"}}});
        auto transport = std::make_unique<AdbTransport>();
        const QString path = QStringLiteral("/sdcard/x.kmz");
        const QString local = b.localFile("abc");
        // The coroutine lambda captures nothing and takes its arguments by value, so the coroutine
        // frame owns its own copies. Captures would live in the lambda temporary, which dies at
        // the end of this statement while the task is still suspended.
        QCoro::Task<> running = [](AdbTransport *t, QString which, Device d, QString remote, QString file) -> QCoro::Task<> {
            if (which == QLatin1String("fileExists"))
                co_await t->fileExists(d, remote);
            else if (which == QLatin1String("readFileBytes"))
                co_await t->readFileBytes(d, remote);
            else
                co_await t->pushFile(d, file, remote);
        }(transport.get(), op, b.device, path, local);
        // Waits until the fake has recorded the first command, so the command is known to be in
        // flight.
        QVERIFY(spinUntil([&] { return !b.argvs().isEmpty(); }));
        transport.reset();
        // The pending operation ends with AbandonedError instead of resuming on a destroyed
        // transport.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(running)));
        QCOMPARE(b.argvs().size(), 1); // nothing more ran for the destroyed transport
    }

    void failuresBecomeProcessErrors()
    {
        Bench b;
        // Every command exits 1 with a stderr padded by spaces, so each operation below must
        // surface it as a ProcessError.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"exit", 1}, {"stderr", " error: device offline \n"}}}});
        const QString path = QStringLiteral("/sdcard/x");
        try {
            await(b.transport.fileExists(b.device, path));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            // The test without its echo part.
            QCOMPARE(error.arguments(), shellArgs("S1", "[ -f '/sdcard/x' ]"));
            // The stderr comes back trimmed.
            QCOMPARE(error.message(), QStringLiteral("error: device offline"));
            QCOMPARE(error.errorCode(), 1);
        }
        try {
            await(b.transport.directoryExists(b.device, path));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.arguments(), shellArgs("S1", "[ -d '/sdcard/x' ]"));
        }
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(b.transport.getLastModified(b.device, path)));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(b.transport.listDirectories(b.device, path)));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(b.transport.forceStopPackage(b.device.id)));
        // A read that adb cannot make fails; so does one whose output carries no status.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(b.transport.readFileBytes(b.device, path)));
        // Exit 0 but no status line means the output cannot be trusted; the error's message
        // carries the stdout text.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", "cat: /sdcard/x: No such file or directory\n"}}}});
        try {
            await(b.transport.readFileBytes(b.device, path));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QVERIFY(error.message().contains("No such file or directory"));
        }
        // A status of 1 after partial content is a failed read, not short bytes.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", "half\nquorvix-read-status:1\n"}}}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(b.transport.readFileBytes(b.device, path)));

        // Raw bytes come back exactly, also when they hold the status text themselves.
        const QByteArray raw("\x00\xff\r\n\x1a kmz\nquorvix-read-status:absent\n", 37);
        // Base64 lets arbitrary bytes reach the fake intact. The transport must take only the last
        // status line, and strip only the newline the echo added before it, to give back the 37
        // bytes exactly.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdoutBase64",
            QString::fromLatin1((raw + "\nquorvix-read-status:0\n").toBase64())}}}});
        QCOMPARE(await(b.transport.readFileBytes(b.device, path)).value_or(QByteArray()), raw);
    }

    void djiFlyChecks_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("commands");
        const QStringList pidof{"-s", "S1", "shell", "pidof", "dji.go.v5"};
        const QStringList activities{"-s", "S1", "shell", "dumpsys", "activity", "activities"};
        const QStringList windows{"-s", "S1", "shell", "dumpsys", "window", "windows"};
        // A pid from pidof answers "open" after one command.
        QTest::newRow("pidof") << QJsonArray{answerRule(pidof, "4711\n")} << true << 1;
        // Output of spaces only counts as no pid. The activity dump then names the package in
        // another case as the top resumed activity, which counts, after two commands.
        QTest::newRow("pidof empty, resumed activity")
            << QJsonArray{answerRule(pidof, "  \n"),
                          answerRule(activities, "  topResumedActivity=ActivityRecord{1 u0 DJI.GO.V5/dji.Main t9}\n")}
            << true << 2;
        // The focused-window line naming the package answers "open" after all three checks.
        QTest::newRow("focused window")
            << QJsonArray{answerRule(pidof, "", 1), answerRule(activities, "mResumedActivity: other.app\n"),
                          answerRule(windows, "  mCurrentFocus=Window{a u0 dji.go.v5/dji.Main}\n")}
            << true << 3;
        // The package on a window line that is not the focus does not count.
        QTest::newRow("package on a line without focus")
            << QJsonArray{answerRule(pidof, "", 1), answerRule(activities, "", 1),
                          answerRule(windows, "  Window #3 dji.go.v5\n  mCurrentFocus=Window{b launcher}\n")}
            << false << 3;
        // A failing window dump answers "closed", even though its output names the package.
        QTest::newRow("window dump fails") << QJsonArray{answerRule(pidof, "", 1), answerRule(activities, "", 1),
                                                         answerRule(windows, "mFocusedApp=dji.go.v5", 1)}
                                           << false << 3;
    }
    void djiFlyChecks()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(bool, open);
        QFETCH(int, commands);
        Bench b;
        b.rules(rules);
        QCOMPARE(await(b.transport.isPackageOpen(QStringLiteral("S1"))), open);
        // The command count shows the checks stop at the first one that finds the package.
        QCOMPARE(b.argvs().size(), commands);
    }

    void djiFlyCheckWithoutAdb()
    {
        AdbFixture fx; // nothing anywhere: 127 for every command
        AdbTransport transport;
        // The package checks turn a missing adb (exit 127) into "not open", while the device
        // listing throws with that code.
        QVERIFY(!await(transport.isPackageOpen(QStringLiteral("S1"))));
        QVERIFY(!await(transport.isPackageInForeground(QStringLiteral("S1"))));
        try {
            await(AdbTransport().getConnectedDevices());
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.errorCode(), 127);
        }
    }

    // ---- the push ladder --------------------------------------------------------------

    // The push writes a hidden sibling of this process; one shell run renames it over the
    // mission once its size is right.
    void directPushVerified()
    {
        Bench b;
        const QString local = b.localFile("abc");
        const QString remote = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz");
        // Only the size check is answered with a size; the push and the other commands get the
        // fake's default answer.
        b.rules({regexRule("stat -c %s", "quorvix-upload-size:3\n")});
        await(b.transport.pushFile(b.device, local, remote));
        const auto argvs = b.argvs();
        QCOMPARE(argvs.size(), 4); // push, rename, two snapshot sizes
        QCOMPARE(argvs[0].mid(0, 4), (QStringList{"-s", "S1", "push", local}));
        const QString upload = argvs[0].value(4);
        // The upload goes to a hidden sibling in the mission's own folder, named
        // .quorvix-upload-<this pid>-<number>.kmz, keeping the extension.
        QVERIFY2(QRegularExpression(QStringLiteral("\\A/sdcard/Android/data/dji\\.go\\.v5/files/waypoint/U/\\.quorvix-upload-%1-\\d+\\.kmz\\z")
                                        .arg(QCoreApplication::applicationPid()))
                     .match(upload)
                     .hasMatch(),
                 qPrintable(upload));
        // The second command is the commit built for that sibling and target, with the local size
        // of 3 bytes.
        QCOMPARE(argvs[1], shellArgs("S1", adb::commitUploadCommand(upload, remote, 3)));
        QVERIFY(b.fx.logged("[ADB] write verified for " + remote + ": local=3 remote=3"));
        // After the write, the snapshot logs the size found under each spelling of the folder, the
        // target's first.
        QVERIFY(b.fx.logged("[ADB] snapshot kmz for " + remote + " -> 3B:" + remote
                            + " | 3B:/sdcard/Android/data/dji.go.v5/files/Waypoint/U/U.kmz"));
        // Every push has a sibling of its own.
        b.clear();
        await(b.transport.pushFile(b.device, local, remote));
        // A second push to the same target uses a different sibling name.
        QVERIFY(b.argvs().value(0).value(4) != upload);
    }

    void verificationFailures_data()
    {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QString>("sizeAnswer");
        QTest::addColumn<QString>("remoteText");
        QTest::addColumn<QString>("remote");
        const QString plain = QStringLiteral("/sdcard/Download/x.kmz");
        const QString size = QStringLiteral("quorvix-upload-size:");
        // The remote size of 2 differs from the local 3.
        QTest::newRow("size mismatch") << QByteArray("abc") << size + "2\nquorvix-status:1\n" << "2" << plain;
        // An empty size field reads as "missing".
        QTest::newRow("no upload there") << QByteArray("abc") << size + "\nquorvix-status:1\n" << "missing" << plain;
        // With no answer at all, the remote is also reported as "missing".
        QTest::newRow("no answer") << QByteArray("abc") << "" << "missing" << plain;
        // The size matches, but the status 1 from the rename still fails the write, reported with
        // remote=3.
        QTest::newRow("rename refused") << QByteArray("abc") << size + "3\nquorvix-status:1\n" << "3" << plain;
        // A zero-byte file is verified like any other; here it fails on the rename status.
        QTest::newRow("zero-byte local file") << QByteArray() << size + "0\nquorvix-status:1\n" << "0" << plain;
        // A target holding %1 and %2B must appear literally in the message; a format substitution
        // applied to it would change the text.
        QTest::newRow("a name holding %1 and %2B")
            << QByteArray("abc") << size + "2\n" << "2" << QStringLiteral("/sdcard/Download/50%1 off A%2B.kmz");
    }
    void verificationFailures()
    {
        QFETCH(QByteArray, local);
        QFETCH(QString, sizeAnswer);
        QFETCH(QString, remoteText);
        QFETCH(QString, remote);
        Bench b;
        const QString file = b.localFile(local);
        b.rules({regexRule("stat -c %s", sizeAnswer)});
        try {
            await(b.transport.pushFile(b.device, file, remote));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            const QString what = "ADB write verification failed for " + remote
                                 + ": local=" + QString::number(local.size()) + " remote=" + remoteText;
            QCOMPARE(error.message(), what + kPreferMtp);
            QCOMPARE(error.errorCode(), 1);
            // The error names the logical push of the local file to the target, not the sibling
            // the bytes went to.
            QCOMPARE(error.arguments(), (QStringList{"-s", "S1", "push", file, remote}));
            QVERIFY(b.fx.logged("[ADB] " + what));
        }
    }

    void controllerMissionFilesAreCopiedWithCat()
    {
        Bench b;
        // A listing that shows S1 with model DJI_RC_Pro_2 marks it as a controller. This is what
        // switches its mission pushes to the cat strategy.
        b.rules({answerRule({"devices", "-l"}, "List of devices attached\nS1 device model:DJI_RC_Pro_2 device:rc520\n"),
                 regexRule("stat -c %s", "quorvix-upload-size:3")});
        await(b.transport.getConnectedDevices());
        b.clear();
        const QString local = b.localFile("abc");
        // The /storage/emulated/0 prefix, the upper-case folder names and the .KMZ extension must
        // all still be recognised as a mission file.
        const QString remote = QStringLiteral("/storage/emulated/0/ANDROID/data/dji.go.v5/files/WayPoint/U/U.KMZ");
        await(b.transport.pushFile(b.device, local, remote));
        const auto argvs = b.argvs();
        QVERIFY(argvs.size() >= 3);
        QCOMPARE(argvs[0].mid(0, 4), (QStringList{"-s", "S1", "push", local}));
        const QString temp = argvs[0].value(4);
        // The first push goes to a temporary file under /sdcard/Download, never into the app
        // folder.
        QVERIFY2(QRegularExpression(QStringLiteral("\\A/sdcard/Download/\\.quorvix_push_\\d+_\\d+_\\d+\\.tmp\\z"))
                     .match(temp)
                     .hasMatch(),
                 qPrintable(temp));
        const QString folder = QStringLiteral("/storage/emulated/0/ANDROID/data/dji.go.v5/files/WayPoint/U");
        QCOMPARE(argvs[1].mid(0, 3), (QStringList{"-s", "S1", "shell"}));
        const QString copy = argvs[1].value(3);
        // The sibling keeps the target's upper-case .KMZ extension and sits in the target's folder
        // as given.
        const QRegularExpressionMatch sibling =
            QRegularExpression(" > '(" + QRegularExpression::escape(folder) + "/\\.quorvix-upload-\\d+-\\d+\\.KMZ)';").match(copy);
        QVERIFY2(sibling.hasMatch(), qPrintable(copy));
        QCOMPARE(copy, adb::copyFromTempCommand(temp, sibling.captured(1), remote, 3, true));
        // The temporary file is removed right after the cat, whatever its result; the cat's exit
        // code is kept in rc for the commit steps.
        QVERIFY(copy.startsWith("mkdir -p '" + folder + "' && cat '" + temp + "' > '" + sibling.captured(1) + "'; rc=$?; rm -f '" + temp + "'; "));
        QVERIFY(b.fx.logged("[ADB] force cat-overwrite strategy on " + remote + " (rc_pro_2)"));

        // Two pushes never share a temporary name.
        b.clear();
        await(b.transport.pushFile(b.device, local, remote));
        QVERIFY(b.argvs().value(0).value(4) != temp);
    }

    void refusedDirectPushFallsBackForTheSession()
    {
        Bench b;
        const QString local = b.localFile("abc");
        const QString remote = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz");
        // Only the direct push of a sibling into the waypoint folder is refused, so the
        // download-folder push and the shell copy that follow succeed.
        QJsonObject refused{{"matchRegex", "^-s S1 push .*/waypoint/U/\\.quorvix-upload-"},
                            {"exit", 1},
                            {"stderr", "adb: error: failed to copy: remote couldn't create file: PERMISSION DENIED\n"},
                            {"stdout", "0 files pushed\n"}};
        b.rules({refused, regexRule("stat -c %s", "quorvix-upload-size:3")});
        await(b.transport.pushFile(b.device, local, remote));
        auto argvs = b.argvs();
        // The refused push, the push to the download folder, the copy and rename, two snapshot sizes.
        QCOMPARE(argvs.size(), 5);
        QCOMPARE(argvs[0].mid(0, 4), (QStringList{"-s", "S1", "push", local}));
        const QString temp = argvs[1].value(4);
        // The fallback copies from the temporary file into a new sibling with cp, after making the
        // folder.
        QVERIFY2(argvs[2].value(3).startsWith("mkdir -p '/sdcard/Android/data/dji.go.v5/files/waypoint/U' && (cp '" + temp
                                               + "' '/sdcard/Android/data/dji.go.v5/files/waypoint/U/.quorvix-upload-"),
                 qPrintable(argvs[2].value(3)));
        // A successful fallback sets a per-serial flag that later pushes read.
        QVERIFY(AdbTransport::prefersDownloadCopy(QStringLiteral("S1")));
        const QString facts = QStringLiteral(
            "(exit=1) stderr=\"adb: error: failed to copy: remote couldn't create file: PERMISSION DENIED\" stdout=\"0 files pushed\"");
        QVERIFY(b.fx.logged("[ADB] push fallback on " + remote + " " + facts));
        QVERIFY(b.fx.logged("[ADB] enabling session workaround for S1 after fallback success: direct push failed " + facts));

        // Later pushes into an app folder skip the direct push; others still push directly.
        b.clear();
        const QString preview = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/U/U.jpg");
        await(b.transport.pushFile(b.device, local, preview));
        // The first 26 characters, "/sdcard/Download/" (17) plus ".quorvix_" (9), show the push
        // went straight to the download folder.
        QCOMPARE(b.argvs().value(0).value(4).left(26), QStringLiteral("/sdcard/Download/.quorvix_"));
        QVERIFY(b.fx.logged("[ADB] session workaround active on S1: direct push skipped for " + preview));
        b.clear();
        await(b.transport.pushFile(b.device, local, QStringLiteral("/sdcard/DCIM/x.kmz")));
        QCOMPARE(b.argvs().value(0).mid(0, 4), (QStringList{"-s", "S1", "push", local}));
        // /sdcard/DCIM is not an app folder, so the flag does not apply and the push goes to a
        // sibling there.
        QVERIFY(b.argvs().value(0).value(4).startsWith("/sdcard/DCIM/.quorvix-upload-"));
    }

    void pushFailures_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("commands");
        const QString app = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz");
        // Outside app data there is no fallback: one command, and the error passes through
        // trimmed.
        QTest::newRow("unrelated failure outside app data")
            << "/sdcard/DCIM/x.kmz" << QJsonArray{regexRule("^-s S1 push", "", 1, "adb: error: no devices/emulators found\n")}
            << "adb: error: no devices/emulators found" << 1 << 1;
        // A refusal keeps its text with the newline and has the hint appended.
        QTest::newRow("refusal outside app data gets the hint")
            << "/sdcard/DCIM/x.kmz" << QJsonArray{regexRule("^-s S1 push", "", 1, "Permission denied\n")}
            << "Permission denied\n" + kHint << 1 << 1;
        // Into app data, a failure that is not a refusal does not fall back: one command only.
        QTest::newRow("unrelated failure into app data")
            << app << QJsonArray{regexRule("^-s S1 push", "", 1, "adb: error: device offline\n")}
            << "adb: error: device offline" << 1 << 1;
        // The direct push fails with no stderr and the fallback push fails too. Its stderr becomes
        // the error, and since nothing reached the device there is no removal command: two
        // commands.
        QTest::newRow("push to the download folder fails: nothing to remove")
            << app
            << QJsonArray{regexRule("^-s S1 push .* /sdcard/Android", "", 1, ""),
                          regexRule("^-s S1 push .*quorvix_push_", "", 1, "no space left\n")}
            << "no space left" << 1 << 2;
        // The shell copy fails with "Operation not permitted", so the hint is added. The temporary
        // file's removal is part of that same copy command, so three commands in all.
        QTest::newRow("shell copy fails: the hint, and the removal is in the same command")
            << app
            << QJsonArray{regexRule("^-s S1 push .* /sdcard/Android", "", 1, "remote fchown failed\n"),
                          regexRule("^-s S1 shell mkdir", "", 1, "cp: /sdcard/Android/data/x: Operation not permitted\n")}
            << "cp: /sdcard/Android/data/x: Operation not permitted\n" + kHint << 1 << 3;
    }
    void pushFailures()
    {
        QFETCH(QString, remote);
        QFETCH(QJsonArray, rules);
        QFETCH(QString, message);
        QFETCH(int, code);
        QFETCH(int, commands);
        Bench b;
        const QString local = b.localFile("abc");
        b.rules(rules);
        try {
            await(b.transport.pushFile(b.device, local, remote));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.message(), message);
            QCOMPARE(error.errorCode(), code);
        }
        const auto argvs = b.argvs();
        QCOMPARE(argvs.size(), commands);
        // With three commands, the copy command must remove the temporary file pushed by the
        // second.
        if (commands == 3)
            QVERIFY(argvs[2].value(3).contains("; rc=$?; rm -f '" + argvs[1].value(4) + "'; "));
        // A failed fallback leaves the per-serial flag unset.
        QVERIFY(!AdbTransport::prefersDownloadCopy(QStringLiteral("S1")));
    }

    // ---- hostile paths reach the device shell as one literal path -----------------------

    // ---- against adb and a phone as they really behave -----------------------------------

    void readsAreByteExact_data()
    {
        // Toggles whether the fake behaves as a daemon with the shell protocol, which passes the
        // device's exit codes through, or as an old one that exits 0.
        QTest::addColumn<bool>("shellV2");
        QTest::newRow("shell protocol") << true;
        QTest::newRow("old daemon") << false;
    }
    void readsAreByteExact()
    {
        QFETCH(bool, shellV2);
        FolderPhone phone(QJsonObject{{"shellV2", shellV2}});
        // 15 bytes given by length, since they hold a NUL, a CR, LF and a 0x1a byte.
        const QByteArray raw("PK\x03\x04\x00\xff\r\n\n\x1a end", 15);
        // A name holding %1, a quote and %2B.
        const QString odd = QStringLiteral("/sdcard/Download/50%1 it's A%2B.kmz");
        phone.put(odd, raw);
        phone.put("/sdcard/Download/empty.kmz", "");
        QDir().mkpath(phone.host("/sdcard/Download/folder.kmz"));
        auto &t = phone.transport;
        QCOMPARE(await(t.readFileBytes(phone.device, odd)).value_or("<absent>"), raw);
        // A missing file, an empty one and a folder all read as absent.
        QVERIFY(!await(t.readFileBytes(phone.device, "/sdcard/Download/missing.kmz")));
        QVERIFY(!await(t.readFileBytes(phone.device, "/sdcard/Download/empty.kmz")));
        QVERIFY(!await(t.readFileBytes(phone.device, "/sdcard/Download/folder.kmz")));
        // A device adb cannot reach is an error, not an absent file.
        const Device gone{QStringLiteral("GONE"), QStringLiteral("x"), ConnectionType::adb};
        // GONE is a serial the folder scenario does not serve.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(t.readFileBytes(gone, odd)));
        QVERIFY(await(t.fileExists(phone.device, odd)));
        // Only subfolders are listed; /sdcard holds just Download.
        QCOMPARE(await(t.listDirectories(phone.device, "/sdcard")), QStringList{"Download"});
    }

    void failedPullKeepsTheLocalFile_data()
    {
        QTest::addColumn<QJsonObject>("modeArgs");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("message"); // part of the error's text
        // In every row the pull fails. The checks are that the message holds the given text and
        // that the user's local file is untouched.
        QTest::newRow("transfer breaks off") << QJsonObject{{"failTransferAfterBytes", 3}} << "/sdcard/m.kmz"
                                             << "adb: error: cannot create";
        // The old client prints some errors on standard output; they must still reach the message.
        QTest::newRow("remote missing, error on standard output")
            << QJsonObject{} << "/sdcard/none.kmz" << "adb: error: failed to stat remote object '/sdcard/none.kmz'";
        QTest::newRow("remote missing, error on standard error")
            << QJsonObject{{"errorsOnStderr", true}} << "/sdcard/none.kmz" << "failed to stat remote object";
    }
    void failedPullKeepsTheLocalFile()
    {
        QFETCH(QJsonObject, modeArgs);
        QFETCH(QString, remote);
        QFETCH(QString, message);
        FolderPhone phone(modeArgs);
        phone.put("/sdcard/m.kmz", "device mission");
        const QString local = phone.localFile("user's own file");
        try {
            await(phone.transport.pullFile(phone.device, local, remote));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }
        // The local file keeps its old content, so a pull must not write the local path until the
        // transfer has succeeded.
        QCOMPARE(contentOf(local), QByteArray("user's own file"));
    }

    void pullReplacesTheLocalFile()
    {
        FolderPhone phone;
        phone.put("/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz", "device mission");
        const QString local = phone.localFile("old");
        // The mission is stored under "waypoint" but asked for under "Waypoint". The recorded pull
        // below shows the existing lowercase spelling is the one read.
        await(phone.transport.pullFile(phone.device, local, "/sdcard/Android/data/dji.go.v5/files/Waypoint/U/U.kmz"));
        QCOMPARE(contentOf(local), QByteArray("device mission"));
        // The pull creates a local folder that does not yet exist.
        const QString deeper = QDir(phone.fx.root()).filePath("new folder/a.kmz");
        await(phone.transport.pullFile(phone.device, deeper, "/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz"));
        QCOMPARE(contentOf(deeper), QByteArray("device mission"));
        // adb wrote into a private folder first, the local path came last.
        const QStringList pull = phone.argvs().last();
        QCOMPARE(pull.mid(0, 4), (QStringList{"-s", "S1", "pull", "/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz"}));
        QVERIFY(pull.value(4).endsWith("/a.kmz"));
        // adb's destination is a file of the same name elsewhere, not the final local path.
        QVERIFY(pull.value(4) != deeper);
    }

    void oldDaemonFailuresAreSeen()
    {
        // Without the shell protocol adb exits 0 whatever the command did.
        FolderPhone phone(QJsonObject{{"shellV2", false}});
        phone.put("/sdcard/Download/file.kmz", "x");
        try {
            // mkdir under a regular file fails. With an old daemon the exit is 0, so the error
            // comes from the status the command echoes, and carries the shell's "Not a directory"
            // text.
            await(phone.transport.createDirectory(phone.device, "/sdcard/Download/file.kmz/sub"));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.errorCode(), 1);
            QVERIFY2(error.message().contains("Not a directory"), qPrintable(error.message()));
        }
        await(phone.transport.createDirectory(phone.device, "/sdcard/Download/new/sub"));
        QVERIFY(QFileInfo(phone.host("/sdcard/Download/new/sub")).isDir());
        await(phone.transport.deleteFile(phone.device, "/sdcard/Download/file.kmz"));
        QVERIFY(!QFileInfo::exists(phone.host("/sdcard/Download/file.kmz")));
    }

    void pushOntoAFolderLeavesNoStrayCopy()
    {
        FolderPhone phone;
        const QString remote = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/U/U.kmz");
        // A folder stands at the mission's path, so the push must fail without writing inside it.
        QDir().mkpath(phone.host(remote));
        const QString local = phone.localFile("new mission");
        try {
            await(phone.transport.pushFile(phone.device, local, remote));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QVERIFY2(error.message().contains("A folder stands at " + remote + "; nothing was written inside it"),
                     qPrintable(error.message()));
        }
        // No sibling is left inside that folder or next to it: the parent holds only the U.kmz
        // folder.
        QCOMPARE(QDir(phone.host(remote)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
        QCOMPARE(QDir(phone.host(remote + "/..")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"U.kmz"});
        // A push onto a file replaces it.
        const QString other = QStringLiteral("/sdcard/Download/x.kmz");
        await(phone.transport.pushFile(phone.device, local, other));
        QCOMPARE(contentOf(phone.host(other)), QByteArray("new mission"));
    }

    // On the device as it really behaves: a push that ends part-way (its link dropped, its
    // client killed) leaves the mission as it was, and a short upload never replaces it;
    // siblings that other runs left go with the next upload into the folder.
    void endedPushLeavesTheMissionWhole_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("goesThrough");
        QTest::newRow("whole push") << QJsonObject{} << true;
        QTest::newRow("whole push, old daemon") << QJsonObject{{"shellV2", false}} << true;
        QTest::newRow("link dropped before the first byte") << QJsonObject{{"failTransferAfterBytes", 0}} << false;
        QTest::newRow("link dropped half-way") << QJsonObject{{"failTransferAfterBytes", 5}} << false;
        QTest::newRow("client killed half-way") << QJsonObject{{"killTransferAfterBytes", 5}} << false;
    }
    void endedPushLeavesTheMissionWhole()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, goesThrough);
        FolderPhone phone(fault);
        const QString remote = QStringLiteral("/sdcard/DJI/waypoint/U/U.kmz");
        phone.put(remote, "old");
        // A sibling left by another run, with a pid other than this process's. A push that goes
        // through removes it.
        const QString ended = QStringLiteral("/sdcard/DJI/waypoint/U/.quorvix-upload-2147483647-1.kmz");
        phone.put(ended, "cut");
        const QString local = phone.localFile("new mission");
        try {
            await(phone.transport.pushFile(phone.device, local, remote));
            QVERIFY(goesThrough);
        } catch (const ProcessError &) {
            QVERIFY(!goesThrough);
        }
        // A failed push leaves the old mission as it was.
        QCOMPARE(contentOf(phone.host(remote)), goesThrough ? QByteArray("new mission") : QByteArray("old"));
        const QStringList left = QDir(phone.host("/sdcard/DJI/waypoint/U")).entryList(QDir::Files | QDir::Hidden);
        const QStringList whole{"U.kmz"};
        const QStringList withLeftover{".quorvix-upload-2147483647-1.kmz", "U.kmz"};
        // After a whole push only the mission remains. After a failed one, the old leftover is
        // still there and no sibling of this run is added.
        QCOMPARE(left, goesThrough ? whole : withLeftover);
    }

    // adb prints no progress to a pipe: a transfer is given 12 s and its bytes at 1 MiB/s, so a
    // slow link that moves them is never cut.
    void slowLinkMovesABigMission()
    {
        // The fake moves 4,000,000 bytes a second.
        FolderPhone phone(QJsonObject{{"transferBytesPerSecond", 4000000}});
        const QString remote = QStringLiteral("/sdcard/DJI/waypoint/U/U.kmz");
        phone.put(remote, "old");
        // 60,000,000 bytes take about 15 s at that rate; hence the 14 s floor checked below. The
        // bound is 12 s plus 60e6 / 1,048,576, about 57 s, so roughly 69 s, well above 15 s.
        const QByteArray mission(60000000, 'm');
        const QString local = phone.localFile(mission);
        QElapsedTimer took;
        took.start();
        // The wait is scaled from 120 s, so the test's own timeout stays above the transfer's
        // bound.
        await(phone.transport.pushFile(phone.device, local, remote), scaledMs(120000));
        QVERIFY2(took.elapsed() > 14000, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(QFileInfo(phone.host(remote)).size(), qint64(mission.size()));
    }

    // A link that stops moving bytes fails the transfer at its bound: 12 s and 1 s for the MiB.
    void stalledTransferFailsAtItsBound_data()
    {
        QTest::addColumn<bool>("push");
        QTest::newRow("push") << true;
        QTest::newRow("pull") << false;
    }
    void stalledTransferFailsAtItsBound()
    {
        using namespace std::chrono_literals;
        QFETCH(bool, push);
        FakeClock clock;
        ScopedClock scoped(&clock);
        // After 256 KiB the fake stops moving bytes without ending the transfer.
        FolderPhone phone(QJsonObject{{"stallTransferAfterBytes", 256 * 1024}});
        const QString remote = QStringLiteral("/sdcard/DJI/waypoint/U/U.kmz");
        // 1 MiB gives a bound of 12 s plus 1 s, 13 s in all, measured on the fake clock.
        const QByteArray mission(1024 * 1024, 'm');
        phone.put(remote, push ? QByteArray("old") : mission);
        const QString local = phone.localFile(push ? mission : QByteArray("mine"));
        bool done = false;
        std::optional<ProcessError> failure;
        // The lambda captures nothing and takes its arguments by value, for the same reason as
        // above. The error and the end are written through pointers, so the test can inspect them
        // after spinning.
        QCoro::Task<> transfer = [](AdbTransport *t, Device d, bool up, QString l, QString r, bool *ended,
                                    std::optional<ProcessError> *error) -> QCoro::Task<> {
            try {
                if (up)
                    co_await t->pushFile(d, l, r);
                else
                    co_await t->pullFile(d, l, r);
            } catch (const ProcessError &e) {
                *error = e;
            }
            *ended = true;
        }(&phone.transport, phone.device, push, local, remote, &done, &failure);
        // The fake creates an .stalled marker file once it stops, so the clock is advanced only
        // while the transfer is stuck.
        QVERIFY(spinUntil([&] { return QFileInfo::exists(phone.tools.folder() + "/platform-tools/adb.stalled"); }));
        // 12999 ms is one millisecond short of the 13 s bound, so nothing may end within 200 ms.
        clock.advance(12999ms);
        QVERIFY(!spinUntil([&] { return done; }, 200));
        clock.advance(1ms);
        QVERIFY(spinUntil([&] { return done; }));
        QVERIFY(failure);
        // 124 is the exit code used for a timed-out transfer.
        QCOMPARE(failure->errorCode(), 124);
        QVERIFY2(failure->message().contains("timed out after 13s"), qPrintable(failure->message()));
        if (push) {
            // A timed-out push leaves the mission and no sibling; a timed-out pull leaves the
            // local file.
            QCOMPARE(contentOf(phone.host(remote)), QByteArray("old"));
            QCOMPARE(QDir(phone.host("/sdcard/DJI/waypoint/U")).entryList(QDir::Files | QDir::Hidden), QStringList{"U.kmz"});
        } else {
            QCOMPARE(contentOf(local), QByteArray("mine"));
        }
    }

    // However many roots and KMZs, each command stays short enough for an older device, and
    // every root and every KMZ is in exactly one of them, in order.
    void catalogueCommandsStayShort()
    {
        QStringList roots;
        // 40 roots, each with a 60-character segment, are together too long for one command, so
        // the listing must split.
        for (int i = 0; i < 40; ++i)
            roots << QStringLiteral("/sdcard/Android/data/pkg%1/files/%2").arg(i).arg(QString(60, QLatin1Char('w')));
        const QStringList listing = adb::missionListingCommands(roots);
        QVERIFY(listing.size() > 1);
        QString all;
        for (const QString &command : listing) {
            QVERIFY(command.toUtf8().size() <= adb::kMaxCommandBytes);
            QVERIFY(command.endsWith(QLatin1String("echo quorvix-list-end")));
            all += command;
        }
        for (int i = 0; i < roots.size(); ++i)
            QCOMPARE(all.count(QStringLiteral("w %1 %2;").arg(i).arg(adb::shellQuote(roots[i]))), 1);

        QList<adb::KmzReadRef> refs;
        // 500 references: 0–199 under root 0, 200–399 under root 1, 400–499 under root 2. Each has
        // an 8-digit padded name and a size of 1 MiB.
        for (int i = 0; i < 500; ++i)
            refs << adb::KmzReadRef{roots.at(i / 200), QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QLatin1Char('0')),
                                    qint64(1) << 20};
        // With a 64 MiB bound and 1 MiB per file, a batch holds at most 64 files. That is the
        // limit checked below, besides the command length.
        const auto batches = adb::kmzReadBatches(refs, QStringLiteral("quorvix-frame-x"), qint64(64) << 20);
        QList<int> indexes;
        for (const auto &batch : batches) {
            QVERIFY(batch.command.toUtf8().size() <= adb::kMaxCommandBytes);
            QVERIFY(batch.indexes.size() <= 64);
            // Each batch sets R to the root of its first reference.
            QVERIFY(batch.command.contains(QStringLiteral("R=%1;").arg(adb::shellQuote(refs.at(batch.indexes.first()).root))));
            indexes << batch.indexes;
        }
        // The batches together hold every index once, in order 0..499.
        QCOMPARE(indexes.size(), refs.size());
        for (int i = 0; i < indexes.size(); ++i)
            QCOMPARE(indexes.at(i), i);

        // The same for the one-cat reads by name: one root to a command.
        indexes.clear();
        for (const auto &batch : adb::kmzBulkReadBatches(refs, QStringLiteral("quorvix-frame-x"), qint64(64) << 20)) {
            QVERIFY(batch.command.toUtf8().size() <= adb::kMaxCommandBytes);
            QVERIFY(batch.indexes.size() <= 64);
            for (int index : batch.indexes)
                QCOMPARE(refs.at(index).root, refs.at(batch.indexes.first()).root);
            // Every entry's group is the batch's first index, since a batch never mixes roots.
            QCOMPARE(batch.groups, QList<int>(batch.indexes.size(), batch.indexes.first()));
            indexes << batch.indexes;
        }
        QCOMPARE(indexes.size(), refs.size());
        for (int i = 0; i < indexes.size(); ++i)
            QCOMPARE(indexes.at(i), i);
    }

    // Frames are taken by boundary and index only: a stream cut short, out of order or with
    // frames of another boundary is incomplete, and keeps only the frames that came whole before.
    void kmzStreams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("expected"); // per index: bytes, "<absent>", "<failed N>", "-" when it did not come
        QTest::addColumn<bool>("complete");
        // The boundary the parser is told to accept; only lines that begin with it are framing.
        const QByteArray b = "quorvix-frame-77";
        // Frame 0's bytes are "AB\n": the newline just before the end line is a separator. Frame 2
        // is empty and ends with code 1, so it reads as failed 1. The noise line between frames is
        // ignored, and the done line marks the stream complete.
        QTest::newRow("files, a gap and a failure")
            << b + ":0:file\nAB\n\n" + b + ":0:end:0\n" + b + ":1:absent\nnoise\n" + b + ":2:file\n\n" + b + ":2:end:1\n" + b + ":done\n"
            << "AB\n|<absent>|<failed 1>" << true;
        // A line that starts with another boundary is content.
        QTest::newRow("bytes like another boundary stay bytes")
            << b + ":0:file\nquorvix-frame-78:1:end:0\n\n" + b + ":0:end:0\n" + b + ":1:absent\n" + b + ":2:absent\n" + b + ":done\n"
            << "quorvix-frame-78:1:end:0\n|<absent>|<absent>" << true;
        // Without the done line the stream is incomplete, yet the whole frames are kept.
        QTest::newRow("no end line") << b + ":0:absent\n" + b + ":1:absent\n" + b + ":2:absent\n" << "<absent>|<absent>|<absent>" << false;
        QTest::newRow("an index missing") << b + ":0:absent\n" + b + ":2:absent\n" + b + ":done\n" << "<absent>|-|<absent>" << false;
        // When an index repeats, parsing stops: only the first frame 0 is kept.
        QTest::newRow("an index twice")
            << b + ":0:absent\n" + b + ":0:absent\n" + b + ":1:absent\n" + b + ":done\n" << "<absent>|-|-" << false;
        QTest::newRow("a frame cut short") << b + ":0:absent\n" + b + ":1:file\nAB" << "<absent>|-|-" << false;
        // A frame header arriving before frame 0's end line stops parsing, so even frame 0 is
        // dropped.
        QTest::newRow("a frame ended by the next one")
            << b + ":0:file\nAB\n" + b + ":1:absent\n" + b + ":0:end:0\n" + b + ":2:absent\n" + b + ":done\n" << "-|-|-" << false;
    }
    void kmzStreams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, expected);
        // The expected indexes 0, 1 and 2; others are not looked up.
        const auto files = adb::parseKmzStream(stream, QStringLiteral("quorvix-frame-77"), {0, 1, 2});
        QFETCH(bool, complete);
        QCOMPARE(files.complete, complete);
        QStringList got;
        for (int i = 0; i < 3; ++i) {
            if (!files.files.contains(i)) {
                got << QStringLiteral("-");
                continue;
            }
            const adb::StreamedFile file = files.files.value(i);
            switch (file.status) {
            case adb::StreamedFile::Status::bytes:
                got << QString::fromLatin1(file.bytes);
                break;
            case adb::StreamedFile::Status::absent:
                got << QStringLiteral("<absent>");
                break;
            case adb::StreamedFile::Status::failed:
                got << QStringLiteral("<failed %1>").arg(file.detail);
                break;
            }
        }
        QCOMPARE(got.join('|'), expected);
    }

    // The one-cat stream: a slice counts only under its own mission's sum; every size moves the
    // cut, whoever's it is; a stream cut short or out of order is incomplete and keeps what
    // was confirmed before.
    void kmzBulkStreams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("expected"); // the bytes of references 0..2, "-" when unconfirmed
        QTest::addColumn<bool>("complete");
        const QByteArray b = "quorvix-frame-77:";
        // Hex MD5 of the bytes, in the form the sum lines carry.
        const auto md5 = [](const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex(); };
        const QByteArray a = "a/a.kmz", c = "c/c.kmz", x = "x/x.kmz";
        // One section, numbered n: a sizes header and "<size> <name>" lines, a data header and the
        // bytes joined together plus a newline, then a sums header and md5sum-style "<hex>
        // <name>" lines.
        const auto section = [&](const QByteArray &n, const QByteArray &sizes, const QByteArray &data, const QByteArray &sums) {
            return b + "sizes:" + n + "\n" + sizes + b + "data:" + n + "\n" + data + "\n" + b + "sums:" + n + ":0\n" + sums;
        };
        const QByteArray done = b + "done\n";
        // The data "AAxxx" is cut by the sizes: 2 bytes to a and 3 to x. x's slice counts for x
        // even though only a, b and c are looked up. Section 2 becomes group 2.
        QTest::newRow("two roots, a name not asked for")
            << section("0", "2 " + a + "\n3 " + x + "\n", "AAxxx", md5("AA") + "  " + a + "\n" + md5("xxx") + "  " + x + "\n")
                   + section("2", "1 " + c + "\n", "C", md5("C") + "  " + c + "\n") + done
            << "AA|-|C" << true;
        // The bytes "AB" do not match the sum of "AA", so nothing is confirmed.
        QTest::newRow("bytes that are not the file's")
            << section("0", "2 " + a + "\n", "AB", md5("AA") + "  " + a + "\n") + section("2", "", "", "") + done
            << "-|-|-" << true;
        // One byte where the sizes promise two confirms nothing.
        QTest::newRow("fewer bytes than sizes")
            << section("0", "2 " + a + "\n", "A", md5("A") + "  " + a + "\n") + done << "-|-|-" << true;
        QTest::newRow("no sums") << section("0", "1 " + a + "\n", "A", "") + done << "-|-|-" << true;
        // 22 bytes, "quorvix-frame-78:" (17) plus "done\n" (5), count as data.
        QTest::newRow("bytes like another boundary stay bytes")
            << section("0", "22 " + a + "\n", "quorvix-frame-78:done\n", md5("quorvix-frame-78:done\n") + "  " + a + "\n") + done
            << "quorvix-frame-78:done\n|-|-" << true;
        // An "over" line reports a file left out for the bound; it neither breaks the stream nor
        // adds to it.
        QTest::newRow("bytes that would pass the bound are not sent")
            << section("0", "2 " + a + "\n", "AA", md5("AA") + "  " + a + "\n") + b + "over:2\n" + done << "AA|-|-" << true;
        // a/b.kmz is not a mission's name, since the folder and the file differ.
        QTest::newRow("not a mission's name")
            << section("0", "1 a/b.kmz\n", "A", md5("A") + "  a/b.kmz\n") + done << "-|-|-" << true;
        QTest::newRow("no end line: what came is kept")
            << section("0", "1 " + a + "\n", "A", md5("A") + "  " + a + "\n") << "A|-|-" << false;
        // Only whole sum lines count: the cut second line confirms nothing, while a's is kept.
        QTest::newRow("cut in the sums: whole sum lines count")
            << section("0", "1 " + a + "\n2 b/b.kmz\n", "Abb", md5("A") + "  " + a + "\n" + md5("bb") + "  b/b.k")
            << "A|-|-" << false;
        // The done line arrives where the sums should follow, so the stream is incomplete and
        // nothing is confirmed.
        QTest::newRow("bytes ended by the end line")
            << b + "sizes:0\n1 " + a + "\n" + b + "data:0\nA\n" + done << "-|-|-" << false;
    }
    void kmzBulkStreams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, expected);
        QFETCH(bool, complete);
        const auto files = adb::parseKmzBulkStream(stream, QStringLiteral("quorvix-frame-77"));
        QCOMPARE(files.complete, complete);
        QStringList got;
        // Looks up a and b in group 0 and c in group 2, writing "-" where a file is absent.
        for (const auto &[group, uuid] : {std::pair{0, "a"}, std::pair{0, "b"}, std::pair{2, "c"}}) {
            const QHash<QString, QByteArray> streamed = files.files.value(group);
            got << (streamed.contains(uuid) ? QString::fromLatin1(streamed.value(uuid)) : QStringLiteral("-"));
        }
        QCOMPARE(got.join('|'), expected);
    }

    // Listings as old and new daemons print them: CR LF, chatter, stat lines with what is no time.
    void missionListings()
    {
        const QString a = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000002");
        const QString c = QStringLiteral("11111111-2222-3333-4444-555555555555");
        // Root 0 never has a header, so it does not exist. Root 7 is beyond the two slots, so its
        // lines are ignored and a's preview stays "jpeg". A "-" preview means none, and an mtime
        // of -5 means no time. The daemon line and CR LF endings are skipped.
        const QString output = "quorvix-root:1\r\nm " + a + " jpeg\r\nm " + c + " -\r\n* daemon started successfully\r\n"
                               "s " + a + "/" + a + ".kmz 1700000000 1234\r\ns " + a + " 1600000000 4096\r\n"
                               "s " + c + "/" + c + ".kmz -5 12\r\ns " + c + " 1600000001 4096\r\n"
                               "quorvix-root:7\r\nm " + a + " jpg\r\nquorvix-list-end\r\n";
        QList<adb::ListedRoot> roots(2);
        QVERIFY(adb::parseMissionListing(output, roots));
        QVERIFY(!roots[0].exists);
        QVERIFY(roots[1].exists);
        QCOMPARE(roots[1].folders.size(), 2);
        QCOMPARE(roots[1].folders[0].previewExtension, QStringLiteral("jpeg"));
        QCOMPARE(roots[1].folders[0].kmzModified, QDateTime::fromSecsSinceEpoch(1700000000));
        QCOMPARE(roots[1].folders[0].kmzSize, std::optional<qint64>(1234));
        QCOMPARE(roots[1].folders[1].previewExtension, QString());
        QVERIFY(!roots[1].folders[1].kmzModified);
        QCOMPARE(roots[1].folders[1].folderModified, QDateTime::fromSecsSinceEpoch(1600000001));
        QList<adb::ListedRoot> cut(2);
        // Without the end marker the listing is rejected.
        QVERIFY(!adb::parseMissionListing(output.left(output.indexOf("quorvix-list-end")), cut));
    }

    void shellTextsKeepPathsLiteral()
    {
        Bench b;
        QTemporaryDir sandbox;
        const QDir root(sandbox.path());
        // The name holds a space, both quotes, a $( ) substitution, backticks, a semicolon, a
        // newline, a non-ASCII letter and a star; any one of them unquoted would split or run
        // something.
        const QString weird = QStringLiteral("a b'c\"d $(touch pwned1) `touch pwned2`;x\nnl ü*");
        const QString dir = root.filePath(QStringLiteral("Android/data/dji.go.v5/files/waypoint/") + weird);
        // One subfolder whose name holds the whole hostile name, and one named "$(plain)".
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/sub ") + weird));
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/$(plain)")));
        const QString file = dir + QStringLiteral("/") + weird + QStringLiteral(".kmz");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("12345");
        }
        // The device tools are shell functions that record their arguments, then run.
        const QString record = root.filePath(QStringLiteral("record"));
        QString prelude;
        // Each tool becomes a shell function that appends its name and arguments to $REC,
        // separated by 0x1f with calls ended by 0x1e, then runs the real tool through `command`.
        for (const char *tool : {"stat", "touch", "rm", "mkdir", "basename", "cat", "cp", "wc", "mv"})
            prelude += QStringLiteral("%1() { printf '%1' >> \"$REC\"; printf '\\037%s' \"$@\" >> \"$REC\"; "
                                      "printf '\\036' >> \"$REC\"; command %1 \"$@\"; }\n")
                           .arg(QLatin1String(tool));
        // toybox and busybox fail at once, so only the first forms of the stat and touch fallbacks
        // run and get recorded.
        prelude += QStringLiteral("toybox() { return 1; }\nbusybox() { return 1; }\n");
        const auto runOnDevice = [&](const QString &text) {
            QFile::remove(record);
            QProcess sh;
            // The shell starts in the sandbox, so an unquoted substitution would create pwned1 or
            // pwned2 there; the end of the test checks that neither exists.
            sh.setWorkingDirectory(root.path());
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("REC"), record);
            sh.setProcessEnvironment(env);
            sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), prelude + text});
            sh.waitForFinished(10000);
            return QString::fromUtf8(sh.readAllStandardOutput());
        };
        const auto recorded = [&] {
            QFile f(record);
            f.open(QIODevice::ReadOnly);
            QList<QStringList> calls;
            for (const QString &call : QString::fromUtf8(f.readAll()).split(QChar(0x1e), Qt::SkipEmptyParts))
                calls << call.split(QChar(0x1f));
            return calls;
        };
        // The shell text is the fourth argument of "-s S1 shell <text>".
        const auto lastShellText = [&] { return b.argvs().last().value(3); };
        // The fake's answers only let the operations finish; the command texts are then run under
        // the real shell.
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", "1\n"}}}});

        await(b.transport.listDirectories(b.device, dir));
        // Three output lines: "$(plain)" is one, and the name holding a newline spans two.
        QCOMPARE(runOnDevice(lastShellText()).split('\n', Qt::SkipEmptyParts).size(), 3); // the names span lines
        // basename runs once per subfolder, each full path as a single argument.
        QCOMPARE(recorded(), (QList<QStringList>{{"basename", dir + "/$(plain)"}, {"basename", dir + "/sub " + weird}}));

        await(b.transport.fileExists(b.device, file));
        QCOMPARE(runOnDevice(lastShellText()), QStringLiteral("1\n"));
        await(b.transport.directoryExists(b.device, file));
        QCOMPARE(runOnDevice(lastShellText()), QStringLiteral("0\n"));
        // A file is not a folder, so listing it prints nothing.
        await(b.transport.listDirectories(b.device, file)); // a file lists nothing
        QCOMPARE(runOnDevice(lastShellText()), QString());

        await(b.transport.getLastModified(b.device, file));
        QCOMPARE(runOnDevice(lastShellText()).trimmed(), QString::number(QFileInfo(file).lastModified().toSecsSinceEpoch()));
        // stat's first form gets the file as one argument.
        QCOMPARE(recorded(), (QList<QStringList>{{"stat", "-c", "%Y", file}}));

        await(b.transport.setFileModifiedNow(b.device, file));
        runOnDevice(lastShellText());
        QCOMPARE(recorded(), (QList<QStringList>{{"touch", file}}));

        const QString created = dir + QStringLiteral("/new ") + weird + QStringLiteral("/deeper");
        await(b.transport.createDirectory(b.device, created));
        runOnDevice(lastShellText());
        QVERIFY(QFileInfo(created).isDir());

        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", "\nquorvix-read-status:0\n"}}}});
        await(b.transport.readFileBytes(b.device, file));
        // exec-out takes the whole device command as one argument: four arguments in all.
        QCOMPARE(b.argvs().last().size(), 4);
        // The real run prints the 5 bytes, the echo's newline, and the status 0.
        QCOMPARE(runOnDevice(b.argvs().last().value(3)), QStringLiteral("12345\nquorvix-read-status:0\n"));
        b.tools.setScenario(kTool, QJsonObject{{"default", QJsonObject{{"stdout", "1\n"}}}});

        // The catalogue's listing and stream: the root only ever quoted, names printed by the device.
        const QString uuid = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000002");
        const QString missionKmz = dir + "/" + uuid + "/" + uuid + ".kmz";
        QVERIFY(QDir().mkpath(dir + "/" + uuid));
        QVERIFY(QDir().mkpath(dir + "/map_preview/" + uuid));
        {
            QFile f(missionKmz);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("KMZ");
            QFile png(dir + "/map_preview/" + uuid + "/" + uuid + ".png");
            QVERIFY(png.open(QIODevice::WriteOnly));
        }
        // One root that exists and one that does not fit into a single command.
        const QStringList listing = adb::missionListingCommands({dir, dir + "/none"});
        QCOMPARE(listing.size(), 1);
        QList<adb::ListedRoot> listed(2);
        QVERIFY(adb::parseMissionListing(runOnDevice(listing[0]), listed));
        QVERIFY(listed[0].exists);
        QVERIFY(!listed[1].exists);
        QCOMPARE(listed[0].folders.size(), 1);
        QCOMPARE(listed[0].folders[0].uuid, uuid);
        QCOMPARE(listed[0].folders[0].previewExtension, QStringLiteral("png"));
        QCOMPARE(listed[0].folders[0].kmzSize, std::optional<qint64>(3));
        const auto seconds = [](const QString &path) {
            return std::optional(QDateTime::fromSecsSinceEpoch(QFileInfo(path).lastModified().toSecsSinceEpoch()));
        };
        QVERIFY(listed[0].folders[0].kmzModified == seconds(missionKmz));
        QVERIFY(listed[0].folders[0].folderModified == seconds(dir + "/" + uuid));
        // The listing runs stat once with paths relative to the root, which shows it changes into
        // the root rather than spelling the root into each path.
        QCOMPARE(recorded().first(), (QStringList{"stat", "-c", "s %n %Y %s", uuid + "/" + uuid + ".kmz", uuid}));
        // The same folder under a spelling that differs in case only (here a link, as storage
        // that ignores case has it) is named as the earlier root's, not listed again.
        const QString upper = root.filePath(QStringLiteral("Android/data/dji.go.v5/files/Waypoint"));
        // A link gives the same folder under a name that differs in case only.
        QVERIFY(QFile::link(root.filePath(QStringLiteral("Android/data/dji.go.v5/files/waypoint")), upper));
        const QString twin = upper + QLatin1Char('/') + weird;
        QList<adb::ListedRoot> twice(2);
        QVERIFY(adb::parseMissionListing(runOnDevice(adb::missionListingCommands({dir, twin}).value(0)), twice));
        QVERIFY(twice[1].exists);
        QCOMPARE(twice[1].sameAs, std::optional<int>(0));
        QCOMPARE(twice[0].folders.size(), 1);
        QCOMPARE(twice[1].folders.size(), 0);
        // The twin is recognised as root 0 without another stat.
        QCOMPARE(recorded().size(), 1);
        // The stream of whole roots (no listing before it) reads that folder once, within
        // its bound or not at all.
        for (const qint64 bound : {qint64(3), qint64(2)}) {
            // With a bound of 3 the 3-byte KMZ is read. With 2 it is left out, so group 0 holds no
            // bytes for it, and the twin and missing roots stay empty either way.
            const auto whole = adb::kmzRootStreamCommand({dir, twin, dir + "/none"}, QStringLiteral("quorvix-frame-x"), bound);
            QVERIFY(whole);
            QCOMPARE(whole->roots, (QList<int>{0, 1, 2}));
            const auto got = adb::parseKmzBulkStream(runOnDevice(whole->command).toUtf8(), QStringLiteral("quorvix-frame-x"));
            QVERIFY(got.complete);
            QCOMPARE(got.files.value(0).value(uuid), bound >= 3 ? QByteArray("KMZ") : QByteArray());
            QVERIFY(!got.files.contains(1));
            QVERIFY(!got.files.contains(2));
        }
        // The link must go before the next reads, so only the one spelling is left.
        QVERIFY(QFile::remove(upper));
        const auto batches = adb::kmzReadBatches({{dir, uuid, 3}}, QStringLiteral("quorvix-frame-x"));
        QCOMPARE(batches.size(), 1);
        const auto files = adb::parseKmzStream(runOnDevice(batches[0].command).toUtf8(), QStringLiteral("quorvix-frame-x"),
                                               batches[0].indexes);
        QVERIFY(files.complete);
        QCOMPARE(files.files.value(0).status, adb::StreamedFile::Status::bytes);
        QCOMPARE(files.files.value(0).bytes, QByteArray("KMZ"));
        const QList<adb::KmzReadRef> refs{{dir, uuid, 3}};
        const auto bulk = adb::kmzBulkReadBatches(refs, QStringLiteral("quorvix-frame-x"));
        QCOMPARE(bulk.size(), 1);
        const auto streamed = adb::parseKmzBulkStream(runOnDevice(bulk[0].command).toUtf8(), QStringLiteral("quorvix-frame-x"));
        QVERIFY(streamed.complete);
        QCOMPARE(streamed.files.value(bulk[0].groups.value(0)).value(uuid), QByteArray("KMZ"));
        // The bulk read runs stat with -L on the relative mission path.
        QCOMPARE(recorded().first(), (QStringList{"stat", "-L", "-c", "%s %n", uuid + "/" + uuid + ".kmz"}));

        // The download-folder copy: the temporary file lives in the sandbox instead of /sdcard.
        const QString local = b.localFile("abc");
        const QString target = dir + QStringLiteral("/fresh ") + weird + QStringLiteral("/") + weird + QStringLiteral(".kmz");
        // Only the direct push into the sandbox folder is refused, so the fallback runs. The local
        // path's name holds one space, so it spans the two \S+ runs before dir.
        b.tools.setRules(kTool, {QJsonObject{{"matchRegex", "^-s S1 push \\S+ \\S+ " + QRegularExpression::escape(dir)},
                                             {"exit", 1},
                                             {"stderr", "Permission denied"}},
                                 regexRule("stat -c %s", "quorvix-upload-size:3")});
        b.clear();
        await(b.transport.pushFile(b.device, local, target));
        const auto argvs = b.argvs();
        const QString temp = argvs[1].value(4);
        // The copy text names the temporary file under /sdcard/Download. The temporary file is
        // made under the sandbox's Download instead, and its path is swapped into the text.
        const QString sandboxTemp = root.filePath(QStringLiteral("Download/") + QFileInfo(temp).fileName());
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("Download"))));
        QVERIFY(QFile::copy(local, sandboxTemp));
        // A sibling that an ended run left goes; one of this process stays.
        const QString ended = QFileInfo(target).path() + QStringLiteral("/.quorvix-upload-2147483647-1.kmz");
        const QString ours = QFileInfo(target).path() + QStringLiteral("/.quorvix-upload-%1-0.kmz").arg(QCoreApplication::applicationPid());
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        for (const QString &path : {ended, ours}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QString copyText = argvs[2].value(3);
        copyText.replace(temp, sandboxTemp);
        // The copy prints the upload size first, here 3.
        QVERIFY(runOnDevice(copyText).startsWith(QStringLiteral("quorvix-upload-size:3\n")));
        QFile copiedFile(target);
        QVERIFY(copiedFile.open(QIODevice::ReadOnly));
        QCOMPARE(copiedFile.readAll(), QByteArray("abc"));
        QVERIFY(!QFileInfo::exists(sandboxTemp));
        QVERIFY(!QFileInfo::exists(ended));
        QVERIFY(QFileInfo::exists(ours));
        // Left in the folder: only this process's sibling and the target.
        QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QFileInfo(ours).fileName(), QFileInfo(target).fileName()}));

        await(b.transport.deleteFile(b.device, file));
        runOnDevice(lastShellText());
        QCOMPARE(recorded(), (QList<QStringList>{{"rm", "-f", file}}));
        QVERIFY(!QFileInfo::exists(file));

        // Neither substitution ran anywhere during all the runs above.
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("pwned1"))));
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("pwned2"))));
    }
};

QTEST_GUILESS_MAIN(AdbTransportTest)
#include "tst_adb_transport.moc"
