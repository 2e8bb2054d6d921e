#include "app/screens/reward_dialog.h"

#include "app/core/text_table.h"
#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velto {

namespace {

QLabel *centredLabel(const QString &text, QWidget *parent, TextRole role, const QColor &colour)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(Theme::font(role));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

// The reward lines on a green pill.
class Pill : public QLabel {
public:
    Pill(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setObjectName(QStringLiteral("rewardPill"));
        setWordWrap(true);
        setAlignment(Qt::AlignCenter);
        QFont f = Theme::font(TextRole::Body);
        f.setBold(true);
        setFont(f);
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Theme::colour(ThemeColour::Green));
        setPalette(pal);
        setContentsMargins(Theme::kPad - 4, Theme::kPadSmall - 2, Theme::kPad - 4, Theme::kPadSmall - 2);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::tint(Theme::colour(ThemeColour::Green)));
        const qreal r = std::min(height(), 40) / 2.0;
        p.drawRoundedRect(QRectF(rect()), r, r);
        p.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

RewardDialog::RewardDialog(QWidget *anyWidgetInWindow, const RedeemReward &reward)
    : ModalOverlay(anyWidgetInWindow, kEntry)
{
    setObjectName(QStringLiteral("rewardDialog"));
    QWidget *card = panel();
    card->setPalette(Theme::lightPalette());
    m_fade = new QGraphicsOpacityEffect(card);
    m_fade->setOpacity(0.0);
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
    auto *title = centredLabel(velto::tr("redeem_ok"), card, TextRole::Title, Theme::text());
    title->setObjectName(QStringLiteral("rewardTitle"));
    title->setFont(titleFont);
    layout->addWidget(title);

    if (!reward.packageName.isEmpty()) {
        auto *package = centredLabel(reward.packageName, card, TextRole::Body, Theme::text());
        package->setObjectName(QStringLiteral("rewardPackage"));
        layout->addWidget(package);
    }
    const QString pill = reward.pillText();
    if (!pill.isEmpty()) {
        layout->addWidget(new Pill(pill, card));
    } else if (!reward.message.isEmpty()) {
        auto *message = centredLabel(reward.message, card, TextRole::Body, Theme::secondaryText());
        message->setObjectName(QStringLiteral("rewardMessage"));
        layout->addWidget(message);
    }

    m_autoClose.setSingleShot(true);
    m_autoClose.setTimerType(Qt::PreciseTimer);
    m_autoClose.setInterval(kAutoCloseAfter);
    connect(&m_autoClose, &QTimer::timeout, this, &RewardDialog::autoClose);
    connect(this, &ModalOverlay::closed, &m_autoClose, &QTimer::stop);
}

QCoro::Task<> RewardDialog::present(QWidget *anyWidgetInWindow, RedeemReward reward)
{
    QPointer<RewardDialog> dialog = new RewardDialog(anyWidgetInWindow, reward);
    dialog->open();
    dialog->m_autoClose.start();
    co_await dialog->result();
}

void RewardDialog::autoClose()
{
    finish();
}

QRect RewardDialog::panelGeometry(qreal progress) const
{
    const int w = std::min(kCardWidth, std::max(1, width() - 2 * Theme::kDialogMargin));
    QWidget *card = panel();
    const int h = card->layout() ? card->layout()->totalHeightForWidth(w) : card->sizeHint().height();
    const double scale = kStartScale + (1.0 - kStartScale) * std::clamp(progress, 0.0, 1.0);
    if (m_fade)
        m_fade->setOpacity(std::clamp(progress, 0.0, 1.0));
    // Widgets cannot be drawn scaled: the card's box grows around its centre
    // instead, which reads the same over this small range.
    const int sw = int(w * scale);
    const int sh = int(h * scale);
    return QRect((width() - sw) / 2, (height() - sh) / 2, sw, sh);
}

void RewardDialog::paintPanel(QPainter &painter, const QRect &rect)
{
    painter.setBrush(Theme::surface());
    painter.setPen(QPen(Theme::colour(ThemeColour::Green), 2));
    painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), Theme::kCornerRadius, Theme::kCornerRadius);
}

bool RewardDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == panel() && event->type() == QEvent::MouseButtonPress) {
        finish();
        return true;
    }
    return ModalOverlay::eventFilter(watched, event);
}

} // namespace velto
