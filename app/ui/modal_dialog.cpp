#include "app/ui/modal_dialog.h"

#include "app/ui/fit_label.h"

#include "app/ui/button_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/logo_mark.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace velto {

namespace {

// The dialog's action row: right-aligned in one line when the buttons fit,
// else stacked full width in their order, so no label is ever cut.
class ActionRow : public QWidget {
public:
    using QWidget::QWidget;

    void addButton(QPushButton *button)
    {
        button->setParent(this);
        m_buttons.append(button);
        updateGeometry();
        arrange();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        if (m_buttons.isEmpty())
            return 0;
        if (fitsInLine(width))
            return lineHeight();
        int h = 0;
        for (auto *b : m_buttons)
            h += b->sizeHint().height();
        return h + Theme::kPadSmall * int(m_buttons.size() - 1);
    }
    QSize sizeHint() const override { return QSize(lineWidth(), lineHeight()); }
    QSize minimumSizeHint() const override { return QSize(0, lineHeight()); }

protected:
    void resizeEvent(QResizeEvent *) override { arrange(); }
    // A button's label changed (a language change): place them again.
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            arrange();
        }
        return QWidget::event(event);
    }

private:
    int lineWidth() const
    {
        int w = 0;
        for (auto *b : m_buttons)
            w += b->sizeHint().width();
        return w + Theme::kPadSmall * int(std::max<qsizetype>(0, m_buttons.size() - 1));
    }
    int lineHeight() const
    {
        int h = 0;
        for (auto *b : m_buttons)
            h = std::max(h, b->sizeHint().height());
        return h;
    }
    bool fitsInLine(int width) const { return lineWidth() <= width; }

    void arrange()
    {
        const int w = width();
        if (fitsInLine(w)) {
            int x = w;
            const int h = lineHeight();
            for (auto it = m_buttons.rbegin(); it != m_buttons.rend(); ++it) {
                const int bw = (*it)->sizeHint().width();
                x -= bw;
                (*it)->setGeometry(x, 0, bw, h);
                x -= Theme::kPadSmall;
            }
            return;
        }
        int y = 0;
        for (auto *b : m_buttons) {
            const int bh = b->sizeHint().height();
            b->setGeometry(0, y, w, bh);
            y += bh + Theme::kPadSmall;
        }
    }

    QList<QPushButton *> m_buttons;
};

} // namespace

ModalDialog::ModalDialog(QWidget *anyWidgetInWindow)
    : ModalOverlay(anyWidgetInWindow, Theme::kDialogAnimation)
{
    setObjectName(QStringLiteral("modalDialog"));
    QWidget *card = panel();
    card->setPalette(Theme::lightPalette());
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(Theme::kPadLarge, Theme::kPadLarge, Theme::kPadLarge, Theme::kPad);
    layout->setSpacing(Theme::kPad);

    m_titleRow = new QWidget(card);
    auto *titleLayout = new QHBoxLayout(m_titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(Theme::kPadSmall + 4);
    m_titleIcon = new QLabel(m_titleRow);
    m_titleIcon->setObjectName(QStringLiteral("dialogTitleIcon"));
    m_titleIcon->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    m_titleIcon->hide();
    // A title breaks between words only.
    m_title = new FitLabel(QString(), FitLabel::Mode::Wrap, 0, m_titleRow);
    m_title->setObjectName(QStringLiteral("dialogTitle"));
    m_title->setFont(Theme::font(TextRole::DialogTitle));
    titleLayout->addWidget(m_titleIcon, 0, Qt::AlignTop);
    titleLayout->addWidget(m_title, 1);
    layout->addWidget(m_titleRow);

    m_scroll = new QScrollArea(card);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panel is sized from the content; the scroll area takes what is
    // left and never asks for a minimum of its own.
    m_scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("dialogBody"));
    m_body->setAutoFillBackground(false);
    // The body is as wide as the viewport, never wider: when the scroll bar
    // appears the content narrows (its texts wrap) instead of sticking out
    // under the bar. Its height follows its width.
    QSizePolicy bodyPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bodyPolicy.setHeightForWidth(true);
    m_body->setSizePolicy(bodyPolicy);
    // The content sits at the top, at the height it needs for the width it
    // has; a stretch below takes any height the viewport has to spare. (An
    // alignment on the layout instead would hold the content to the height
    // it prefers at its own preferred width, which is less than it needs in
    // a narrower dialog: wrapped texts and buttons would be squeezed.)
    auto *bodyFrame = new QVBoxLayout(m_body);
    bodyFrame->setContentsMargins(0, 0, 0, 0);
    bodyFrame->setSpacing(0);
    m_content = new QWidget(m_body);
    m_content->setObjectName(QStringLiteral("dialogContent"));
    m_content->setAutoFillBackground(false);
    // Nor does the content ask for more width than the body has: a long
    // unbreakable word (a link) would make the body's layout measure the
    // content's height at that wider width, fewer lines than it gets.
    QSizePolicy contentPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    contentPolicy.setHeightForWidth(true);
    m_content->setSizePolicy(contentPolicy);
    m_bodyLayout = new QVBoxLayout(m_content);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(Theme::kPadSmall + 4);
    bodyFrame->addWidget(m_content);
    bodyFrame->addStretch(1);
    m_scroll->setWidget(m_body);
    Theme::makeScrollAreaTransparent(m_scroll, m_body, Surface::Light);
    // Height follows width (see the sheet): not the narrowest labels' height.
    m_body->setMinimumHeight(1);
    m_body->installEventFilter(this);
    m_content->installEventFilter(this);
    layout->addWidget(m_scroll, 1);

    m_actionRow = new ActionRow(card);
    m_actionRow->setObjectName(QStringLiteral("dialogActions"));
    QSizePolicy rowPolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    rowPolicy.setHeightForWidth(true);
    m_actionRow->setSizePolicy(rowPolicy);
    m_actionRow->hide();
    layout->addWidget(m_actionRow);
}

void ModalDialog::setTitle(const QString &text, const QString &iconName, const QColor &iconColour)
{
    m_title->setText(text);
    if (iconName.isEmpty()) {
        m_titleIcon->hide();
        return;
    }
    const QColor c = iconColour.isValid() ? iconColour : Theme::colour(ThemeColour::Blue);
    m_titleIcon->setPixmap(IconFont::pixmap(iconName, Theme::kIconPx, c, devicePixelRatioF()));
    m_titleIcon->setProperty("velto_icon", iconName);
    m_titleIcon->show();
}

QWidget *ModalDialog::showTitleLogo(int px)
{
    if (!m_titleLogo) {
        auto *row = static_cast<QHBoxLayout *>(m_titleRow->layout());
        auto *logo = new LogoMark(px, m_titleRow);
        logo->setObjectName(QStringLiteral("dialogTitleLogo"));
        row->insertWidget(0, logo, 0, Qt::AlignTop);
        m_titleLogo = logo;
    }
    static_cast<LogoMark *>(m_titleLogo)->setLogoSize(px);
    m_titleIcon->hide();
    return m_titleLogo;
}

QLabel *ModalDialog::addParagraph(const QString &text, TextRole role)
{
    // Broken between words only, in every language.
    auto *label = new FitLabel(text, FitLabel::Mode::Wrap, 0, m_content);
    label->setFont(Theme::font(role));
    // As wide as the body, never wider: its height is measured at the width
    // it gets, though a run without a break (CJK) is wider than that.
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    label->setSizePolicy(policy);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, role == TextRole::Secondary ? Theme::secondaryText() : Theme::text());
    label->setPalette(pal);
    m_bodyLayout->addWidget(label);
    return label;
}

QPushButton *ModalDialog::addAction(const QString &text, ActionStyle style, const QColor &accent)
{
    QPushButton *button = nullptr;
    switch (style) {
    case ActionStyle::Filled:
        button = ButtonFactory::filled(text, Surface::Light, m_actionRow, accent);
        break;
    case ActionStyle::Outlined:
        button = ButtonFactory::outlined(text, Surface::Light, m_actionRow, accent);
        break;
    case ActionStyle::Text:
        button = ButtonFactory::text(text, Surface::Light, m_actionRow, accent);
        break;
    }
    static_cast<ActionRow *>(m_actionRow)->addButton(button);
    m_actions.append(button);
    m_actionRow->show();
    return button;
}

void ModalDialog::setPinnedWidget(QWidget *widget)
{
    if (m_pinned == widget)
        return;
    if (m_pinned) {
        m_pinned->hide();
        m_pinned->deleteLater();
    }
    m_pinned = widget;
    if (!widget)
        return;
    auto *layout = static_cast<QVBoxLayout *>(panel()->layout());
    layout->insertWidget(layout->indexOf(m_actionRow), widget);
    // Its height is part of the card's: a change in it sizes the card again.
    widget->installEventFilter(this);
    widget->show();
}

ModalDialog *ModalDialog::containing(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (auto *dialog = qobject_cast<ModalDialog *>(w))
            return dialog;
    return nullptr;
}

int ModalDialog::cardWidth() const
{
    const int widest = m_contentWidth > 0 ? m_contentWidth + 2 * Theme::kPadLarge : Theme::kDialogMaxWidth;
    return std::max(1, std::min(width() - 2 * Theme::kDialogMargin, widest));
}

QRect ModalDialog::panelGeometry(qreal) const
{
    const int w = cardWidth();
    const int inner = w - 2 * Theme::kPadLarge;
    // Measured part by part: the body scrolls, so the card's own layout would
    // ask for less than the body's content.
    const int chrome = Theme::kPadLarge + Theme::kPad + preferredHeight(m_titleRow, inner);
    const int reserve = m_scroll->verticalScrollBar()->sizeHint().width();
    int h = chrome + Theme::kPad + preferredHeight(m_body, std::max(1, inner - reserve));
    if (m_pinned && !m_pinned->isHidden())
        h += Theme::kPad + preferredHeight(m_pinned, inner);
    if (!m_actions.isEmpty()) {
        const int rowHeight = m_actionRow->heightForWidth(inner);
        // The card's layout is not trusted with the row's height for its
        // width: fixed here, where the card's width is decided.
        if (m_actionRow->height() != rowHeight || m_actionRow->minimumHeight() != rowHeight)
            m_actionRow->setFixedHeight(rowHeight);
        h += Theme::kPad + rowHeight;
    }
    int minH = chrome + Theme::kPadLarge;
    // The pinned widget and the actions stay whole; the body gives way.
    if (m_pinned && !m_pinned->isHidden())
        minH += Theme::kPad + preferredHeight(m_pinned, inner);
    h = std::clamp(h, minH, std::max(minH, height() - 2 * Theme::kDialogMargin));
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void ModalDialog::paintPanel(QPainter &painter, const QRect &rect)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::surface());
    painter.drawRoundedRect(QRectF(rect), Theme::kCornerRadius, Theme::kCornerRadius);
}

} // namespace velto
