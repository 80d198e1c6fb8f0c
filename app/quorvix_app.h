#pragma once

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_delegate.h"
#include "models/device.h"

#include <QJSValue>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QQmlEngine;
class QTranslator;

namespace quorvix {

class DeviceTransport;
class LocaleSettingsController;

// The root object of the application: the transports, the effective UI language and the
// texts for QML (through the Loc singleton, Loc.qml). "Rebuilding" is rebuilt(): every
// text binding depends on `revision`. Lives for the whole run.
class QuorvixApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int revision READ revision NOTIFY rebuilt)
    Q_PROPERTY(QString locale READ effectiveLocale NOTIFY rebuilt)
    Q_PROPERTY(QStringList supportedLocales READ supportedLocales CONSTANT)
public:
    using Transports = std::map<ConnectionType, std::shared_ptr<DeviceTransport>>;
    // The platform's UI languages, most preferred first (BCP 47 tags).
    using LocaleSource = std::function<QStringList()>;

    explicit QuorvixApp(LocaleSettingsController *localeController, LocaleSource platformLocales = {},
                        QObject *parent = nullptr);
    ~QuorvixApp() override;

    static QuorvixApp *create(QQmlEngine *, QJSEngine *engine);

    // Registers the observers (platform locale and life-cycle notices, the controller).
    void initState();
    // Removes them again; also done by the destructor.
    void dispose();

    // The same three objects for the whole run.
    const Transports &transports() const { return m_transports; }
    LocaleSettingsController *localeController() const { return m_localeController; }

    QString systemLocale() const { return m_systemLocale; }
    QString effectiveLocale() const;
    // The override when there is one, else the first supported language (declared order)
    // with the system locale's canonical language, else "en".
    static QString effectiveLocaleFor(const std::optional<QString> &overrideLocale, const QString &systemLocale);

    int revision() const { return m_revision; }
    static QStringList supportedLocales() { return AppLocalizations::supportedLanguages(); }

    // The text of a key in the effective language, with every "{name}" of params (a JS
    // object; its properties in their order) replaced. See Loc.qml.
    Q_INVOKABLE QString tr(const QString &key, const QJSValue &params = QJSValue()) const;
    Q_INVOKABLE QString languageName(const QString &code) const { return AppLocalizations::languageName(code); }
    Q_INVOKABLE QString languageFlag(const QString &code) const { return AppLocalizations::languageFlag(code); }
    const AppLocalizations &localizations() const { return m_localizations; }

    // The notices of the platform and of the controller.
    void onLocaleChanged();
    void didChangeLocales(const QStringList &locales);
    void didChangeAppLifecycleState(Qt::ApplicationState state);

Q_SIGNALS:
    void rebuilt();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void refreshSystemLocale(const QStringList &locales);
    void installQtTranslations(const QString &language);

    static inline QuorvixApp *s_instance = nullptr;

    LocaleSettingsController *m_localeController;
    LocaleSource m_platformLocales;
    Transports m_transports;
    QString m_systemLocale;
    AppLocalizationsDelegate m_delegate;
    AppLocalizations m_localizations;
    std::unique_ptr<QTranslator> m_qtTranslator;
    QString m_qtTranslatorLanguage;
    int m_revision = 0;
    bool m_mounted = false;
    QMetaObject::Connection m_controllerConnection;
    QMetaObject::Connection m_stateConnection;
};

} // namespace quorvix
