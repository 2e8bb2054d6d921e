#pragma once

#include <QCoroTask>
#include <QLocale>
#include <QObject>
#include <QString>

namespace velto {

// Holds the user's choice of interface language: "system" or one of the four
// languages of the text table. One instance per process, never freed.
class LocaleController : public QObject {
    Q_OBJECT
public:
    static LocaleController &instance();

    const QString &languageChoice() const { return m_languageChoice; }
    // Sets the choice without notifying (start-up, tests).
    void setLanguageChoiceSilently(const QString &choice) { m_languageChoice = choice; }
    void setLanguageChoice(const QString &choice);

Q_SIGNALS:
    // Emitted synchronously when the choice changes.
    void changed();

private:
    LocaleController() = default;
    QString m_languageChoice = QStringLiteral("system");
};

// True for "zh_CN", "zh_TW", "en", "ja".
bool isSupportedLanguage(const QString &code);

// Applies the saved choice (velto_app_locale) without notifying; swallows
// every failure.
QCoro::Task<> loadSavedLocale(LocaleController &controller);

// The language in use, computed afresh on every call: the choice, or the
// platform locale (QLocale(), which tests may change with QLocale::setDefault)
// mapped onto the four languages.
QString resolveLocale(const LocaleController &controller);
QString resolveLocaleFor(const QString &choice, const QLocale &platform);
// Shorthand for resolveLocale(LocaleController::instance()).
QString currentLanguage();

// Sets, notifies at once, then stores the choice; any other value is ignored.
QCoro::Task<> setAppLocale(LocaleController &controller, QString value);

} // namespace velto
