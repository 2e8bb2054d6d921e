/*
 * Checks text references that store what to say and look up the words only when text() is called.
 * The tests build references from keys, literals, country codes and joins, then read them under
 * different language choices and compare them with direct lookups. The fixture holds the language
 * choice that these reads depend on.
 */
#include "app/core/locale_controller.h"
#include "app/core/text_ref.h"
#include "app/core/text_table.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using velto::LocaleController;
using velto::TextRef;
using velto::trIn;

namespace {

const QStringList kLanguages = {"zh_CN", "zh_TW", "en", "ja"};

// A language of the test's own, ended with it.
class TextRefTest : public ::testing::Test {
protected:
    // The call operator of the locale holder gives the controller whose choice the references
    // follow.
    void use(const QString &language) { m_locale().setLanguageChoiceSilently(language); }

private:
    velto::testing::TestLocale m_locale{QStringLiteral("system")};
};

// One reference read in every language: each reading is that language's
// text, nested translated parameters included, never the first language's.
TEST_F(TextRefTest, ResolvesInTheLanguageInUseWhenRead)
{
    const TextRef status = TextRef::key("status_connected_ok", {{"mode", TextRef::key("mode_smart")}});
    const TextRef stage = TextRef::key("stage_verify_tunnel", {{"n", TextRef::literal(QStringLiteral("7"))}});
    // The inner join puts a space between flag and country, the outer one puts " · " before the
    // node name. In English this reads "🇯🇵 Japan · JP-Tokyo-01". The country code is given in
    // lower case on purpose, while the expected name is looked up with "JP".
    const TextRef route = TextRef::joined(
        {TextRef::joined({TextRef::literal(QStringLiteral("🇯🇵")), TextRef::country(QStringLiteral("jp"), QStringLiteral("Japan"))},
                         QStringLiteral(" ")),
         TextRef::literal(QStringLiteral("JP-Tokyo-01"))},
        QStringLiteral(" · "));
    // The references are built once, before the loop, so text stored at that time would fail from
    // the second language on.
    for (const QString &language : kLanguages) {
        use(language);
        EXPECT_EQ(status.text(), trIn(language, "status_connected_ok", {{"mode", trIn(language, "mode_smart")}}))
            << language.toStdString();
        EXPECT_EQ(stage.text(), trIn(language, "stage_verify_tunnel", {{"n", QStringLiteral("7")}}));
        EXPECT_EQ(route.text(), QStringLiteral("🇯🇵 ") + velto::countryDisplayNameIn(language, "JP", "Japan")
                                    + QStringLiteral(" · JP-Tokyo-01"));
    }
    // The languages differ, or the loop above proves nothing.
    EXPECT_NE(trIn("en", "mode_smart"), trIn("ja", "mode_smart"));
    EXPECT_NE(velto::countryDisplayNameIn("en", "JP", {}), velto::countryDisplayNameIn("zh_CN", "JP", {}));
}

// An empty part brings no separator with it: "CUSTOM" joined with an empty literal reads "CUSTOM",
// without a trailing " · ". A join with only empty parts is itself empty.
TEST_F(TextRefTest, EmptinessJoinsAndEquality)
{
    const struct {
        const char *name;
        TextRef ref;
        bool empty;
        QString text;
    } cases[] = {
        {"default", TextRef(), true, {}},
        {"empty literal", TextRef::literal({}), true, {}},
        {"join of nothing", TextRef::joined({TextRef(), TextRef::literal({})}, QStringLiteral(" · ")), true, {}},
        {"join skips empty parts",
         TextRef::joined({TextRef::literal("CUSTOM"), TextRef::literal({})}, QStringLiteral(" · ")), false,
         QStringLiteral("CUSTOM")},
        {"join", TextRef::joined({TextRef::literal("a"), TextRef::literal("b"), TextRef::literal("c")}, "-"), false,
         QStringLiteral("a-b-c")},
        {"unknown country falls back", TextRef::country(QStringLiteral("ZZ"), QStringLiteral("Nowhere")), false,
         QStringLiteral("Nowhere")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ref.empty(), c.empty) << c.name;
        EXPECT_EQ(c.ref.text(), c.text) << c.name;
    }

    // Equal references name the same key with the same parameters; texts
    // that happen to read the same in one language are not the same text.
    const auto withMode = [](const char *mode) { return TextRef::key("status_connected_ok", {{"mode", TextRef::key(mode)}}); };
    EXPECT_EQ(withMode("mode_smart"), withMode("mode_smart"));
    EXPECT_FALSE(withMode("mode_smart") == withMode("mode_global"));
    // Both sides read the same in English, but one follows the language and the other is fixed.
    EXPECT_FALSE(TextRef::key("status_idle") == TextRef::literal(trIn("en", "status_idle")));
    TextRef cleared = TextRef::key("speed_testing");
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    // Clearing leaves nothing of the old key behind, so the result equals a reference that was
    // never set.
    EXPECT_EQ(cleared, TextRef());
}

} // namespace
