/*
 * Shows a redeemed reward on a card in a modal overlay, which closes by itself after a while or
 * when the card is pressed. present() creates the dialog, opens it, starts the countdown and waits
 * for the result; both ways of closing go through finish(). While the card comes in,
 * panelGeometry() receives the animation's progress and passes it to a graphics effect that fades
 * and scales the drawing, so the layout stays fixed from the first frame.
 */
#include "app/screens/reward_dialog.h"

#include "app/core/text_table.h"
#include "app/ui/fit_label.h"
#include "app/ui/live_text.h"
#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velto {

namespace {

// Wraps onto more lines when the card is narrow. The colour goes into the label's own palette, so
// it overrides the card's.
QLabel *centredLabel(const QString &text, QWidget *parent, TextRole role, const QColor &colour)
{
    auto *label = new FitLabel(text, FitLabel::Mode::Wrap, 0, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(Theme::font(role));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

// The reward lines on a green pill.
class Pill : public FitLabel {
public:
    Pill(const QString &text, QWidget *parent) : FitLabel(text, FitLabel::Mode::Wrap, 0, parent)
    {
        setObjectName(QStringLiteral("rewardPill"));
        setAlignment(Qt::AlignCenter);
        QFont f = Theme::font(TextRole::Body);
        f.setBold(true);
        setFont(f);
        QPalette pal = palette();
        // Green, darkened just enough to read on its own tint.
        const QColor green = Theme::colour(ThemeColour::Green);
        // The tint is laid over the surface first, because the ink has to be chosen against the
        // colour that is really seen behind the text.
        pal.setColor(QPalette::WindowText, Theme::inkFor(green, Theme::composite(Theme::tint(green), Theme::surface())));
        setPalette(pal);
        setContentsMargins(Theme::kPad - 4, Theme::kPadSmall - 2, Theme::kPad - 4, Theme::kPadSmall - 2);
    }

protected:
    // Background first, text second, with the first painter ended before the base class starts its
    // own on the same widget.
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::tint(Theme::colour(ThemeColour::Green)));
        // Round ends up to a height of 40 px, then a fixed radius: 30 px gives 15, while a wrapped
        // text 70 px high gives 20 and not 35.
        const qreal r = std::min(height(), 40) / 2.0;
        p.drawRoundedRect(QRectF(rect()), r, r);
        p.end();
        FitLabel::paintEvent(event);
    }
};

} // namespace

// Draws the card and everything on it at a scale around its centre and at
// an opacity: the entry's fade and scale without moving any widget.
class RewardDialog::ScaleFade : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;

    // panelGeometry() calls this each time it is asked, so an unchanged value returns early and
    // requests no repaint.
    void setProgress(qreal progress)
    {
        progress = std::clamp(progress, 0.0, 1.0);
        if (progress == m_progress)
            return;
        m_progress = progress;
        update();
    }
    // Runs linearly from kStartScale to 1. With a start of 0.8, a progress of 0.5 gives 0.9.
    qreal scale() const { return kStartScale + (1.0 - kStartScale) * m_progress; }

protected:
    void draw(QPainter *painter) override
    {
        // Once the card is in, it is drawn directly, without the detour through a pixmap and its
        // smoothing.
        if (m_progress >= 1.0) {
            drawSource(painter);
            return;
        }
        QPoint offset;
        const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        if (pixmap.isNull())
            return;
        // The pixmap's size is in device pixels: 600 x 400 at a ratio of 2 is 300 x 200 in logical
        // units, and with no offset the centre is at (150, 100).
        const QSizeF logical = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
        const QPointF centre = QPointF(offset) + QPointF(logical.width() / 2, logical.height() / 2);
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // Multiplied with the painter's opacity, so one already set by the caller still counts.
        painter->setOpacity(painter->opacity() * m_progress);
        // Moving the origin to the centre, scaling and moving back keeps the centre in place while
        // the edges grow outwards.
        painter->translate(centre);
        painter->scale(scale(), scale());
        painter->translate(-centre);
        painter->drawPixmap(offset, pixmap);
        painter->restore();
    }

private:
    qreal m_progress = 0.0;
};

// The card owns the effect and the widgets below. Title and pill start empty and get their texts
// in the language callback; the countdown is set up here but started by present().
RewardDialog::RewardDialog(QWidget *anyWidgetInWindow, const RedeemReward &reward)
    : ModalOverlay(anyWidgetInWindow, kEntry)
{
    setObjectName(QStringLiteral("rewardDialog"));
    QWidget *card = panel();
    card->setPalette(Theme::lightPalette());
    m_fade = new ScaleFade(card);
    card->setGraphicsEffect(m_fade);

    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(Theme::kPadLarge, Theme::kPadLarge, Theme::kPadLarge, Theme::kPadLarge);
    layout->setSpacing(Theme::kPadSmall + 4);

    const QColor green = Theme::colour(ThemeColour::Green);
    auto *check = new QLabel(card);
    check->setObjectName(QStringLiteral("rewardCheck"));
    check->setAlignment(Qt::AlignCenter);
    check->setPixmap(IconFont::pixmap(QStringLiteral("check_circle"), 56, green, devicePixelRatioF()));
    layout->addWidget(check);

    QFont titleFont = Theme::font(TextRole::Title);
    titleFont.setBold(true);
    auto *title = centredLabel(QString(), card, TextRole::Title, Theme::text());
    title->setObjectName(QStringLiteral("rewardTitle"));
    title->setFont(titleFont);
    layout->addWidget(title);

    if (!reward.packageName.isEmpty()) {
        auto *package = centredLabel(reward.packageName, card, TextRole::Body, Theme::text());
        package->setObjectName(QStringLiteral("rewardPackage"));
        layout->addWidget(package);
    }
    // The message is only a substitute for missing reward lines. With neither, the card ends after
    // the title or the package name.
    Pill *pill = nullptr;
    if (!reward.pillText().isEmpty()) {
        pill = new Pill(QString(), card);
        layout->addWidget(pill);
    } else if (!reward.message.isEmpty()) {
        auto *message = centredLabel(reward.message, card, TextRole::Body, Theme::secondaryText());
        message->setObjectName(QStringLiteral("rewardMessage"));
        layout->addWidget(message);
    }

    // The reward lines are made from their keys, so they follow the language.
    followLanguage(this, [title, pill, reward] {
        // The face follows the language too (a CJK family per language).
        QFont titleFont = Theme::font(TextRole::Title);
        titleFont.setBold(true);
        title->setFont(titleFont);
        title->setText(velto::tr("redeem_ok"));
        // Null when the reward had no lines. The reward is captured by value, as the constructor's
        // reference ends before later language changes.
        if (pill)
            pill->setText(reward.pillText());
    });

    m_autoClose.setSingleShot(true);
    // Qt's default coarse timer may be off by about 5%.
    m_autoClose.setTimerType(Qt::PreciseTimer);
    m_autoClose.setInterval(kAutoCloseAfter);
    connect(&m_autoClose, &QTimer::timeout, this, &RewardDialog::autoClose);
    // A dialog closed by a press stops the countdown, so finish() is not called again later.
    connect(this, &ModalOverlay::closed, &m_autoClose, &QTimer::stop);
}

// The reward is taken by value, so the coroutine holds its own copy.
QCoro::Task<> RewardDialog::present(QWidget *anyWidgetInWindow, RedeemReward reward)
{
    QPointer<RewardDialog> dialog = new RewardDialog(anyWidgetInWindow, reward);
    dialog->open();
    // Started right after opening, so the time includes the entry animation.
    dialog->m_autoClose.start();
    co_await dialog->result();
}

void RewardDialog::autoClose()
{
    finish();
}

// The width is limited by the window less both margins and never falls below 1. For a card width
// of 320 and margins of 24, a window of 300 gives 252. The height follows from that width, as the
// texts wrap.
QRect RewardDialog::panelGeometry(qreal progress) const
{
    const int w = std::min(kCardWidth, std::max(1, width() - 2 * Theme::kDialogMargin));
    QWidget *card = panel();
    const int h = card->layout() ? card->layout()->totalHeightForWidth(w) : card->sizeHint().height();
    // The card keeps its size; its drawing is scaled (see ScaleFade), so
    // the texts never wrap differently while it comes in.
    if (m_fade)
        m_fade->setProgress(progress);
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

// The 2 px outline is centred on its path, so 1 px inwards keeps it whole inside the rectangle.
void RewardDialog::paintPanel(QPainter &painter, const QRect &rect)
{
    painter.setBrush(Theme::surface());
    painter.setPen(QPen(Theme::colour(ThemeColour::Green), 2));
    painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), Theme::kCornerRadius, Theme::kCornerRadius);
}

qreal RewardDialog::contentScale() const
{
    return m_fade ? m_fade->scale() : 1.0;
}

// A press on the card closes it early and is consumed here; other events go to the base class.
bool RewardDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == panel() && event->type() == QEvent::MouseButtonPress) {
        finish();
        return true;
    }
    return ModalOverlay::eventFilter(watched, event);
}

} // namespace velto
