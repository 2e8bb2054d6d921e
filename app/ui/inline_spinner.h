#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <memory>

class QAbstractButton;
class QVariantAnimation;

namespace velto {

// Puts a small spinner in place of a button's icon or label while busy,
// keeping the button's size, and puts the icon or label back afterwards.
// Lives as long as the button (it is the button's child).
class InlineSpinner : public QObject {
    Q_OBJECT
public:
    enum class Replace {
        Icon,  // the spinner draws where the icon was, at its size
        Label, // the label (and icon) give way to a centred spinner
    };

    InlineSpinner(QAbstractButton *button, Replace what, QColor colour = QColor());

    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    void setColour(const QColor &colour) { m_colour = colour; }

    // The spinner attached to `button`, if any.
    static InlineSpinner *of(QAbstractButton *button);

private:
    QPointer<QAbstractButton> m_button;
    Replace m_what;
    QColor m_colour;
    bool m_busy = false;
    std::shared_ptr<qreal> m_angle;
    QVariantAnimation *m_turn = nullptr;
    // What busy took away.
    QIcon m_savedIcon;
    QString m_savedText;
    QSize m_savedIconSize;
    QSize m_savedMin;
    QSize m_savedMax;
    QString m_savedAccessibleName;
};

} // namespace velto
