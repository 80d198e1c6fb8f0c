// ctest-labels: qml
#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"

#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QTemporaryDir>
#define QUICK_TEST_SOURCE_DIR QUORVIX_TEST_SOURCE_DIR "/ui/home_qml"
#include <QtQuickTest>

#include <memory>

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

// The home screen's QML over fake state objects (tests/ui/home_qml/tst_*.qml): what the
// QML itself decides, from the flags it is given.
class HomeQmlSetup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(m_dir.path()));
        m_localeController = LocaleSettingsController::load();
        m_app = std::make_unique<QuorvixApp>(m_localeController.get(), [] { return QStringList{QStringLiteral("en")}; });
        prepareQmlEngine(engine);
    }
private:
    QTemporaryDir m_dir;
    std::unique_ptr<LocaleSettingsController> m_localeController;
    std::unique_ptr<QuorvixApp> m_app;
};

QUICK_TEST_MAIN_WITH_SETUP(home_screen_qml, HomeQmlSetup)
#include "tst_home_screen_qml.moc"
