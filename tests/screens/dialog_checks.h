#pragma once

// Checks of how a kit dialog lays out its body, shared by the dialog tests.

#include <QAbstractScrollArea>
#include <QStringList>
#include <QWidget>

namespace velto::testing {

// The visible children of a dialog's body that stick out of the viewport
// the body scrolls in, sideways (the body never scrolls sideways). The
// insides of text fields are their own business.
inline QStringList outsideDialogViewport(QWidget *dialog, int *viewportWidth = nullptr)
{
    auto *body = dialog ? dialog->findChild<QWidget *>(QStringLiteral("dialogBody")) : nullptr;
    auto *viewport = body ? body->parentWidget() : nullptr;
    if (!viewport)
        return {QStringLiteral("no body")};
    if (viewportWidth)
        *viewportWidth = viewport->width();
    QStringList out;
    const QRect bodyRect(body->mapTo(viewport, QPoint(0, 0)), body->size());
    if (bodyRect.left() < 0 || bodyRect.right() >= viewport->width())
        out << QStringLiteral("dialogBody w=") + QString::number(bodyRect.width());
    for (QWidget *w : body->findChildren<QWidget *>()) {
        if (!w->isVisible() || !w->parentWidget() || w->parentWidget()->inherits("QAbstractScrollArea")
            || w->inherits("QScrollBar"))
            continue;
        const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
        if (r.left() < 0 || r.right() >= viewport->width())
            out << w->objectName() + QLatin1Char('/') + QString::fromLatin1(w->metaObject()->className())
                       + QStringLiteral(" x=") + QString::number(r.left()) + QStringLiteral(" w=")
                       + QString::number(r.width());
    }
    return out;
}

} // namespace velto::testing
