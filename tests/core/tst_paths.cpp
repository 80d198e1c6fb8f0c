#include "core/paths.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;

class PathsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        if (overrideDir.isEmpty())
            qunsetenv("QUORVIX_APP_SUPPORT_DIR");
        else
            qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(dir.path() + overrideDir));
        QCOMPARE(quorvix::appSupportFolder(), std::optional<QString>(dir.path() + expected));
        qunsetenv("QUORVIX_APP_SUPPORT_DIR");
    }
};

QTEST_GUILESS_MAIN(PathsTest)
#include "tst_paths.moc"
