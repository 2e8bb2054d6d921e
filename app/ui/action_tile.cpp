#include "app/ui/action_tile.h"

#include "app/ui/fit_label.h"

#include "app/ui/button_factory.h"
#include "app/ui/icon_font.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {
// Whether a part takes room once the tile shows: everything not hidden on
// purpose. A child added before the tile was first shown reads as hidden
// until then, yet it will show and take its room.
bool takesRoom(const QWidget *part)
{
    return !part->isHidden() || !part->testAttribute(Qt::WA_WState_ExplicitShowHide);
}
} // namespace

ActionTile::ActionTile(QWidget *parent)
    : QAbstractButton(parent), m_colour(Theme::colour(ThemeColour::Blue, Surface::Dark))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Not Fixed vertically: a fixed policy caps a widget at its sizeHint's
    // height, which is the height at the preferred width; in a narrower
    // column a title or description wraps once more and would be cut. The
    // height follows the width (heightForWidth) instead.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(Theme::kPad, 12, 12, 12);
    m_row->setSpacing(12);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A title breaks between words only ("Smart Split", "スマート分流").
    m_title = new FitLabel(QString(), FitLabel::Mode::Wrap, 0, this);
    m_title->setObjectName(QStringLiteral("tileTitle"));
    // Inside a button a child draws in the button's text role unless told
    // otherwise; the tile sets its inks as window text (refreshColours).
    m_title->setForegroundRole(QPalette::WindowText);
    QFont titleFont = Theme::font(TextRole::Body);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_description = new FitLabel(QString(), FitLabel::Mode::Wrap, 0, this);
    m_description->setObjectName(QStringLiteral("tileDescription"));
    m_description->setForegroundRole(QPalette::WindowText);
    m_description->setFont(Theme::font(TextRole::Secondary));
    m_description->hide();
    texts->addWidget(m_title);
    texts->addWidget(m_description);
    m_row->addLayout(texts, 1);
    m_trailingIndex = m_row->count();

    m_mark = new QLabel(this);
    m_mark->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    m_mark->hide();
    m_row->addWidget(m_mark, 0, Qt::AlignVCenter);
    refreshColours();
}

void ActionTile::setIconName(const QString &name)
{
    updateGeometry();
    m_iconName = name;
    m_icon->setVisible(!name.isEmpty());
    refreshColours();
}

void ActionTile::setColour(const QColor &colour)
{
    m_colour = colour;
    refreshColours();
}

void ActionTile::setSurface(Surface surface)
{
    m_surface = surface;
    refreshColours();
}

void ActionTile::setTitle(const QString &title)
{
    updateGeometry();
    m_title->setText(title);
    setText(title); // the accessible name
}

QString ActionTile::title() const
{
    return m_title->text();
}

void ActionTile::setDescription(const QString &description)
{
    updateGeometry();
    m_description->setText(description);
    m_description->setVisible(!description.isEmpty());
    setAccessibleDescription(description);
}

QString ActionTile::description() const
{
    return m_description->text();
}

QPushButton *ActionTile::setTrailingAction(const QString &text)
{
    if (!m_trailing) {
        m_trailing = ButtonFactory::text(text, m_surface, this, m_colour);
        m_trailing->setObjectName(QStringLiteral("tileTrailingAction"));
        m_row->insertWidget(m_trailingIndex, m_trailing, 0, Qt::AlignVCenter);
        m_trailingWidgets.append(m_trailing);
    }
    m_trailing->setText(text);
    updateGeometry();
    return m_trailing;
}

void ActionTile::setTrailingWidget(QWidget *widget)
{
    widget->setParent(this);
    m_row->insertWidget(m_trailingIndex, widget, 0, Qt::AlignVCenter);
    m_trailingWidgets.append(widget);
    updateGeometry();
}

int ActionTile::heightForWidth(int width) const
{
    const QMargins m = m_row->contentsMargins();
    const int spacing = m_row->spacing();
    int textWidth = width - m.left() - m.right();
    int sideHeight = 0;
    if (takesRoom(m_icon)) {
        textWidth -= m_icon->width() + spacing;
        sideHeight = m_icon->height();
    }
    for (QWidget *w : m_trailingWidgets) {
        if (!takesRoom(w))
            continue;
        textWidth -= w->sizeHint().width() + spacing;
        sideHeight = std::max(sideHeight, w->sizeHint().height());
    }
    if (takesRoom(m_mark)) {
        textWidth -= m_mark->width() + spacing;
        sideHeight = std::max(sideHeight, m_mark->height());
    }
    textWidth = std::max(1, textWidth);
    int textHeight = m_title->heightForWidth(textWidth);
    if (takesRoom(m_description))
        textHeight += 2 + m_description->heightForWidth(textWidth);
    return m.top() + m.bottom() + std::max(textHeight, sideHeight);
}

QSize ActionTile::sizeHint() const
{
    const int w = 360;
    return QSize(w, heightForWidth(w));
}

QSize ActionTile::minimumSizeHint() const
{
    // The height follows the width (heightForWidth); the minimum only keeps
    // the row of icon, mark and trailing action.
    const QMargins m = m_row->contentsMargins();
    return QSize(160, m.top() + m.bottom() + Theme::kIconPx);
}

void ActionTile::setShowsSelectionMark(bool shows)
{
    updateGeometry();
    m_showsMark = shows;
    m_mark->setVisible(shows);
    refreshColours();
}

void ActionTile::setSelected(bool selected)
{
    m_selected = selected;
    setProperty("selected", selected);
    refreshColours();
    update();
}

QString ActionTile::selectionMark() const
{
    if (!m_showsMark)
        return {};
    return m_selected ? QStringLiteral("check_circle") : QStringLiteral("radio_button_unchecked");
}

void ActionTile::setDimmed(bool dimmed)
{
    m_dimmed = dimmed;
    refreshColours();
}

void ActionTile::refreshColours()
{
    const qreal dpr = devicePixelRatioF();
    if (!m_iconName.isEmpty())
        m_icon->setPixmap(IconFont::pixmap(m_iconName, Theme::kIconPx, m_colour, dpr));
    if (m_showsMark) {
        const QColor markColour = m_selected ? m_colour : Theme::secondaryTextOn(m_surface);
        m_mark->setPixmap(IconFont::pixmap(selectionMark(), Theme::kIconPx, markColour, dpr));
    }
    // The inks read on the fill they lie on: a selected tile's tint is
    // darker than the card, so its secondary text darkens with it.
    const QColor card = Theme::cardOf(m_surface);
    const QColor fill = m_selected ? Theme::composite(Theme::tint(m_colour), card) : card;
    const QColor secondary = Theme::inkFor(Theme::secondaryTextOn(m_surface), fill);
    QPalette titlePal = m_title->palette();
    titlePal.setColor(QPalette::WindowText, m_dimmed ? secondary : Theme::inkFor(Theme::textOn(m_surface), fill));
    m_title->setPalette(titlePal);
    QPalette descPal = m_description->palette();
    descPal.setColor(QPalette::WindowText, secondary);
    m_description->setPalette(descPal);
    if (m_trailing)
        m_trailing->setStyleSheet(Theme::textButtonStyle(m_surface, m_colour));
    update();
}

void ActionTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal borderWidth = m_selected ? Theme::kSelectedTileBorderPx : Theme::kTileBorderPx;
    const QRectF box = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    QColor fill = m_selected ? Theme::tint(m_colour) : Theme::cardOf(m_surface);
    p.setBrush(fill);
    QColor border = m_selected ? m_colour : (m_surface == Surface::Dark ? Theme::homeOutline() : Theme::divider());
    if (hasFocus())
        border = m_colour;
    p.setPen(QPen(border, hasFocus() ? std::max<qreal>(borderWidth, 2.0) : borderWidth));
    p.drawRoundedRect(box, Theme::kCornerRadius, Theme::kCornerRadius);
    if (isDown() || underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withAlpha(Theme::textOn(m_surface), isDown() ? 0.10 : 0.04));
        p.drawRoundedRect(box, Theme::kCornerRadius, Theme::kCornerRadius);
    }
}

void ActionTile::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ActionTile::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange)
        refreshColours();
    QAbstractButton::changeEvent(event);
}

} // namespace velto
