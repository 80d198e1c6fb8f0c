// The MTP transport's pure parts: platform tables, device ids, reply search, time-outs,
// path mapping, and the embedded script's static checks.

#include "services/mtp/mtp_transport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace std::chrono_literals;

namespace {
PlatformContext windowsContext(std::initializer_list<std::pair<QString, QString>> env)
{
    PlatformContext ctx;
    ctx.windows = true;
    ctx.executableDir = QStringLiteral("C:\\Program Files\\Quorvix");
    ctx.currentDir = QStringLiteral("C:\\src\\quorvix");
    for (const auto &[k, v] : env)
        ctx.environment.insert(k, v);
    return ctx;
}
PlatformContext linuxContext(std::initializer_list<std::pair<QString, QString>> env)
{
    PlatformContext ctx;
    ctx.windows = false;
    ctx.executableDir = QStringLiteral("/opt/quorvix/bin");
    ctx.currentDir = QStringLiteral("/home/pilot");
    for (const auto &[k, v] : env)
        ctx.environment.insert(k, v);
    return ctx;
}
void makeDirs(const QString &base, const QStringList &dirs)
{
    for (const QString &d : dirs)
        QVERIFY(QDir(base).mkpath(d));
}
} // namespace

class MtpTablesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shellCandidates()
    {
        const auto both = windowsContext({{"SystemRoot", "C:\\Windows"}, {"WINDIR", "D:\\Win"}});
        QCOMPARE(mtpShellCandidates(both),
                 (QStringList{"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                              "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe",
                              "powershell", "pwsh.exe", "pwsh"}));
        // Empty variables count as unset.
        QCOMPARE(mtpShellCandidates(windowsContext({{"SystemRoot", ""}})),
                 (QStringList{"powershell.exe", "powershell", "pwsh.exe", "pwsh"}));
        QCOMPARE(mtpShellCandidates(linuxContext({{"SystemRoot", "C:\\Windows"}})),
                 (QStringList{"powershell", "pwsh"}));
    }

    void wpdrelayCandidates()
    {
        QCOMPARE(mtpWpdrelayCandidates(windowsContext({})),
                 (QStringList{"C:\\Program Files\\Quorvix\\wpdrelay.exe",
                              "C:\\src\\quorvix\\build\\windows\\x64\\runner\\Release\\wpdrelay.exe",
                              "C:\\src\\quorvix\\build\\windows\\x64\\runner\\Debug\\wpdrelay.exe"}));
        QCOMPARE(mtpWpdrelayCandidates(linuxContext({})), (QStringList{"/opt/quorvix/bin/wpdrelay"}));
    }

    void mountRootSources()
    {
        const auto win = mtpMountRootSources(windowsContext({{"QUORVIX_MTP_MOUNT_ROOTS", "/x"}}));
        QCOMPARE(win.size(), 23);
        QCOMPARE(win.first(), MountRootSource{"D:\\"});
        QCOMPARE(win.last(), MountRootSource{"Z:\\"});

        QCOMPARE(mtpMountRootSources(linuxContext({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"USER", "pilot"}})),
                 (QList<MountRootSource>{{"/run/user/1000/gvfs", true, "mtp:"},
                                         {"/media/pilot", true, ""},
                                         {"/run/media/pilot", true, ""}}));
        // The override replaces the automatic sources.
        QCOMPARE(mtpMountRootSources(linuxContext({{"QUORVIX_MTP_MOUNT_ROOTS", "/mnt/a::/mnt/b"}, {"USER", "pilot"}})),
                 (QList<MountRootSource>{{"/mnt/a"}, {"/mnt/b"}}));
    }

    // The override is split only at a ":" that starts another absolute path, so a gvfs
    // folder, whose name holds one, can be named.
    void mountRootList_data()
    {
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QStringList>("roots");
        const QString pixel = "/run/user/1000/gvfs/mtp:host=Google_Pixel_7_28201FDH2000AB";
        QTest::newRow("one gvfs folder") << pixel << QStringList{pixel};
        QTest::newRow("gvfs folder between others")
            << "/media/pilot/PHONE:" + pixel + ":/mnt/rc" << QStringList{"/media/pilot/PHONE", pixel, "/mnt/rc"};
        QTest::newRow("old gvfs bus address")
            << "/run/user/1000/gvfs/mtp:host=%5Busb%3A002%2C005%5D:/mnt/b"
            << QStringList{"/run/user/1000/gvfs/mtp:host=%5Busb%3A002%2C005%5D", "/mnt/b"};
        QTest::newRow("empty entries") << ":/mnt/a:::/mnt/b:" << QStringList{"/mnt/a", "/mnt/b:"};
    }
    void mountRootList()
    {
        QFETCH(QString, listed);
        QFETCH(QStringList, roots);
        QStringList paths;
        for (const MountRootSource &source : mtpMountRootSources(linuxContext({{"QUORVIX_MTP_MOUNT_ROOTS", listed}}))) {
            QVERIFY(!source.listChildren);
            paths << source.path;
        }
        QCOMPARE(paths, roots);
    }

    // What the device selector shows for a mount root, and the USB serial its id carries.
    void mountRootLabels_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("serial");
        const QString gvfs = "/run/user/1000/gvfs/";
        QTest::newRow("gvfs Pixel") << gvfs + "mtp:host=Google_Pixel_7_28201FDH2000AB" << "Google Pixel 7"
                                    << "28201FDH2000AB";
        QTest::newRow("gvfs vendor repeated") << gvfs + "mtp:host=SAMSUNG_SAMSUNG_Android_R58N12ABCDE"
                                              << "SAMSUNG Android" << "R58N12ABCDE";
        QTest::newRow("gvfs escaped") << gvfs + "mtp:host=Xiaomi_Redmi_Note%2B_a1b2c3" << "Xiaomi Redmi Note+"
                                      << "a1b2c3";
        QTest::newRow("gvfs without serial") << gvfs + "mtp:host=Acme_Phone" << "Acme Phone" << QString();
        QTest::newRow("gvfs DJI RC") << gvfs + "mtp:host=DJI_DJI_RC_5YSZK1234" << "DJI RC" << "5YSZK1234";
        QTest::newRow("old gvfs bus address") << gvfs + "mtp:host=%5Busb%3A002%2C005%5D" << "MTP device" << QString();
        QTest::newRow("media folder") << "/media/pilot/Pixel_7" << "Pixel_7" << QString();
        QTest::newRow("run media folder") << "/run/media/pilot/SAMSUNG_Android" << "SAMSUNG_Android" << QString();
        QTest::newRow("drive letter") << "E:" << "E:" << QString();
    }
    void mountRootLabels()
    {
        QFETCH(QString, root);
        QFETCH(QString, label);
        QFETCH(QString, serial);
        QCOMPARE(mountRootLabel(root), label);
        const Device device{"mtp-fs:" + root, "MTP " + label, ConnectionType::mtp};
        QCOMPARE(usbSerialOf(device).value_or(QString()), serial);
        // A user name that is a path never becomes one.
        QCOMPARE(mtpMountRootSources(linuxContext({{"USER", "../etc"}})), QList<MountRootSource>{});
    }

    void deviceIdCodec_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("ascii") << "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\\\?\\usb#vid_2ca3&pid_0026";
        QTest::newRow("non-ascii") << QString::fromUtf8("::{20D04FE0}\\\\?\\usb#Pixel 7 Prö ÄÖ日本\?\?>\?\?\?");
        QTest::newRow("one byte") << "a";
    }
    void deviceIdCodec()
    {
        QFETCH(QString, path);
        const QString id = wpdDeviceId(path);
        QVERIFY(id.startsWith("mtp-wpd:"));
        QVERIFY(!id.contains('+') && !id.contains('/'));
        QCOMPARE(id.size() % 4, 0); // "mtp-wpd:" is 8 characters and the padding is kept
        QCOMPARE(decodeWpdDeviceId(id).value(), path);
        QCOMPARE(MtpTransport::windowsWpdPath(Device{id, "x", ConnectionType::mtp}), path);
    }

    void deviceIdAlphabet()
    {
        // "??>" gives "+" and "/" in standard Base64.
        const QString id = wpdDeviceId(QStringLiteral("\?\?>\?\?\?"));
        QCOMPARE(id, QStringLiteral("mtp-wpd:Pz8-Pz8_"));
        QCOMPARE(wpdDeviceId(QStringLiteral("ab")), QStringLiteral("mtp-wpd:YWI="));
    }

    void malformedIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("truncated") << "mtp-wpd:YWJjZG"; // a character lost at the end
        QTest::newRow("padding lost") << "mtp-wpd:YWI";
        QTest::newRow("standard alphabet") << "mtp-wpd:Pz8+Pz8/";
        QTest::newRow("empty") << "mtp-wpd:";
        QTest::newRow("not utf-8") << ("mtp-wpd:" + QString::fromLatin1(QByteArray("\xff\xfe").toBase64(QByteArray::Base64UrlEncoding)));
        QTest::newRow("other kind") << "mtp-fs:E:";
    }
    void malformedIds()
    {
        QFETCH(QString, id);
        QVERIFY(!decodeWpdDeviceId(id).has_value());
        if (id.startsWith("mtp-wpd:")) {
            try {
                MtpTransport::windowsWpdPath(Device{id, "x", ConnectionType::mtp});
                QFAIL("no error");
            } catch (const InvalidArgumentError &e) {
                QVERIFY(e.text().contains(id));
            }
        }
    }

    void timeouts()
    {
        const QList<std::pair<const char *, std::chrono::milliseconds>> table{
            {"scan-dji-missions", 45s}, {"push", 15s},      {"pull", 15s}, {"exists", 12s}, {"mtime", 12s},
            {"mkdirp", 12s},            {"devices", 20s},   {"list-dirs", 20s}, {"rm", 20s}, {"whatever", 20s}};
        for (const auto &[action, timeout] : table)
            QCOMPARE(MtpTransport::windowsWpdTimeoutForAction(QLatin1String(action)).count(), timeout.count());
    }

    void replySearch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // compact JSON, empty for none
        QTest::newRow("single") << "{\"ok\":true,\"data\":1}\n" << "{\"data\":1,\"ok\":true}";
        QTest::newRow("warning after reply") << "{\"ok\":true,\"data\":2}\r\nWARNING: slow device\r\n"
                                             << "{\"data\":2,\"ok\":true}";
        QTest::newRow("last of two") << "{\"a\":1}\n  {\"a\":2}  \n" << "{\"a\":2}";
        QTest::newRow("broken line skipped") << "{\"a\":1}\n{not json}\n" << "{\"a\":1}";
        QTest::newRow("array ignored") << "[{\"a\":1}]\n" << "";
        QTest::newRow("brace inside other text") << "x {\"a\":1}\n" << "";
        QTest::newRow("nothing") << "" << "";
    }
    void replySearch()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto reply = MtpTransport::extractLastJsonObject(text);
        if (expected.isEmpty()) {
            QVERIFY(!reply.has_value());
            return;
        }
        QVERIFY(reply.has_value());
        QCOMPARE(QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact)), expected);
    }

    void remotePrefixes_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("rest");
        QTest::newRow("sdcard") << "/sdcard/DCIM/a.jpg" << "DCIM/a.jpg";
        QTest::newRow("sdcard relative") << "sdcard/DCIM" << "DCIM";
        QTest::newRow("emulated") << "/storage/emulated/0/DCIM" << "DCIM";
        QTest::newRow("emulated relative") << "storage/emulated/0/x" << "x";
        QTest::newRow("mnt") << "/mnt/sdcard/x" << "x";
        QTest::newRow("mnt relative") << "mnt/sdcard/x" << "x";
        QTest::newRow("root") << "/Android/data" << "Android/data";
        QTest::newRow("backslashes") << "\\sdcard\\DCIM" << "DCIM";
        QTest::newRow("case kept") << "/SDCARD/x" << "SDCARD/x";
        QTest::newRow("storage name") << "Internal shared storage/DCIM" << "Internal shared storage/DCIM";
    }
    void remotePrefixes()
    {
        QFETCH(QString, remote);
        QFETCH(QString, rest);
        QCOMPARE(stripRemotePrefix(remote), rest);
    }

    void windowsMapping()
    {
        QCOMPARE(mapMountRootPath(true, "F:", "/storage/emulated/0/DCIM").value(), QStringLiteral("F:\\DCIM"));
        QCOMPARE(mapMountRootPath(true, "E:", "/sdcard/Android/data/dji.go.v5/files/waypoint/").value(),
                 QStringLiteral("E:\\Android\\data\\dji.go.v5\\files\\waypoint"));
        QCOMPARE(mapMountRootPath(true, "E:", "/").value(), QStringLiteral("E:"));
    }

    void mountMappingFindsNestedAndroid()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        makeDirs(root, {"Card/DCIM", "Internal shared storage/Android/data", "SD/Android"});
        const QString rest = "Android/data/dji.go.v5/files/waypoint";
        // The first storage holding "Android", in name order.
        QCOMPARE(mapMountRootPath(false, root, "/sdcard/" + rest).value(), root + "/Internal shared storage/" + rest);
        QCOMPARE(mapMountRootPath(false, root, "/DCIM").value(), root + "/DCIM");
        // The "Android" folder itself is found there too.
        QCOMPARE(mapMountRootPath(false, root, "/sdcard/Android/").value(), root + "/Internal shared storage/Android");
        makeDirs(root, {"Android"});
        QCOMPARE(mapMountRootPath(false, root, "/sdcard/" + rest).value(), root + "/" + rest);
    }

    void linksLeadingOutAreRefused()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("PHONE");
        makeDirs(dir.path(), {"PHONE/DCIM/inner", "outside"});
        QVERIFY(QFile::link(dir.filePath("outside"), root + "/DCIM/out"));
        QVERIFY(QFile::link(root + "/DCIM/inner", root + "/inside"));
        QVERIFY(QFile::link(dir.filePath("nowhere"), root + "/dangling"));
        QVERIFY(!mapMountRootPath(false, root, "/sdcard/DCIM/out").has_value());
        QVERIFY(!mapMountRootPath(false, root, "/sdcard/DCIM/out/new.kmz").has_value());
        QVERIFY(!mapMountRootPath(false, root, "/sdcard/dangling").has_value());
        QCOMPARE(mapMountRootPath(false, root, "/sdcard/inside/new.kmz").value(), root + "/inside/new.kmz");
        QCOMPARE(mapMountRootPath(false, root, "/sdcard/DCIM/missing/x").value(), root + "/DCIM/missing/x");
    }

    void parentSegmentsStayInside_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("mapped"); // relative to the root; "!" when refused
        QTest::newRow("escape") << "/sdcard/../../etc/passwd" << "!";
        QTest::newRow("escape at root") << ".." << "!";
        QTest::newRow("escape backslash") << "DCIM\\..\\..\\x" << "!";
        QTest::newRow("inside") << "/sdcard/DCIM/../Music" << "/Music";
        QTest::newRow("dot") << "/sdcard/./DCIM" << "/DCIM";
    }
    void parentSegmentsStayInside()
    {
        QFETCH(QString, remote);
        QFETCH(QString, mapped);
        const auto result = mapMountRootPath(false, "/media/pilot/PHONE", remote);
        if (mapped == "!")
            QVERIFY(!result.has_value());
        else
            QCOMPARE(result.value(), "/media/pilot/PHONE" + mapped);
    }

    void embeddedScript()
    {
        const QString script = MtpTransport::wpdScriptText();
        QVERIFY(script.size() > 1000);
        for (const char *needle :
             {"QUORVIX_WPD_ACTION", "QUORVIX_WPD_PAYLOAD_B64", "'devices'", "'exists'", "'list-dirs'",
              "'scan-dji-missions'", "'mtime'", "'mkdirp'", "'push'", "'pull'", "'rm'", "'rmdir'",
              "'Unknown action: '", "'Cannot access This PC namespace'", "'mkdirp failed'", "'local file not found'",
              "'parent path not found'", "'parent folder unavailable'", "'target delete failed'", "'copy failed'",
              "'copy size mismatch'", "'remote file not found'", "'local folder unavailable'", "-Compress",
              "-Depth 8", "1556", "quorvix_wpd_trash_", "Namespace(17)", "UTF8Encoding", "'Internal shared storage'",
              "'Archivio interno'", "'map_preview'", "'mission.kmz'", "storageIndex", "waypointRoot",
              "previewAvailable", "unixSeconds", "hasAndroid"})
            QVERIFY2(script.contains(QLatin1String(needle)), needle);
        // The text is one command-line argument: no double quotes to escape, and it must not
        // look like an option.
        QVERIFY(!script.contains(QLatin1Char('"')));
        QVERIFY(!script.startsWith(QLatin1Char('-')));
        // A pull whose known size never matched is reported, not accepted.
        const qsizetype pull = script.indexOf(QLatin1String("function Do-Pull"));
        const QString pullBody = script.mid(pull, script.indexOf(QLatin1String("\nfunction "), pull) - pull);
        QVERIFY(pullBody.contains(QLatin1String("Fail 'copy size mismatch'")));
        // The uuid match must not accept a trailing line feed ("$" would).
        QVERIFY(script.contains(QLatin1String("{12}\\z'")));
    }

    void scriptFitsTheCommandLine()
    {
        // Windows' quoting: an argument with blanks is wrapped in quotes; with no quotes
        // inside, only backslashes before the closing quote would be doubled.
        const QString script = MtpTransport::wpdScriptText();
        const QString shell = QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
        qsizetype trailing = 0;
        for (auto it = script.crbegin(); it != script.crend() && *it == QLatin1Char('\\'); ++it)
            ++trailing;
        const qsizetype length = (shell.size() + 2) + QStringLiteral(" -NoProfile -ExecutionPolicy Bypass -Command ").size()
                                 + script.size() + 2 + trailing;
        QVERIFY2(length < 32767, qPrintable(QString::number(length)));
    }
};

QTEST_GUILESS_MAIN(MtpTablesTest)
#include "tst_mtp_tables.moc"
