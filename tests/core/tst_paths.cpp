/*
 * Checks where the application's support folder is placed, first through this process's real
 * environment and then through a table of hand-built platform contexts. The first test points
 * XDG_DATA_HOME and the override variable below a temporary folder, so its expected paths are
 * relative to that folder. The table test fills a PlatformContext and calls appSupportFolderFor
 * directly, so Windows cases run on any host without touching the real environment.
 */
#include "core/paths.h"
#include "core/platform.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;

class PathsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Both rows give paths relative to the temporary folder; the override row's trailing slash is
    // expected to be gone from the result.
    void appSupportFolder_data()
    {
        QTest::addColumn<QString>("overrideDir");
        QTest::addColumn<QString>("expected"); // below the temporary folder
        QTest::newRow("per-user data") << QString() << QStringLiteral("/data/com.tellomar/quorvix");
        QTest::newRow("override") << QStringLiteral("/portable/") << QStringLiteral("/portable");
    }
    void appSupportFolder()
    {
        QFETCH(QString, overrideDir);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // Pointing XDG_DATA_HOME below the temporary folder makes the per-user result predictable,
        // e.g. <tmp>/data followed by the first row's suffix.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        if (overrideDir.isEmpty())
            qunsetenv("QUORVIX_APP_SUPPORT_DIR");
        else
            qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(dir.path() + overrideDir));
        QCOMPARE(quorvix::appSupportFolder(), std::optional<QString>(dir.path() + expected));
        // Unset again so the override does not leak into later tests run by this process.
        qunsetenv("QUORVIX_APP_SUPPORT_DIR");
    }

    void appSupportFolderTable_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("userData");
        // Rows with an empty expected string compare against std::nullopt below.
        QTest::addColumn<QString>("expected"); // empty: absent
        QTest::newRow("windows, roaming application data")
            << true << QStringList{"APPDATA=C:\\Users\\p\\AppData\\Roaming", "LOCALAPPDATA=C:\\Users\\p\\AppData\\Local"}
            << QStringLiteral("C:/Users/p/AppData/Local")
            << QStringLiteral("C:\\Users\\p\\AppData\\Roaming\\com.tellomar\\quorvix");
        QTest::newRow("windows, roaming folder with a trailing separator")
            << true << QStringList{"APPDATA=D:\\Profiles\\p\\"} << QString()
            << QStringLiteral("D:\\Profiles\\p\\com.tellomar\\quorvix");
        // Without APPDATA no folder results on Windows, even though a local user data folder is
        // given.
        QTest::newRow("windows, no roaming folder") << true << QStringList{} << QStringLiteral("C:/Users/p/AppData/Local")
                                                    << QString();
        QTest::newRow("windows, override") << true << QStringList{"APPDATA=C:\\R", "QUORVIX_APP_SUPPORT_DIR=E:/portable/"}
                                           << QString() << QStringLiteral("E:/portable");
        // On Linux APPDATA is ignored and the folder comes from the user data path alone.
        QTest::newRow("linux, user data") << false << QStringList{"APPDATA=/ignored"}
                                          << QStringLiteral("/home/p/.local/share")
                                          << QStringLiteral("/home/p/.local/share/com.tellomar/quorvix");
        QTest::newRow("linux, no user data") << false << QStringList{} << QString() << QString();
    }
    void appSupportFolderTable()
    {
        QFETCH(bool, windows);
        QFETCH(QStringList, env);
        QFETCH(QString, userData);
        QFETCH(QString, expected);
        PlatformContext platform;
        platform.windows = windows;
        for (const QString &pair : env)
            platform.environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        QCOMPARE(appSupportFolderFor(platform, userData),
                 expected.isEmpty() ? std::nullopt : std::optional<QString>(expected));
    }
};

QTEST_GUILESS_MAIN(PathsTest)
#include "tst_paths.moc"
