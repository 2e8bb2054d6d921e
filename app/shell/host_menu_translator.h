#pragma once

#include <QTranslator>

namespace velto {

// The host program's menu in the interface language. The host never links
// the application, so its window keeps its menu texts in English in its
// interface file and asks Qt's translators for them (its retranslateUi, on
// every LanguageChange event). This translator answers those texts in the
// language in use; the root of the interface installs it and sends the
// window a LanguageChange whenever the language changes.
class HostMenuTranslator : public QTranslator {
    Q_OBJECT
public:
    // The class name of the host's window: the context of its texts.
    static constexpr char kContext[] = "MainHostWindow";

    using QTranslator::QTranslator;

    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

    // The host's menu text in a language; empty for a text it does not know.
    static QString menuText(const QString &language, const QString &english);
    // Every English text of the host's menu.
    static QStringList menuTexts();
};

} // namespace velto
