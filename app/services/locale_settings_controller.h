#pragma once

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quorvix {

// The user's choice of UI language, kept in "<application support folder>/locale_override.txt"
// (one word: a supported code, or "system"). overrideChanged() tells the listeners; the
// file is read only by load(). Writes run one after another off the UI thread, so the file
// always ends with the last choice. Its debug lines ("[LOCALE] ...") go to the debug
// output only.
class LocaleSettingsController : public QObject {
    Q_OBJECT
public:
    // The application support folder, or an error text when it cannot be determined.
    struct FolderResolution {
        std::optional<QString> folder;
        QString error;
    };
    using FolderResolver = std::function<FolderResolution()>;

    // Never fails. The default resolver is appSupportFolder().
    static std::unique_ptr<LocaleSettingsController> load(FolderResolver resolver = {});

    std::optional<QString> preferenceFile() const { return m_preferenceFile; }
    std::optional<QString> overrideLocale() const { return m_overrideLocale; }

    // Sets (a supported code) or clears (absent or empty) the override, tells the
    // listeners, then saves it. Completes once the file is written (or the write failed).
    QCoro::Task<> setLocaleCode(std::optional<QString> code);

Q_SIGNALS:
    void overrideChanged();

private:
    LocaleSettingsController(std::optional<QString> preferenceFile, std::optional<QString> overrideLocale);

    std::optional<QString> m_preferenceFile;
    std::optional<QString> m_overrideLocale;
};

} // namespace quorvix
