/*
 * Builds the About box's texts from the branding constants, asks a presenter a Yes/No question
 * with them and opens the website on Yes. showAboutDialog only talks to the AboutPresenter
 * interface. QuickAboutPresenter implements it by creating AboutBox.qml in the owner window's QML
 * engine, relaying the box's answered signal through its own and awaiting that signal. The box is
 * scheduled for deletion once it has answered.
 */
#include "about_dialog.h"

#include "core/branding.h"
#include "core/url_opener.h"
#include "services/startup_diagnostics.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QCoro/QCoroSignal>

namespace quorvix {

AboutTexts aboutTexts()
{
    AboutTexts texts;
    texts.version = versionWithBuild();
    texts.company = QString::fromLatin1(kCompanyName);
    texts.website = QString::fromLatin1(kWebsiteUrl);
    texts.websiteHost = QString::fromLatin1(kWebsiteHost);
    texts.copyright = QString::fromUtf8(kCopyright);
    return texts;
}

QString aboutBoxText(const AboutTexts &texts)
{
    return QStringLiteral("Quorvix\nVersion %1\n\n%2\n%3\n\nOpen website now?")
        .arg(texts.version, texts.company, texts.websiteHost);
}

QCoro::Task<> showAboutDialog(AboutPresenter *presenter, AboutTexts texts)
{
    auto asked = presenter->askYesNo(QString::fromLatin1(kAboutCaption), aboutBoxText(texts));
    const bool yes = co_await std::move(asked);
    if (yes)
        openExternalUrl(QUrl(texts.website)); // a failure shows nothing
}

QuickAboutPresenter::QuickAboutPresenter(QWindow *owner, QObject *parent) : QObject(parent), m_owner(owner) {}

QCoro::Task<bool> QuickAboutPresenter::askYesNo(QString caption, QString text)
{
    // With no owner window, or one without a QML engine, this answers false at once, the same as
    // No, so nothing is opened.
    QQmlEngine *engine = m_owner ? qmlEngine(m_owner) : nullptr;
    if (!engine)
        co_return false;
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/host/AboutBox.qml")));
    QObject *box = component.createWithInitialProperties(
        {{QStringLiteral("title"), caption}, {QStringLiteral("text"), text},
         {QStringLiteral("parentWindow"), QVariant::fromValue<QWindow *>(m_owner.data())}});
    if (!box) {
        StartupDiagnostics::instance().log(QStringLiteral("[HOST] About box failed: %1").arg(component.errorString()));
        co_return false;
    }
    // Parenting to the owner ties the box's lifetime to the window even if no answer ever comes.
    box->setParent(m_owner);
    // Relaying through this object lets qCoro await a member signal; this string-based connect is
    // only checked at run time.
    connect(box, SIGNAL(answered(bool)), this, SIGNAL(answered(bool)));
    // The box may already be gone when the answer arrives, so it is deleted only while the guard
    // still holds it.
    QPointer<QObject> guard(box);
    QMetaObject::invokeMethod(box, "open");
    auto answer = qCoro(this, &QuickAboutPresenter::answered);
    const bool yes = co_await std::move(answer);
    if (guard)
        guard->deleteLater();
    co_return yes;
}

} // namespace quorvix
