#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace quorvix {

// The texts of one UI language. The tables behind it are compiled in (one JSON file per
// language in the l10n resource) and shared by every object; they are parsed once, on the
// first lookup from any thread, and only read afterwards.
class AppLocalizations {
public:
    // Ordered on purpose: replacements run in this order, and a value inserted by one may
    // be changed by a later one.
    using Params = QList<QPair<QString, QString>>;

    // `locale` is a language tag in any usual form ("de", "pt-BR", "zh_Hant_TW").
    explicit AppLocalizations(QString locale = QStringLiteral("en"));

    QString locale() const { return m_locale; }
    void setLocale(QString locale);

    // The key's text in this locale's language, else in Italian, else the key itself, with
    // every "{name}" of `params` replaced.
    QString tr(const QString &key, const Params &params = {}) const;

    static QString languageName(const QString &code);
    static QString languageFlag(const QString &code);

    // The language subtag of a tag, lower-cased, with a deprecated ISO 639 code replaced by
    // its preferred one ("iw" -> "he", "mo" -> "ro").
    static QString canonicalLanguageCode(const QString &locale);
    // True when the tag's language is one of the supported languages.
    static bool isSupported(const QString &locale);

    // The supported languages, in the order the application declares and lists them.
    static const QStringList &supportedLanguages();
    // The language codes of the tables, in table order.
    static const QStringList &tableLanguages();
    // The translation keys, in table order.
    static const QStringList &keys();

private:
    QString m_locale;
    QString m_language;
};

} // namespace quorvix
