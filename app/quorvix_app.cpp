/*
 * Serves as the application's root QML object. It owns one transport per connection type, picks
 * the UI language, and keeps the texts and Qt's own translations in step with it. The effective
 * locale is the override from the LocaleSettingsController when one is set; otherwise it is the
 * first platform UI language matched to a supported language, or English. initState() starts
 * listening to application locale events, lifecycle changes and override changes, and dispose()
 * undoes that; the destructor calls dispose(). Platform locale changes only update the stored
 * system locale, while an override change rebuilds the texts, bumps the revision and emits
 * rebuilt().
 */
#include "quorvix_app.h"

#include "services/adb/adb_transport.h"
#include "services/ios/ios_afc_transport.h"
#include "services/locale_settings_controller.h"
#include "services/mtp/mtp_transport.h"
#include "ui/qml_instance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QJSValueIterator>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace quorvix {

namespace {

// Keyed by ConnectionType, one transport per type, built once with the object.
QuorvixApp::Transports makeTransports()
{
    QuorvixApp::Transports transports;
    transports[ConnectionType::adb] = std::make_shared<AdbTransport>(QStringLiteral("adb"));
    transports[ConnectionType::mtp] = std::make_shared<MtpTransport>();
    transports[ConnectionType::iosAfc] = std::make_shared<IosAfcTransport>(
        QStringLiteral("idevice_id"), QStringLiteral("idevicename"), QStringLiteral("afcclient"),
        QStringLiteral("com.dji.golite"));
    return transports;
}

// Used when the constructor receives an empty LocaleSource.
QStringList systemUiLanguages()
{
    return QLocale::system().uiLanguages();
}

} // namespace

// An empty platformLocales falls back to the system's UI languages, so m_platformLocales can
// always be called.
QuorvixApp::QuorvixApp(LocaleSettingsController *localeController, LocaleSource platformLocales, QObject *parent)
    : QObject(parent),
      m_localeController(localeController),
      m_platformLocales(platformLocales ? std::move(platformLocales) : LocaleSource(systemUiLanguages)),
      m_transports(makeTransports())
{
    // The first platform UI language is taken as the system locale. When none is reported,
    // QLocale's name, such as "de_DE", stands in.
    const QStringList locales = m_platformLocales();
    m_systemLocale = locales.isEmpty() ? QLocale::system().name() : locales.first();
    // Texts and Qt translations are ready from construction, before initState() is called.
    m_localizations = m_delegate.load(effectiveLocale());
    installQtTranslations(AppLocalizations::canonicalLanguageCode(effectiveLocale()));
    // Registered last, once the object is set up; create() hands this instance to QML.
    s_instance = this;
}

QuorvixApp::~QuorvixApp()
{
    // Removes the event filter and connections before the translator is removed.
    dispose();
    if (m_qtTranslator)
        QCoreApplication::removeTranslator(m_qtTranslator.get());
    // Cleared only while it still points here, so a newer instance stays registered.
    if (s_instance == this)
        s_instance = nullptr;
}

QuorvixApp *QuorvixApp::create(QQmlEngine *, QJSEngine *engine)
{
    return qmlInstance(s_instance, engine);
}

void QuorvixApp::initState()
{
    // Returns early so that a second call does not install the filter and connections twice.
    if (m_mounted)
        return;
    m_mounted = true;
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        if (auto *gui = qobject_cast<QGuiApplication *>(app))
            m_stateConnection = connect(gui, &QGuiApplication::applicationStateChanged, this,
                                        &QuorvixApp::didChangeAppLifecycleState);
    }
    if (m_localeController)
        m_controllerConnection = connect(m_localeController, &LocaleSettingsController::overrideChanged, this,
                                         &QuorvixApp::onLocaleChanged);
    // Qt keeps no record of held keys that could go stale, so there is nothing to
    // resynchronise here or on resume.
}

void QuorvixApp::dispose()
{
    if (!m_mounted)
        return;
    m_mounted = false;
    // The filter and connections are removed only when initState() installed them, and dispose()
    // may then run again without effect.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
    disconnect(m_stateConnection);
    disconnect(m_controllerConnection);
}

// With no override, system "pt_BR" becomes "pt", which matches the supported "pt"; "sv_SE" matches
// nothing, so the result is "en". An override is returned as given, even when unsupported.
QString QuorvixApp::effectiveLocaleFor(const std::optional<QString> &overrideLocale, const QString &systemLocale)
{
    if (overrideLocale)
        return *overrideLocale;
    const QString system = AppLocalizations::canonicalLanguageCode(systemLocale);
    for (const QString &code : AppLocalizations::supportedLanguages()) {
        if (AppLocalizations::canonicalLanguageCode(code) == system)
            return code;
    }
    return QStringLiteral("en");
}

QString QuorvixApp::effectiveLocale() const
{
    return effectiveLocaleFor(m_localeController ? m_localeController->overrideLocale() : std::nullopt, m_systemLocale);
}

QString QuorvixApp::tr(const QString &key, const QJSValue &params) const
{
    // Turns the QML object into pairs in property order. A params value that is not an object
    // gives no replacements, and each value is converted with toString, so numbers become text.
    AppLocalizations::Params ordered;
    if (params.isObject()) {
        QJSValueIterator it(params);
        while (it.hasNext()) {
            it.next();
            ordered.append({it.name(), it.value().toString()});
        }
    }
    return m_localizations.tr(key, ordered);
}

void QuorvixApp::refreshSystemLocale(const QStringList &locales)
{
    // An empty list keeps the previous system locale.
    if (!locales.isEmpty())
        m_systemLocale = locales.first();
}

void QuorvixApp::onLocaleChanged()
{
    // Re-reads the platform languages first, so the rebuild also sees the current system locale.
    refreshSystemLocale(m_platformLocales());
    if (m_mounted)
        rebuild();
}

void QuorvixApp::didChangeLocales(const QStringList &locales)
{
    // Takes effect at the next rebuild.
    refreshSystemLocale(locales);
}

void QuorvixApp::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    // Re-read on each return to the active state; like didChangeLocales, this does not rebuild.
    if (state == Qt::ApplicationActive)
        refreshSystemLocale(m_platformLocales());
}

bool QuorvixApp::eventFilter(QObject *watched, QEvent *event)
{
    // Only LocaleChange events sent to the application object count. The event is passed on,
    // because the base filter returns false.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
        didChangeLocales(m_platformLocales());
    return QObject::eventFilter(watched, event);
}

void QuorvixApp::rebuild()
{
    const QString locale = effectiveLocale();
    // An unsupported override, such as "sv", keeps the current texts, while Qt's translator, the
    // revision and the signal still follow.
    if (m_delegate.isSupported(locale))
        m_localizations = m_delegate.load(locale);
    installQtTranslations(AppLocalizations::canonicalLanguageCode(locale));
    // Bumped on every rebuild, even when the language stayed the same.
    ++m_revision;
    Q_EMIT rebuilt();
}

// Returns early when the language is unchanged, so the loaded translator is kept. Without an
// application object no translator can be installed.
void QuorvixApp::installQtTranslations(const QString &language)
{
    // Qt's own control texts (standard dialog buttons and the like) follow the same language.
    if (language == m_qtTranslatorLanguage || !QCoreApplication::instance())
        return;
    // Recorded before loading, so a language without a Qt translation file is not tried again on
    // the next rebuild.
    m_qtTranslatorLanguage = language;
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
    auto translator = std::make_unique<QTranslator>();
    // Looks for a file such as "qt_de" in Qt's translations folder. On failure no translator is
    // installed, and Qt's texts stay untranslated.
    if (translator->load(QLocale(language), QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator.get());
        // Owning the installed translator keeps it alive until it is removed here or in the
        // destructor.
        m_qtTranslator = std::move(translator);
    }
}

} // namespace quorvix
