#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

class QWindow;

namespace quorvix {

struct AboutTexts {
    QString version;
    QString company;
    QString website;     // the address opened on Yes
    QString websiteHost; // what the dialog shows of it
    QString copyright;
};

// The program's own texts.
AboutTexts aboutTexts();

inline constexpr const char *kAboutCaption = "About Quorvix";

// The text of the About box: product, version, company, website host and the question.
QString aboutBoxText(const AboutTexts &texts);

// Shows a modal Yes/No box and completes when it is closed: true for Yes.
class AboutPresenter {
public:
    virtual ~AboutPresenter() = default;
    virtual QCoro::Task<bool> askYesNo(QString caption, QString text) = 0;
};

// The About dialog: the box, then the website opened when the user answers Yes.
QCoro::Task<> showAboutDialog(AboutPresenter *presenter, AboutTexts texts);

// The box as a Qt Quick message dialog, modal to the host window.
class QuickAboutPresenter final : public QObject, public AboutPresenter {
    Q_OBJECT
public:
    explicit QuickAboutPresenter(QWindow *owner, QObject *parent = nullptr);
    QCoro::Task<bool> askYesNo(QString caption, QString text) override;

Q_SIGNALS:
    void answered(bool yes);

private:
    QPointer<QWindow> m_owner;
};

} // namespace quorvix
