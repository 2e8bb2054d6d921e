/*
 * Checks how a language choice becomes one of the supported languages, how the choice is loaded
 * from and saved to the preferences, and which controller the texts read when several are alive.
 * The default QLocale and the controller in force are shared by the whole process. Tests that
 * change the default therefore set it back to the C locale, and the last test starts by making
 * sure no controller is left over.
 */
#include "app/core/locale_controller.h"
#include "app/platform/preference_store.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

using namespace velto;

// For Chinese, either the Hant script or the territory HK, MO or TW is enough for zh_TW:
// zh_Hant_CN gets it by script, zh_Hans_HK by territory. Languages other than Chinese and Japanese
// end up as English.
TEST(LocaleController, PlatformLocaleMapsOntoFourLanguages)
{
    struct Case { const char *platform; const char *expected; };
    const Case cases[] = {
        {"zh_Hant_CN", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_TW", "zh_TW"},
        {"zh_SG", "zh_CN"},      {"zh_CN", "zh_CN"}, {"zh_Hans_HK", "zh_TW"},
        {"ja_JP", "ja"},         {"ko_KR", "en"},    {"en_GB", "en"}, {"pt_BR", "en"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveLocaleFor(QStringLiteral("system"), QLocale(QString::fromUtf8(c.platform))),
                  QString::fromUtf8(c.expected))
            << c.platform;
    // An explicit choice wins over the platform locale.
    EXPECT_EQ(resolveLocaleFor(QStringLiteral("ja"), QLocale(QStringLiteral("zh_CN"))), "ja");
}

TEST(LocaleController, SavedChoiceIsAppliedOnlyWhenKnown)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    LocaleController controller;
    // An empty optional means the key is removed, which is a different case from an empty string
    // being stored.
    struct Case { std::optional<const char *> saved; const char *expected; };
    const Case cases[] = {
        {"fr", "system"}, {"EN", "system"}, {"", "system"}, {"system", "system"},
        {"zh_TW", "zh_TW"}, {"en", "en"}, {std::nullopt, "system"},
    };
    for (const auto &c : cases) {
        // Starts each case from "system", so that "en" from the case before cannot linger when the
        // absent key is loaded.
        controller.setLanguageChoiceSilently(QStringLiteral("system"));
        if (c.saved)
            PreferenceStore::instance().setString(QStringLiteral("velto_app_locale"), QString::fromUtf8(*c.saved));
        else
            PreferenceStore::instance().remove(QStringLiteral("velto_app_locale"));
        // Created after the reset above, so it counts signals from the load alone. None may come,
        // even when the load changes the choice to zh_TW.
        QSignalSpy spy(&controller, &LocaleController::changed);
        QCoro::waitFor(loadSavedLocale(controller));
        EXPECT_EQ(controller.languageChoice(), QString::fromUtf8(c.expected)) << (c.saved ? *c.saved : "absent");
        EXPECT_EQ(spy.count(), 0);
    }
    // A value of another type is swallowed.
    PreferenceStore::instance().setInt(QStringLiteral("velto_app_locale"), 3);
    controller.setLanguageChoiceSilently(QStringLiteral("system"));
    QCoro::waitFor(loadSavedLocale(controller));
    EXPECT_EQ(controller.languageChoice(), "system");
}

TEST(LocaleController, SetAppLocaleNotifiesAndStoresOnlyKnownValues)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    LocaleController controller;
    // Starts from a value other than "system", so a refused change can be told from a fall back to
    // the default.
    controller.setLanguageChoiceSilently(QStringLiteral("ja"));
    QSignalSpy spy(&controller, &LocaleController::changed);

    // Known values are matched by case: "EN" is refused, and the choice, the signal count and the
    // store all stay as they were.
    QCoro::waitFor(setAppLocale(controller, QStringLiteral("EN")));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(controller.languageChoice(), "ja");
    EXPECT_FALSE(PreferenceStore::instance().contains(QStringLiteral("velto_app_locale")));

    QLocale::setDefault(QLocale(QStringLiteral("zh_HK")));
    QCoro::waitFor(setAppLocale(controller, QStringLiteral("system")));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(resolveLocale(controller), "zh_TW");
    // The choice is stored as "system", not as the zh_TW it resolves to, so it can go on following
    // the platform.
    EXPECT_EQ(PreferenceStore::instance().getString(QStringLiteral("velto_app_locale")), "system");
    QLocale::setDefault(QLocale::c());
}

// The texts read the controller made last of those alive; when it ends the
// one made before it is in force again, whichever order they end in, and
// with none alive the texts follow the platform.
TEST(LocaleController, TheControllerMadeLastIsTheOneTheTextsRead)
{
    ASSERT_EQ(LocaleController::inForce(), nullptr);
    QLocale::setDefault(QLocale(QStringLiteral("ja_JP")));
    EXPECT_EQ(currentLanguage(), "ja");
    {
        LocaleController first;
        first.setLanguageChoiceSilently(QStringLiteral("en"));
        // Held by pointer so that the second and third can be ended in an order other than the
        // reverse of their making.
        auto second = std::make_unique<LocaleController>();
        second->setLanguageChoiceSilently(QStringLiteral("zh_TW"));
        auto third = std::make_unique<LocaleController>();
        third->setLanguageChoiceSilently(QStringLiteral("zh_CN"));
        EXPECT_EQ(LocaleController::inForce(), third.get());
        EXPECT_EQ(currentLanguage(), "zh_CN");

        second.reset(); // out of turn: the chain closes over it
        EXPECT_EQ(currentLanguage(), "zh_CN");
        third.reset();
        // The second has already ended, so the controller before the third is now the first.
        EXPECT_EQ(LocaleController::inForce(), &first);
        EXPECT_EQ(currentLanguage(), "en");
    }
    EXPECT_EQ(LocaleController::inForce(), nullptr);
    EXPECT_EQ(currentLanguage(), "ja");
    QLocale::setDefault(QLocale::c());
}
