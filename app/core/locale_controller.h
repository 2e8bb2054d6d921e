#pragma once

#include <QCoroTask>
#include <QLocale>
#include <QObject>
#include <QString>

namespace velto {

// Holds the user's choice of interface language: "system" or one of the four
// languages of the text table. The application's services own one; a test
// makes its own.
//
// The interface's texts (tr, countryDisplayName, followLanguage) are read in
// the language of the controller in force: the one made last of those alive.
// In the application that is the services' one, the only one there is.
class LocaleController : public QObject {
    Q_OBJECT
public:
    LocaleController();
    ~LocaleController() override;
    LocaleController(const LocaleController &) = delete;
    LocaleController &operator=(const LocaleController &) = delete;

    // The controller in force, or null while none is alive (a tool, a test
    // of a piece that shows nothing): texts then follow the platform.
    static LocaleController *inForce();

    const QString &languageChoice() const { return m_languageChoice; }
    // Sets the choice without notifying (start-up, tests).
    void setLanguageChoiceSilently(const QString &choice) { m_languageChoice = choice; }
    void setLanguageChoice(const QString &choice);

Q_SIGNALS:
    // Emitted synchronously when the choice changes.
    void changed();

private:
    QString m_languageChoice = QStringLiteral("system");
    // The controller that was in force before this one was made.
    LocaleController *m_below = nullptr;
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
// The language of the controller in force; without one, the platform's.
QString currentLanguage();

// Sets, notifies at once, then stores the choice; any other value is ignored.
QCoro::Task<> setAppLocale(LocaleController &controller, QString value);

} // namespace velto
