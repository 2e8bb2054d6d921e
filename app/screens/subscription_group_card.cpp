/*
 * Builds the card of a group and turns clicks on it into signals that do not name the group;
 * groupId() tells which one it was. The constructor lays out the labels, the switch and the
 * buttons, and setGroup later writes a new state into the same widgets. Name and URL are kept
 * uncut in m_fullName and m_fullUrl, and elide derives the visible texts from them after
 * construction, after setGroup and on each resize.
 */
#include "app/screens/subscription_group_card.h"

#include "app/core/text_table.h"
#include "app/ui/toggle_switch.h"
#include "app/subscriptions/subscription_page_actions.h"
#include "app/ui/button_factory.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

namespace {

QLabel *oneLineLabel(QWidget *parent, TextRole role, const QColor &colour)
{
    auto *label = new QLabel(parent);
    label->setFont(Theme::font(role));
    // The layout ignores the text's width, so a long URL cannot widen the card; the text is cut to
    // the label instead.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(Theme::cssColour(colour)));
    return label;
}

QToolButton *smallIcon(const QString &name, const QString &tooltip, QWidget *parent, const QColor &colour = QColor())
{
    // An invalid colour, the default argument, stands for the secondary text colour; the delete
    // button passes red instead.
    auto *button = ButtonFactory::icon(name, tooltip, Surface::Light, parent,
                                       colour.isValid() ? colour : Theme::secondaryText());
    button->setIconSize(QSize(Theme::kSmallIconPx, Theme::kSmallIconPx));
    return button;
}

} // namespace

SubscriptionGroupCard::SubscriptionGroupCard(const SubscriptionGroup &group, QWidget *parent)
    : QFrame(parent), m_id(group.id), m_fullName(group.name), m_fullUrl(group.url)
{
    setObjectName(QStringLiteral("groupCard"));
    // The selector names this one object because a QLabel is a QFrame too: a plain QFrame rule
    // would draw a border around the labels inside the card as well.
    setStyleSheet(QStringLiteral("QFrame#groupCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(Theme::cssColour(Theme::surface()), Theme::cssColour(Theme::divider()))
                      .arg(Theme::kCornerRadius));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(group.name);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Theme::kPad, Theme::kPadSmall + 4, Theme::kPadSmall + 4, Theme::kPadSmall);
    column->setSpacing(2);

    auto *top = new QHBoxLayout;
    top->setSpacing(Theme::kPadSmall);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = oneLineLabel(this, TextRole::Body, Theme::text());
    QFont nameFont = m_name->font();
    nameFont.setWeight(QFont::DemiBold);
    m_name->setFont(nameFont);
    texts->addWidget(m_name);
    m_url = oneLineLabel(this, TextRole::Secondary, Theme::colour(ThemeColour::Blue));
    texts->addWidget(m_url);
    top->addLayout(texts, 1);
    m_switch = new ToggleSwitch(this);
    // Set before the connect below, so showing the stored state of a new card emits no
    // enabledToggled.
    m_switch->setChecked(group.enabled);
    m_switch->setAccessibleName(velto::tr("sub_group_switch", {{QStringLiteral("name"), group.name}}));
    connect(m_switch, &ToggleSwitch::toggled, this, &SubscriptionGroupCard::enabledToggled);
    top->addWidget(m_switch, 0, Qt::AlignTop);
    column->addLayout(top);

    m_status = oneLineLabel(this, TextRole::Secondary, Theme::secondaryText());
    m_status->setText(groupCardStatusLine(group));
    column->addWidget(m_status);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(0);
    m_view = ButtonFactory::text(velto::tr("sub_view_details", {{QStringLiteral("n"), QString::number(group.nodes.size())}}),
                                 Surface::Light, this);
    // Appended to the sheet the button already has, since setStyleSheet alone would replace that
    // one and lose its other rules.
    m_view->setStyleSheet(m_view->styleSheet() + QStringLiteral("QPushButton { padding: 6px 4px; }"));
    // The link, the list icon and a click on the card itself all end in detailsRequested, so a
    // receiver needs just one connection.
    connect(m_view, &QPushButton::clicked, this, &SubscriptionGroupCard::detailsRequested);
    actions->addWidget(m_view);
    actions->addStretch(1);
    m_details = smallIcon(QStringLiteral("list"), velto::tr("sub_group_details"), this);
    connect(m_details, &QToolButton::clicked, this, &SubscriptionGroupCard::detailsRequested);
    m_copy = smallIcon(QStringLiteral("share"), velto::tr("sub_copy_url"), this);
    connect(m_copy, &QToolButton::clicked, this, &SubscriptionGroupCard::copyRequested);
    m_edit = smallIcon(QStringLiteral("edit"), velto::tr("sub_edit_group"), this);
    connect(m_edit, &QToolButton::clicked, this, &SubscriptionGroupCard::editRequested);
    m_delete = smallIcon(QStringLiteral("delete"), velto::tr("delete"), this, Theme::colour(ThemeColour::Red));
    connect(m_delete, &QToolButton::clicked, this, &SubscriptionGroupCard::deleteRequested);
    for (QToolButton *b : {m_details, m_copy, m_edit, m_delete})
        actions->addWidget(b);
    column->addLayout(actions);
    // No layout pass has sized the labels yet, so this first cut is provisional; resizeEvent
    // repeats it with the real widths.
    elide();
}

void SubscriptionGroupCard::mouseReleaseEvent(QMouseEvent *event)
{
    // A press that is dragged off the card and released outside opens nothing. Buttons and the
    // switch handle their own clicks; the plain labels let theirs through to the card.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit detailsRequested();
    QFrame::mouseReleaseEvent(event);
}

void SubscriptionGroupCard::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    elide();
}

// Must refresh whatever the constructor took from the group: id, full texts, switch, accessible
// names, status line and node count. A field added there but forgotten here would go stale on an
// update.
void SubscriptionGroupCard::setGroup(const SubscriptionGroup &group)
{
    m_id = group.id;
    m_fullName = group.name;
    m_fullUrl = group.url;
    setAccessibleName(group.name);
    {
        // Showing the stored state is no user action.
        const QSignalBlocker quiet(m_switch);
        m_switch->setChecked(group.enabled);
    }
    m_switch->setAccessibleName(velto::tr("sub_group_switch", {{QStringLiteral("name"), group.name}}));
    m_status->setText(groupCardStatusLine(group));
    m_view->setText(velto::tr("sub_view_details", {{QStringLiteral("n"), QString::number(group.nodes.size())}}));
    // The card keeps its size here, so no resize event would bring the new name and URL into the
    // labels.
    elide();
}

void SubscriptionGroupCard::elide()
{
    // The floor of 20 pixels covers a label that has no useful width yet: at width 0 the text is
    // cut for 20. The tooltips below carry the uncut texts.
    m_name->setText(m_name->fontMetrics().elidedText(m_fullName, Qt::ElideRight, std::max(20, m_name->width())));
    m_url->setText(m_url->fontMetrics().elidedText(m_fullUrl, Qt::ElideRight, std::max(20, m_url->width())));
    m_name->setToolTip(m_fullName);
    m_url->setToolTip(m_fullUrl);
}

} // namespace velto
