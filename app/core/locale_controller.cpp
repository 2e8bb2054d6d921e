#include "app/core/locale_controller.h"

#include "app/platform/log.h"
#include "app/platform/preference_store.h"

#include <atomic>
#include <exception>

namespace velto {

namespace {
const QString kLocaleKey = QStringLiteral("velto_app_locale");
const QString kSystem = QStringLiteral("system");
} // namespace

namespace {
// Not a language of its own, only where the texts find the controller in
// force: texts are looked up in hundreds of places (what shows them, and the
// logic that words messages and requests), most of them with no handle on
// the services, and a lookup must stay a table read. The owner of each
// controller (the application's services, a test) decides how long it lives;
// made and ended on the UI thread, read from any.
std::atomic<LocaleController *> g_inForce{nullptr};
} // namespace

LocaleController::LocaleController() : m_below(g_inForce.load())
{
    g_inForce.store(this);
}

LocaleController::~LocaleController()
{
    // Usually the one in force ends first; one that ends out of turn is
    // taken out of the chain where it is.
    if (g_inForce.load() == this) {
        g_inForce.store(m_below);
        return;
    }
    for (LocaleController *above = g_inForce.load(); above; above = above->m_below) {
        if (above->m_below == this) {
            above->m_below = m_below;
            return;
        }
    }
}

LocaleController *LocaleController::inForce()
{
    return g_inForce.load();
}

void LocaleController::setLanguageChoice(const QString &choice)
{
    m_languageChoice = choice;
    Q_EMIT changed();
}

bool isSupportedLanguage(const QString &code)
{
    return code == QLatin1String("zh_CN") || code == QLatin1String("zh_TW") || code == QLatin1String("en")
        || code == QLatin1String("ja");
}

QCoro::Task<> loadSavedLocale(LocaleController &controller)
{
    try {
        const auto saved = PreferenceStore::instance().getString(kLocaleKey);
        if (saved && (isSupportedLanguage(*saved) || *saved == kSystem))
            controller.setLanguageChoiceSilently(*saved);
    } catch (const std::exception &e) {
        vlog("LOCALE", QStringLiteral("saved language unreadable: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return;
}

QString resolveLocaleFor(const QString &choice, const QLocale &platform)
{
    if (choice != kSystem)
        return choice;
    // QLocale::name() is "ll_CC" with current codes; the script needs its own
    // lookup because "zh-Hant-CN" still names CN as its territory.
    const QString name = platform.name();
    const QString language = name.section(QLatin1Char('_'), 0, 0).toLower();
    const QString country = QLocale::territoryToCode(platform.territory()).toUpper();
    const QString script = platform.script() == QLocale::AnyScript
        ? QString()
        : QLocale::scriptToCode(platform.script()).toLower();
    if (language == QLatin1String("ja"))
        return QStringLiteral("ja");
    if (language != QLatin1String("zh"))
        return QStringLiteral("en");
    if (script == QLatin1String("hant"))
        return QStringLiteral("zh_TW");
    if (country == QLatin1String("TW") || country == QLatin1String("HK") || country == QLatin1String("MO"))
        return QStringLiteral("zh_TW");
    return QStringLiteral("zh_CN");
}

QString resolveLocale(const LocaleController &controller)
{
    return resolveLocaleFor(controller.languageChoice(), QLocale());
}

QString currentLanguage()
{
    if (const LocaleController *controller = LocaleController::inForce())
        return resolveLocale(*controller);
    return resolveLocaleFor(kSystem, QLocale());
}

QCoro::Task<> setAppLocale(LocaleController &controller, QString value)
{
    if (value != kSystem && !isSupportedLanguage(value))
        co_return;
    controller.setLanguageChoice(value);
    try {
        PreferenceStore::instance().setString(kLocaleKey, value);
    } catch (const std::exception &e) {
        // The new choice stays in force for this run.
        vlog("LOCALE", QStringLiteral("saving the language failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace velto
