/*
 * Shows the routing rules in two tabs, one for apps and one for domains and addresses, and hands
 * the edited list back when the page closes. m_editing holds the working rules: row controls, the
 * editor and the cloud sync all change them there, and rebuild then replaces both tabs with new
 * widgets. Row handlers carry a copy of the rule they were built from. The cards of a list share
 * one arrangement, worked out from the widths buildRuleRow measures. The sync suspends, so it
 * checks that the page still exists before touching it again.
 */
#include "app/screens/routing_rules_page.h"

#include "app/control_plane/control_plane_calls.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/velto_error.h"
#include "app/ui/label_factory.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/screens/elided_label.h"
#include "app/screens/routing_rule_editor.h"
#include "app/screens/tinted_card.h"
#include "app/ui/button_factory.h"
#include "app/ui/empty_state.h"
#include "app/ui/icon_font.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "app/ui/toggle_switch.h"

#include <QKeyEvent>
#include <QPainter>
#include <QAbstractItemView>
#include <QComboBox>
#include <QStyleOptionComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velto {

namespace {

constexpr int kRowGap = 6;

// A rule's target: as wide as the choice it shows, so the rule's name keeps
// the rest of the row; the open list is as wide as its longest choice.
class TargetComboBox : public QComboBox {
public:
    explicit TargetComboBox(QWidget *parent) : QComboBox(parent)
    {
        // sizeHint follows the current text, so a new choice has to make the layout ask again.
        // fillTargets blocks this signal, which does no harm as buildRuleRow fills the box before
        // placing it in the card.
        connect(this, &QComboBox::currentIndexChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override
    {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        const QFontMetrics fm = fontMetrics();
        // Only the current text is measured, with 2 pixels to spare; the style then adds what the
        // box itself needs. A text 40 wide is passed on as 42.
        const QSize text(fm.horizontalAdvance(currentText()) + 2, fm.height());
        return style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
    void showPopup() override
    {
        view()->setMinimumWidth(view()->sizeHintForColumn(0) + 2 * Theme::kPad);
        QComboBox::showPopup();
    }
};

// The rule's kind beside its name: a small tinted badge, one line.
class KindBadge : public QLabel {
public:
    KindBadge(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setObjectName(QStringLiteral("ruleKind"));
        setFont(Theme::font(TextRole::Secondary));
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Theme::colour(ThemeColour::Blue));
        setPalette(pal);
        setContentsMargins(6, 0, 6, 0);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::tint(Theme::colour(ThemeColour::Blue)));
        p.drawRoundedRect(QRectF(rect()), 4, 4);
        // Qt allows one active painter per widget, and QLabel opens its own to draw the text, so
        // this one has to end first. The fill comes before the text, or it would cover it.
        p.end();
        QLabel::paintEvent(event);
    }
};

// The name block of a rule row: pressed as one, it opens the editor. It
// draws nothing of its own but the focus line.
class NameBlock : public QAbstractButton {
public:
    explicit NameBlock(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    // A minimum width of 0 lets the row shrink the block and elide the name, while the height
    // still fits its lines.
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Theme::colour(ThemeColour::Blue), 1.5));
        // The pen is 1.5 wide, so 0.75 lies outside the path; an inset of 1 keeps the line within
        // the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            animateClick();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
};

// A rule's card: the switch, the name block, the target and the delete
// button in one line while the name fits beside the target; otherwise the
// target stands under the name, so the name keeps the row's width instead
// of being cut. The list chooses for all its cards at once (RuleListContent).
class RuleRowCard : public TintedCard {
public:
    RuleRowCard() : m_grid(new QGridLayout(this))
    {
        m_grid->setContentsMargins(Theme::kPadSmall + 4, Theme::kPadSmall, 4, Theme::kPadSmall);
        m_grid->setHorizontalSpacing(Theme::kPadSmall);
        m_grid->setVerticalSpacing(Theme::kPadSmall / 2);
        // Columns: 0 switch, 1 name, 2 target, 3 delete button. Only the name column stretches, so
        // it takes up the spare width.
        m_grid->setColumnStretch(kNameColumn, 1);
    }

    // `nameWidth`: what the name and its badge take on one line.
    void setParts(QWidget *toggle, QWidget *name, int nameWidth, QWidget *target, QWidget *remove)
    {
        m_nameWidth = nameWidth;
        m_target = target;
        m_grid->addWidget(toggle, 0, 0, Qt::AlignVCenter);
        m_grid->addWidget(name, 0, kNameColumn);
        m_grid->addWidget(remove, 0, 3, Qt::AlignVCenter);
        placeTarget(false);
    }

    // Whether the name and its target fit side by side in a card this wide.
    bool fitsOnOneLine(int cardWidth) const
    {
        const QMargins m = m_grid->contentsMargins();
        // Four columns have three gaps. The target's width counts even while it stands below, so
        // the answer does not depend on the current arrangement and the two cannot alternate at
        // one width. setParts must have run, as m_target is null before.
        int others = m.left() + m.right() + 3 * m_grid->horizontalSpacing() + m_target->sizeHint().width();
        for (int column : {0, 3}) {
            if (QLayoutItem *item = m_grid->itemAtPosition(0, column))
                others += item->sizeHint().width();
        }
        // With a card 360 wide and 200 taken by the rest, 160 is left: a name of 160 still fits,
        // one of 161 does not.
        return cardWidth - others >= m_nameWidth;
    }

    void placeTarget(bool below)
    {
        // Spares the grid a change when a resize leaves the arrangement as it was. Testing m_below
        // alone is not enough: it starts false, so the first call from setParts would return
        // before the target was ever added.
        if (m_grid->indexOf(m_target) >= 0 && below == m_below)
            return;
        m_below = below;
        m_grid->removeWidget(m_target);
        if (below)
            m_grid->addWidget(m_target, 1, kNameColumn, Qt::AlignLeft | Qt::AlignVCenter);
        else
            m_grid->addWidget(m_target, 0, 2, Qt::AlignVCenter);
    }

private:
    static constexpr int kNameColumn = 1;

    QGridLayout *m_grid;
    QWidget *m_target = nullptr;
    int m_nameWidth = 0;
    bool m_below = false;
};

// The column of rule cards. One arrangement for every card of the list, so
// the targets line up: under the names as soon as one name would be cut
// beside its target at this width.
class RuleListContent : public QWidget {
protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // RuleRowCard has no Q_OBJECT of its own, so this search matches by its nearest base that
        // has one. Put no other widget of that base type directly into the column, or it would be
        // treated as a card.
        const QList<RuleRowCard *> cards = findChildren<RuleRowCard *>(Qt::FindDirectChildrenOnly);
        const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
        const int cardWidth = width() - m.left() - m.right();
        // One name that does not fit moves the target of every card: with 160 left for names of
        // 120, 90 and 200, the last one puts all three targets below.
        const bool below = std::any_of(cards.begin(), cards.end(),
                                       [cardWidth](const RuleRowCard *card) { return !card->fitsOnOneLine(cardWidth); });
        for (RuleRowCard *card : cards)
            card->placeTarget(below);
    }
};

} // namespace

RoutingRulesPage::RoutingRulesPage(ControlPlaneApi controlPlane, RoutingRuleList rules, QStringList regions,
                                   QWidget *parent)
    : QWidget(parent)
    , m_controlPlane(std::move(controlPlane))
    , m_editing(std::move(rules), std::move(regions))
{
    setObjectName(QStringLiteral("routingRulesPage"));
    const LightPageFrame frame = LightPageFrame::build(this, false);
    QVBoxLayout *layout = frame.column;
    m_header = frame.titleBar;
    connect(m_header, &TitleBar::backRequested, this, [this] { closeRoutingPage(); });
    m_sync = ButtonFactory::icon(QStringLiteral("cloud_download"), velto::tr("ar_sync_tooltip"), Surface::Light, this);
    m_sync->setObjectName(QStringLiteral("syncPresets"));
    m_syncSpinner = new InlineSpinner(m_sync, InlineSpinner::Replace::Icon);
    connect(m_sync, &QToolButton::clicked, this, [this] { runDetached(syncCloudPresets(), "RULES"); });
    m_add = ButtonFactory::icon(QStringLiteral("add"), velto::tr("ar_add_tooltip"), Surface::Light, this);
    m_add->setObjectName(QStringLiteral("addRule"));
    connect(m_add, &QToolButton::clicked, this, [this] { openRuleEditor(std::nullopt); });
    m_save = ButtonFactory::text(velto::tr("save"), Surface::Light, this);
    m_save->setObjectName(QStringLiteral("saveRules"));
    // Save and back do the same: closing returns the working rules, so going back keeps the
    // changes as well.
    connect(m_save, &QPushButton::clicked, this, [this] { closeRoutingPage(); });
    m_header->addAction(m_sync);
    m_header->addAction(m_add);
    m_header->addAction(m_save);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("ruleTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->tabBar()->setExpanding(true);
    // Placeholders only: rebuild expects a widget at both tab positions to take out and replace.
    m_tabs->addTab(new QWidget, QString());
    m_tabs->addTab(new QWidget, QString());
    layout->addWidget(m_tabs, 1);
    rebuild();
}

int RoutingRulesPage::activeTab() const
{
    return m_tabs->currentIndex();
}

void RoutingRulesPage::rebuild()
{
    m_header->setTitle(velto::tr("app_routing_title"));
    m_header->retranslate();
    ButtonFactory::setIconTooltip(m_sync, velto::tr("ar_sync_tooltip"));
    ButtonFactory::setIconTooltip(m_add, velto::tr("ar_add_tooltip"));
    m_save->setText(velto::tr("save"));
    m_save->setAccessibleName(velto::tr("save"));

    // Removing and inserting tabs shifts the current index, so it is noted first and restored at
    // the end with signals still blocked.
    const int current = m_tabs->currentIndex();
    const QSignalBlocker block(m_tabs);
    for (int tab = 0; tab < 2; ++tab) {
        const bool domainTab = tab == 1;
        QWidget *old = m_tabs->widget(tab);
        // For the first tab, removal moves the second down to 0 and the insertion at 0 moves it up
        // again, so index 1 is right in the next round.
        m_tabs->removeTab(tab);
        old->hide();
        old->setParent(nullptr);
        // A rebuild can start from a signal of a switch, box or button inside the old page.
        // Deleting that page at once would destroy the sender while it is still emitting;
        // deleteLater waits for the event loop.
        old->deleteLater();
        const QString label = velto::tr(domainTab ? "ar_tab_domip" : "ar_tab_app",
                                        {{QStringLiteral("n"), QString::number(m_editing.tabCount(domainTab))}});
        m_tabs->insertTab(tab, buildRuleList(m_editing.tabRules(domainTab), domainTab), label);
    }
    m_tabs->setCurrentIndex(std::max(0, current));
}

// Returns a widget without a parent; insertTab in rebuild takes it over.
QWidget *RoutingRulesPage::buildRuleList(const RoutingRuleList &tabRules, bool domainTab)
{
    if (tabRules.empty()) {
        auto *empty = new EmptyState(domainTab ? QStringLiteral("public") : QStringLiteral("apps"));
        empty->setObjectName(domainTab ? QStringLiteral("emptyDomainTab") : QStringLiteral("emptyAppTab"));
        empty->setText(velto::tr(domainTab ? "ar_no_domip_rules" : "no_app_rules"));
        QPushButton *button =
            empty->setAction(velto::tr(domainTab ? "ar_add_domip_btn" : "add_first_rule"), QStringLiteral("add"));
        button->setObjectName(QStringLiteral("addFirstRule"));
        const QString type = domainTab ? QStringLiteral("domain") : QStringLiteral("app");
        connect(button, &QPushButton::clicked, this, [this, type] { openRuleEditor(std::nullopt, type); });
        return empty;
    }
    auto *scroll = new QScrollArea;
    scroll->setObjectName(domainTab ? QStringLiteral("domainRuleList") : QStringLiteral("appRuleList"));
    // The content takes the viewport's width, which is what brings RuleListContent its resize
    // events.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new RuleListContent;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(Theme::kPadSmall + 4, Theme::kPadSmall, Theme::kPadSmall + 4, Theme::kPad);
    column->setSpacing(kRowGap);
    for (const RoutingRule &rule : tabRules)
        column->addWidget(buildRuleRow(rule));
    // Takes up the height left over, so a few cards stay at the top instead of spreading out.
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

// Builds the card for one rule. The handlers capture the rule by value, because the reference is
// only relied on during this call while the row lives on until the next rebuild.
QWidget *RoutingRulesPage::buildRuleRow(const RoutingRule &rule)
{
    auto *card = new RuleRowCard;
    card->setObjectName(QStringLiteral("ruleRow"));
    card->setProperty("ruleId", rule.id);
    // Fainter while the rule is off.
    card->setBorder(rule.enabled ? Theme::divider() : Theme::withAlpha(Theme::divider(), 0.5));
    card->setContentsMargins(0, 0, 0, 0);

    auto *toggle = new ToggleSwitch(card);
    toggle->setObjectName(QStringLiteral("ruleEnabled"));
    // Set before connecting, or building the row of an enabled rule would count as the user
    // switching it on.
    toggle->setChecked(rule.enabled);
    toggle->setAccessibleName(rule.appName);
    connect(toggle, &ToggleSwitch::toggled, this, [this, rule](bool on) { setRuleEnabled(rule, on); });

    auto *name = new NameBlock(card);
    name->setObjectName(QStringLiteral("ruleName"));
    name->setAccessibleName(rule.appName);
    // Ignored keeps the name's preferred width out of the layout, so a long name is cut rather
    // than widening the card.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *texts = new QVBoxLayout(name);
    texts->setContentsMargins(2, 2, 2, 2);
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    QFont bold = Theme::font(TextRole::Body);
    bold.setBold(true);
    auto *title = new ElidedLabel(rule.appName, name);
    title->setFont(bold);
    QPalette titlePal = title->palette();
    titlePal.setColor(QPalette::WindowText, rule.enabled ? Theme::text() : Theme::secondaryText());
    title->setPalette(titlePal);
    // The badge follows the name; the name gives way first when short.
    titleRow->addWidget(title);
    QString tag;
    if (rule.ruleType == QLatin1String("ip"))
        tag = QStringLiteral("IP");
    else if (rule.ruleType == QLatin1String("domain"))
        tag = velto::tr("ar_tag_domain");
    // Adds up what the name needs uncut, for fitsOnOneLine. A title of 120 with a badge of 30
    // gives 120 + 6 + 30, and the side margins of 2 each make it 160; without a badge it is 124.
    int nameWidth = title->sizeHint().width();
    if (!tag.isEmpty()) {
        auto *badge = new KindBadge(tag, name);
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
        nameWidth += titleRow->spacing() + badge->sizeHint().width();
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    const QString summary = RoutingRuleEditing::ruleSummary(rule);
    if (!summary.isEmpty()) {
        auto *line = new ElidedLabel(summary, name);
        line->setObjectName(QStringLiteral("ruleSummary"));
        QFont mono = Theme::font(TextRole::Monospace);
        mono.setPixelSize(Theme::kSecondaryPx - 1);
        line->setFont(mono);
        QPalette linePal = line->palette();
        linePal.setColor(QPalette::WindowText, Theme::secondaryText());
        line->setPalette(linePal);
        texts->addWidget(line);
    }
    name->setMinimumHeight(texts->sizeHint().height());
    connect(name, &QAbstractButton::clicked, this, [this, rule] { openRuleEditor(rule); });
    const QMargins textMargins = texts->contentsMargins();
    nameWidth += textMargins.left() + textMargins.right();

    auto *target = new TargetComboBox(card);
    target->setObjectName(QStringLiteral("ruleTarget"));
    target->setAccessibleName(velto::tr("target_channel") + QLatin1Char(' ') + rule.appName);
    RoutingRuleEditor::fillTargets(target, m_editing.targetRegionOptions(rule.targetRegion), rule.targetRegion, true);
    // activated reports a user's choice. The item's data is the target value; its text is only a
    // translated label.
    connect(target, &QComboBox::activated, this, [this, rule, target](int index) {
        setRuleTarget(rule, target->itemData(index).toString());
    });

    auto *remove = ButtonFactory::icon(QStringLiteral("delete"), velto::tr("delete"), Surface::Light, card,
                                       Theme::colour(ThemeColour::Red));
    remove->setObjectName(QStringLiteral("ruleDelete"));
    connect(remove, &QToolButton::clicked, this, [this, rule] { deleteRule(rule); });
    card->setParts(toggle, name, nameWidth, target, remove);
    return card;
}

bool RoutingRulesPage::handleBack()
{
    closeRoutingPage();
    return true;
}

void RoutingRulesPage::closeRoutingPage()
{
    // The working rules travel as the page's result. Without a navigator around the page nothing
    // happens.
    if (auto *nav = Navigator::of(this))
        nav->close(this, QVariant::fromValue(m_editing.workingRules()));
}

void RoutingRulesPage::openRuleEditor(const std::optional<RoutingRule> &existing, const QString &presetType)
{
    // An existing rule decides the type, then the preset from an empty list's button, then the
    // open tab. The add button on the second tab thus starts with "domain".
    QString type;
    if (existing)
        type = existing->ruleType;
    else if (!presetType.isEmpty())
        type = presetType;
    else
        type = activeTab() == 1 ? QStringLiteral("domain") : QStringLiteral("app");
    QPointer<RoutingRulesPage> self(this);
    // Refused input keeps the editor open; anything else closes it, also an
    // edit whose rule was deleted meanwhile (nothing changes then).
    auto onSave = [self, existing](const RoutingRuleEditing::EditorInput &input) {
        // With the page gone there is nothing to save into; true lets the editor close.
        if (!self)
            return true;
        // A trial run with time 0 that only tells whether the input makes a rule; its result is
        // dropped. The call after it saves with the real time, and false from that one means no
        // change, not refused input.
        if (!RoutingRuleEditing::ruleFromEditor(input, existing, 0))
            return false;
        if (self->m_editing.saveRuleFromDialog(input, existing, Clock::nowMs()))
            self->rebuild();
        return true;
    };
    auto *editor = new RoutingRuleEditor(this, m_editing, existing, type, onSave);
    editor->open();
}

// m_editing answers whether anything changed. On false the row stays as it is and the lists are
// not rebuilt; setRuleTarget and deleteRule work the same way.
void RoutingRulesPage::setRuleEnabled(const RoutingRule &rule, bool value)
{
    if (m_editing.setRuleEnabled(rule, value))
        rebuild();
}

void RoutingRulesPage::setRuleTarget(const RoutingRule &rule, const QString &value)
{
    if (m_editing.setRuleTarget(rule, value))
        rebuild();
}

void RoutingRulesPage::deleteRule(const RoutingRule &rule)
{
    if (m_editing.deleteRule(rule))
        rebuild();
}

void RoutingRulesPage::setSyncing(bool syncing)
{
    m_syncing = syncing;
    m_syncSpinner->setBusy(syncing);
    m_sync->setEnabled(!syncing);
}

QCoro::Task<> RoutingRulesPage::syncCloudPresets()
{
    if (m_syncing)
        co_return;
    QPointer<RoutingRulesPage> self(this);
    // A copy in the coroutine's own frame stays valid through the wait even if the page is
    // destroyed.
    const ControlPlaneApi controlPlane = m_controlPlane;
    setSyncing(true);
    try {
        const RoutingRuleList presets = co_await ControlPlaneCalls::fetchRoutingPresets(controlPlane);
        // The page may have been closed or destroyed during the wait, so self is tested before it
        // is used again.
        if (!self || !MountedGuard(self.data()).isMounted())
            co_return;
        if (presets.empty()) {
            showSnackBar(self, velto::tr("ar_no_cloud_presets"));
        } else {
            const auto merged = self->m_editing.mergeCloudPresets(presets);
            self->rebuild();
            showSnackBar(self, velto::tr("ar_synced_presets", {{QStringLiteral("n"), QString::number(merged.received)}}));
        }
    } catch (const std::exception &e) {
        // A failed fetch comes here before the merge, so the working rules are untouched.
        if (self && MountedGuard(self.data()).isMounted())
            showSnackBar(self, velto::tr("ar_sync_fail", {{QStringLiteral("err"), errorDisplayText(e)}}));
    }
    // Reached after a merge, an empty answer and a caught error alike, and makes the sync button
    // usable again.
    if (self && MountedGuard(self.data()).isMounted())
        self->setSyncing(false);
}

} // namespace velto
