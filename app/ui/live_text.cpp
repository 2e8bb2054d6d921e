#include "app/ui/live_text.h"

#include "app/core/locale_controller.h"

#include <QLayout>
#include <QWidget>

namespace velto {

void followLanguage(QObject *owner, std::function<void()> apply)
{
    apply();
    // The texts are read in the language of the controller in force; it
    // outlives the screens (the services end after the window).
    if (LocaleController *locale = LocaleController::inForce())
        QObject::connect(locale, &LocaleController::changed, owner, std::move(apply));
}

QString keepTogether(const QString &name)
{
    static const QChar kWordJoiner(0x2060);
    static const QChar kNoBreakSpace(0x00A0);
    QString out;
    out.reserve(name.size() * 2);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char(' ')) {
            out += kNoBreakSpace;
            continue;
        }
        out += c;
        // Between ideographs and kana, which may otherwise break anywhere;
        // Latin words never break inside. Not inside a surrogate pair.
        if (i + 1 < name.size() && !c.isHighSurrogate()) {
            const QChar next = name.at(i + 1);
            const bool wide = c.unicode() >= 0x2E80 || next.unicode() >= 0x2E80;
            // A hyphen or dot inside a name ("VT-1B71...88D7F5") is no
            // place to break either.
            const bool joint = c == QLatin1Char('-') || c == QLatin1Char('.') || next == QLatin1Char('.');
            if ((wide || joint) && next != QLatin1Char(' '))
                out += kWordJoiner;
        }
    }
    return out;
}

void clearLayout(QLayout *layout)
{
    if (!layout)
        return;
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

} // namespace velto
