/*
 * Answers a translation request by finding the English text in a fixed table and returning the
 * same row's text in the current language's column. The English column is the lookup key, so its
 * entries must match the requested text exactly.
 */
#include "app/shell/host_menu_translator.h"

#include "app/core/locale_controller.h"

#include <array>

namespace velto {

namespace {

// zh_CN, zh_TW, en, ja; the window menu's words follow each platform
// language's own conventions on macOS.
struct MenuText {
    const char16_t *texts[4];
};

constexpr std::array<MenuText, 5> kMenuTexts = {{
    {{u"Velto", u"Velto", u"Velto", u"Velto"}},
    {{u"窗口", u"視窗", u"Window", u"ウインドウ"}},
    {{u"退出 Velto", u"結束 Velto", u"Quit Velto", u"Velto を終了"}},
    {{u"最小化", u"縮到最小", u"Minimize", u"しまう"}},
    {{u"关闭窗口", u"關閉視窗", u"Close Window", u"ウインドウを閉じる"}},
}};

int column(const QString &language)
{
    static const QStringList languages = {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"),
                                          QStringLiteral("ja")};
    // The list order must match the order of texts in a row. An unlisted language gives -1 and
    // falls back to column 2, English.
    const int i = int(languages.indexOf(language));
    return i < 0 ? 2 : i;
}

} // namespace

QString HostMenuTranslator::menuText(const QString &language, const QString &english)
{
    for (const MenuText &row : kMenuTexts) {
        if (english == QString::fromUtf16(row.texts[2]))
            return QString::fromUtf16(row.texts[column(language)]);
    }
    return {};
}

QStringList HostMenuTranslator::menuTexts()
{
    QStringList out;
    for (const MenuText &row : kMenuTexts)
        out << QString::fromUtf16(row.texts[2]);
    return out;
}

QString HostMenuTranslator::translate(const char *context, const char *sourceText, const char *, int) const
{
    // A null string tells Qt that this translator has no answer, so a text from another context
    // stays open to the other installed translators.
    if (!context || !sourceText || qstrcmp(context, kContext) != 0)
        return {};
    return menuText(currentLanguage(), QString::fromUtf8(sourceText));
}

} // namespace velto
