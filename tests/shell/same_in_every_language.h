#pragma once

// Texts a screen shows the same in every language by their nature, listed
// once: names (the product's, the chains and tokens, the names the walker's
// samples give groups, nodes and rules), and, as patterns, numbers with
// their units, addresses and codes. A sample name that is also a word ("Mail",
// "Manual") would let a literal of that word pass: samples are named so
// that none is. Everything else a screen shows must be a text of the screen's
// language (see outOfLanguage in screen_checks.h). A word of the interface
// never belongs here: it goes in the text table.

#include <QRegularExpression>
#include <QStringList>

namespace velto::testing::checks {

inline const QStringList &sameInEveryLanguage()
{
    static const QStringList names = {
        // The product, its version line.
        QStringLiteral("Velto"),
        QStringLiteral("v1.1.142 (Build 149)"),
        // Protocols, chains and tokens.
        QStringLiteral("VLESS"), QStringLiteral("VMess"), QStringLiteral("VMESS"), QStringLiteral("Trojan"),
        QStringLiteral("TROJAN"), QStringLiteral("Hysteria2"), QStringLiteral("HYSTERIA2"), QStringLiteral("SS"),
        QStringLiteral("Shadowsocks"), QStringLiteral("SHADOWSOCKS"), QStringLiteral("BASE"), QStringLiteral("Base"),
        QStringLiteral("Solana"), QStringLiteral("SOLANA"), QStringLiteral("Ethereum"), QStringLiteral("USDC"),
        QStringLiteral("USDT"),
        // The walker's sample data: names users give (groups, nodes, rules),
        // made up or taken from real products so that no word of the
        // interface can ever equal one. Package and gift names the service
        // gives are codes in the walk ("VT-PKG-…"), read as codes below.
        QStringLiteral("Kagura-7"), QStringLiteral("Hoshi-3"), QStringLiteral("HK-01"), QStringLiteral("JP-Tokyo-02"),
        QStringLiteral("JP-Tokyo-Residential-Premium-07"), QStringLiteral("Telegram Desktop"), QStringLiteral("Thunderbird"),
        // A sample of a header field's value, in its own syntax.
        QStringLiteral("{\"Authorization\": \"Bearer ...\"}"),
        // The group editor's format hint: names of formats, one text for
        // every language.
        QStringLiteral("Auto (sing-box / v2rayN / clash.meta)"),
    };
    return names;
}

inline const QList<QRegularExpression> &sameInEveryLanguagePatterns()
{
    static const QList<QRegularExpression> patterns = {
        // Web addresses, mail addresses, host names and dotted numbers
        // (versions, IP addresses).
        QRegularExpression(QStringLiteral("[a-z][a-z0-9+.-]*://\\S*")),
        QRegularExpression(QStringLiteral("\\S+@\\S+")),
        // What the service's history says a package gave, in its own words.
        QRegularExpression(QStringLiteral("\\b\\d+ Days VIP\\b")),
        // Order ids, redeem codes, package codes.
        QRegularExpression(QStringLiteral("\\bVTO?-[A-Z0-9.-]+")),
        // Hex values: transaction ids, keys.
        QRegularExpression(QStringLiteral("\\b0x[0-9a-fA-F]+\\b")),
        // Numbers with their units: sizes, speeds, times.
        QRegularExpression(QStringLiteral("\\d[\\d.,:]*\\s*(?:[KMGT]i?B(?:/s)?\\b|B(?:/s)?\\b|ms\\b)?")),
        QRegularExpression(QStringLiteral("\\b[\\w-]+(\\.[\\w-]+)+\\b")),
    };
    return patterns;
}

} // namespace velto::testing::checks
