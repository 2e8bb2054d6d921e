/*
 * Swaps a button's icon or label for a turning arc and later restores what was there.
 * setBusy(true) saves the button's look, installs an icon backed by SpinnerIconEngine and starts
 * the animation. Each animation step writes the angle that the engine reads and asks the button to
 * repaint. setBusy(false) stops the animation and puts the saved values back, so changes made to
 * those properties while busy are lost.
 */
#include "app/ui/inline_spinner.h"

#include "app/ui/busy_spinner.h"
#include "app/ui/theme.h"

#include <QAbstractButton>
#include <QIconEngine>
#include <QPainter>
#include <QVariantAnimation>

namespace velto {

namespace {

constexpr const char *kSpinnerName = "veltoInlineSpinner";

// Draws the spinner at its current angle wherever the button draws its icon.
class SpinnerIconEngine : public QIconEngine {
public:
    // The angle is shared with InlineSpinner, so the icon and its clones follow the animation
    // without being replaced, and the value stays alive as long as one of them does.
    SpinnerIconEngine(std::shared_ptr<qreal> angle, QColor colour) : m_angle(std::move(angle)), m_colour(colour) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        // Pulled in by one pixel on each side, which leaves the arc's edge some room inside the
        // icon rectangle.
        BusySpinner::paintArc(*painter, QRectF(rect).adjusted(1, 1, -1, -1), *m_angle, m_colour);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pm(size * scale);
        pm.fill(Qt::transparent);
        pm.setDevicePixelRatio(scale);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    QIconEngine *clone() const override { return new SpinnerIconEngine(m_angle, m_colour); }
    QString key() const override { return QStringLiteral("velto-spinner"); }

private:
    std::shared_ptr<qreal> m_angle;
    QColor m_colour;
};

} // namespace

InlineSpinner::InlineSpinner(QAbstractButton *button, Replace what, QColor colour)
    : QObject(button), m_button(button), m_what(what), m_colour(colour), m_angle(std::make_shared<qreal>(0.0))
{
    // of() finds the spinner by this name among the button's direct children.
    setObjectName(QString::fromLatin1(kSpinnerName));
    m_turn = new QVariantAnimation(this);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(int(Theme::kSpinnerTurn.count()));
    // A loop count of -1 repeats until stop() is called.
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        *m_angle = v.toReal();
        if (m_button)
            m_button->update();
    });
}

InlineSpinner *InlineSpinner::of(QAbstractButton *button)
{
    return button ? button->findChild<InlineSpinner *>(QString::fromLatin1(kSpinnerName), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void InlineSpinner::setBusy(bool busy)
{
    // A repeated call must not get past here: a second setBusy(true) would save the spinner itself
    // as the icon to restore.
    if (busy == m_busy || !m_button)
        return;
    m_busy = busy;
    QAbstractButton *b = m_button;
    if (busy) {
        // The colour is fixed when the spinner starts, so setColour() during a busy spell shows
        // from the next one.
        const QColor colour = m_colour.isValid() ? m_colour : b->palette().color(QPalette::ButtonText);
        m_savedIcon = b->icon();
        m_savedIconSize = b->iconSize();
        m_savedText = b->text();
        m_savedMin = b->minimumSize();
        m_savedMax = b->maximumSize();
        m_savedAccessibleName = b->accessibleName();
        // Label mode clears the text, so the label is kept as the accessible name for screen
        // readers.
        if (m_savedAccessibleName.isEmpty() && !m_savedText.isEmpty())
            b->setAccessibleName(m_savedText);
        if (m_what == Replace::Label) {
            // Measured before the text is cleared, as an empty button would hint a smaller size. A
            // button neither shown nor resized yet has no meaningful size, so its hint is used.
            const QSize keep = b->isVisible() || b->testAttribute(Qt::WA_Resized) ? b->size() : b->sizeHint();
            b->setFixedSize(keep);
            b->setText(QString());
            b->setIconSize(QSize(Theme::kSpinnerPx, Theme::kSpinnerPx));
        }
        b->setIcon(QIcon(new SpinnerIconEngine(m_angle, colour)));
        b->setProperty("busy", true);
        m_turn->start();
        return;
    }
    m_turn->stop();
    b->setIcon(m_savedIcon);
    b->setIconSize(m_savedIconSize);
    if (m_what == Replace::Label) {
        b->setText(m_savedText);
        // setFixedSize() overwrote both limits, so both are restored and the button can resize
        // again.
        b->setMinimumSize(m_savedMin);
        b->setMaximumSize(m_savedMax);
    }
    b->setAccessibleName(m_savedAccessibleName);
    b->setProperty("busy", false);
}

} // namespace velto
