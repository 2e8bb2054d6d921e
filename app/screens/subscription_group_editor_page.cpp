/*
 * Edits the settings of one subscription group in a scrolling form and hands the result to whoever
 * opened the page. The constructor fills the fields from groupEditorFormFor and ends with
 * retranslateUi, which supplies the label texts and the choices of the two alias boxes. Those two
 * selections live in m_frontAlias and m_landingAlias, not in the boxes, which are emptied and
 * refilled at will. Saving reads the fields through form(), waits for saveGroupEditorForm and
 * closes the page with the changes; an error leaves the page open with the input intact.
 */
#include "app/screens/subscription_group_editor_page.h"

#include "app/engine/engine_service.h"
#include "app/core/text_table.h"
#include "app/screens/eliding_combo_box.h"
#include "app/platform/detached.h"
#include "app/platform/velto_error.h"
#include "app/ui/fit_label.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/ui/toggle_switch.h"
#include "app/screens/subscription_group_variant.h"
#include "app/ui/button_factory.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

namespace {

QLabel *makeLabel(QWidget *parent, TextRole role, const QColor &colour)
{
    auto *label = new FitLabel(parent);
    label->setFont(Theme::font(role));
    // The colour goes into this label's palette alone, so no style sheet is involved and the font
    // set above stays in force.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

} // namespace

SubscriptionGroupEditorPage::SubscriptionGroupEditorPage(const EngineService &engine,
                                                         std::optional<SubscriptionGroup> existing,
                                                         QStringList knownTags, SubscriptionFetchLimits fetchLimits,
                                                         QWidget *parent)
    : QWidget(parent), m_engine(engine), m_existing(std::move(existing)), m_fetchLimits(fetchLimits),
      m_knownTags(std::move(knownTags)), m_guard(this)
{
    const GroupEditorForm initial = groupEditorFormFor(m_existing);
    // Must be set before retranslateUi runs at the end, since fillAliasChoices selects the entries
    // by these two values.
    m_frontAlias = initial.frontProxyAlias;
    m_landingAlias = initial.landingProxyAlias;

    const LightPageFrame frame = LightPageFrame::build(this);
    QVBoxLayout *layout = frame.column;
    m_bar = frame.titleBar;
    m_save = ButtonFactory::icon(QStringLiteral("check"), QString(), Surface::Light, m_bar,
                                 Theme::colour(ThemeColour::Blue));
    // setSaving finds this spinner again through InlineSpinner::of with the save button.
    new InlineSpinner(m_save, InlineSpinner::Replace::Icon, Theme::colour(ThemeColour::Blue));
    connect(m_save, &QToolButton::clicked, this, [this] { runDetached(saveGroupFromForm(), "SUBEDIT"); });
    m_bar->addAction(m_save);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent; the scroll area takes ownership in setWidget below.
    auto *formWidget = new QWidget;
    formWidget->setAutoFillBackground(true);
    formWidget->setPalette(palette());
    auto *form = new QVBoxLayout(formWidget);
    form->setContentsMargins(Theme::kPad, Theme::kPad, Theme::kPad, Theme::kPadLarge);
    form->setSpacing(4);

    // The label stays without text here. It is noted in m_labels with its key, and retranslateUi
    // sets the text, at first and after a language change.
    auto addLabel = [this, formWidget, form](const char *key, TextRole role = TextRole::Secondary,
                                              QColor colour = QColor()) {
        QLabel *label = makeLabel(formWidget, role, colour.isValid() ? colour : Theme::secondaryText());
        m_labels.append({label, key});
        form->addWidget(label);
        return label;
    };
    // Fields appear in the order of these calls. The gap above a field is skipped for the first
    // one, when the form is still empty and its margin is enough.
    auto addField = [&](const char *key, const QString &hint, const QString &text) {
        if (form->count() > 0)
            form->addSpacing(Theme::kPadSmall);
        QLabel *label = addLabel(key);
        auto *field = new QLineEdit(text, formWidget);
        field->setPlaceholderText(hint);
        field->setCursorPosition(0); // a long URL shows its beginning
        // Makes the label the field's partner, so a mnemonic in the label's text would move the
        // focus there.
        label->setBuddy(field);
        form->addWidget(field);
        return field;
    };
    // Builds its label without addLabel, which would put it on a line of its own instead of beside
    // the switch. It must therefore enter the label in m_labels itself, or the text would never be
    // set.
    auto addSwitch = [&](const char *key, bool value) {
        form->addSpacing(Theme::kPadSmall);
        auto *row = new QHBoxLayout;
        QLabel *label = makeLabel(formWidget, TextRole::Body, Theme::text());
        m_labels.append({label, key});
        auto *toggle = new ToggleSwitch(formWidget);
        toggle->setChecked(value);
        row->addWidget(label, 1);
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        form->addLayout(row);
        return toggle;
    };

    m_remark = addField("sub_field_remark", QString(), initial.remark);
    m_url = addField("sub_url_label", QStringLiteral("https://..."), initial.url);
    m_userAgent = addField("sub_field_ua", QStringLiteral("Auto (sing-box / v2rayN / clash.meta)"), initial.userAgent);
    m_headers = addField("sub_field_headers", QStringLiteral("{\"Authorization\": \"Bearer ...\"}"),
                         initial.headersJson);
    m_aliasFilter = addField("sub_field_regex", QStringLiteral("HK|US|JP"), initial.aliasFilter);
    m_enableUpdate = addSwitch("sub_field_enable_update", initial.enableUpdate);
    m_autoUpdate = addSwitch("sub_field_auto_update", initial.autoUpdate);
    m_interval = addField("sub_field_interval", QString(), initial.interval);
    // Only a hint to input methods such as on-screen keyboards: other characters can still be
    // typed or pasted, so form() may pass on an interval that is no number.
    m_interval->setInputMethodHints(Qt::ImhDigitsOnly);
    m_allowHttp = addSwitch("sub_field_allow_http", initial.allowInsecureHttp);

    // Adds two labels around the box, the field's name above and an explanation below; both take
    // part in retranslation through addLabel.
    auto addAliasBox = [&](const char *key, const char *noteKey) {
        form->addSpacing(Theme::kPadSmall);
        QLabel *label = addLabel(key);
        auto *box = new ElidingComboBox(formWidget);
        // As wide as the form, whatever the longest alias: a long one is cut
        // with an ellipsis and shown in full as tooltip.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        box->setMinimumContentsLength(8);
        label->setBuddy(box);
        form->addWidget(box);
        addLabel(noteKey, TextRole::Secondary, Theme::secondaryText());
        return box;
    };
    m_front = addAliasBox("sub_field_front_proxy", "sub_field_front_proxy_desc");
    m_landing = addAliasBox("sub_field_landing_proxy", "sub_field_landing_proxy_desc");
    // QComboBox emits activated for a choice by the user, not for setCurrentIndex, so the refill
    // started here does not call this handler again. Both boxes are refilled because their shared
    // list depends on both aliases.
    connect(m_front, &QComboBox::activated, this, [this](int i) {
        // The alias is read from the item's data, since the text of the entry for no proxy is a
        // translated word.
        m_frontAlias = m_front->itemData(i).toString();
        fillAliasChoices();
    });
    connect(m_landing, &QComboBox::activated, this, [this](int i) {
        m_landingAlias = m_landing->itemData(i).toString();
        fillAliasChoices();
    });
    form->addStretch(1);
    scroll->setWidget(formWidget);
    layout->addWidget(scroll, 1);

    // Runs last because it touches each field, switch and box created above.
    retranslateUi();
}

void SubscriptionGroupEditorPage::fillAliasChoices()
{
    const QStringList choices = groupEditorAliasChoices(m_knownTags, m_frontAlias, m_landingAlias);
    for (auto [box, alias] : {std::pair{m_front, m_frontAlias}, std::pair{m_landing, m_landingAlias}}) {
        // Clearing and refilling changes the current index several times; none of that is a choice
        // by the user, so the box stays silent meanwhile.
        const QSignalBlocker block(box);
        box->clear();
        // Text and data differ for the empty choice alone. With the choices "" and "HK 1", the
        // first item shows the translated word and carries "", the second shows and carries "HK
        // 1".
        for (const QString &choice : choices)
            box->addItem(choice.isEmpty() ? velto::tr("sub_proxy_none") : choice, choice);
        for (int i = 0; i < box->count(); ++i)
            box->setItemData(i, box->itemText(i), Qt::ToolTipRole);
        // indexOf gives -1 for an alias that is not among the choices, and the box then shows
        // entry 0.
        box->setCurrentIndex(std::max(0, int(choices.indexOf(alias))));
        box->setToolTip(box->currentText());
    }
}

void SubscriptionGroupEditorPage::retranslateUi()
{
    m_bar->setTitle(velto::tr("sub_groups_title"));
    m_bar->retranslate();
    ButtonFactory::setIconTooltip(m_save, velto::tr("save"));
    for (const auto &[label, key] : m_labels)
        label->setText(velto::tr(key));
    m_remark->setAccessibleName(velto::tr("sub_field_remark"));
    m_url->setAccessibleName(velto::tr("sub_url_label"));
    m_userAgent->setAccessibleName(velto::tr("sub_field_ua"));
    m_headers->setAccessibleName(velto::tr("sub_field_headers"));
    m_aliasFilter->setAccessibleName(velto::tr("sub_field_regex"));
    m_interval->setAccessibleName(velto::tr("sub_field_interval"));
    m_enableUpdate->setAccessibleName(velto::tr("sub_field_enable_update"));
    m_autoUpdate->setAccessibleName(velto::tr("sub_field_auto_update"));
    m_allowHttp->setAccessibleName(velto::tr("sub_field_allow_http"));
    m_front->setAccessibleName(velto::tr("sub_field_front_proxy"));
    m_landing->setAccessibleName(velto::tr("sub_field_landing_proxy"));
    // The entry for no proxy is translated text inside the items, so the boxes are filled anew;
    // the selection survives because it is kept in the two alias members.
    fillAliasChoices();
}

// Takes the texts as typed, neither trimmed nor checked. The aliases come from the members, not
// from the texts the boxes show.
GroupEditorForm SubscriptionGroupEditorPage::form() const
{
    GroupEditorForm form;
    form.remark = m_remark->text();
    form.url = m_url->text();
    form.userAgent = m_userAgent->text();
    form.headersJson = m_headers->text();
    form.aliasFilter = m_aliasFilter->text();
    form.interval = m_interval->text();
    form.enableUpdate = m_enableUpdate->isChecked();
    form.autoUpdate = m_autoUpdate->isChecked();
    form.allowInsecureHttp = m_allowHttp->isChecked();
    form.frontProxyAlias = m_frontAlias;
    form.landingProxyAlias = m_landingAlias;
    return form;
}

void SubscriptionGroupEditorPage::setSaving(bool saving)
{
    // The flag makes saveGroupFromForm return at once when it is started again during a save; the
    // spinner shows the same state on the button.
    m_saving = saving;
    InlineSpinner::of(m_save)->setBusy(saving);
}

QCoro::Task<> SubscriptionGroupEditorPage::saveGroupFromForm()
{
    if (m_saving)
        co_return;
    // A snapshot from before the wait: what is typed while the save runs does not reach it.
    const GroupEditorForm entered = form();
    // The URL is the one field checked here. Spaces alone count as empty, but the text itself is
    // passed on untrimmed.
    if (entered.url.trimmed().isEmpty()) {
        showSnackBar(this, velto::tr("sub_url_required"), SnackStyle::Error);
        co_return;
    }
    // Copied into the coroutine's frame, because the page and its m_guard may be gone when the
    // save resumes.
    const MountedGuard guard = m_guard;
    setSaving(true);
    QString failure;
    try {
        const GroupEditorChanges changes =
            co_await saveGroupEditorForm(entered, m_existing, m_engine.session().mixedPort, m_fetchLimits);
        // If the page was closed meanwhile, the result is dropped: there is nothing left to close
        // and no one to hand it to from here.
        if (guard) {
            if (Navigator *navigator = Navigator::of(this))
                navigator->close(this, QVariant::fromValue(changes));
        }
    } catch (const std::exception &e) {
        failure = errorDisplayText(e);
    }
    // Checked again even after success, since close() above may have destroyed the page.
    if (!guard)
        co_return;
    if (!failure.isNull())
        showSnackBar(this, velto::tr("sub_import_fail") + QStringLiteral(": ") + failure, SnackStyle::Error);
    // Reached after a failure, or when the page is still there after a save; without it the flag
    // would block each later attempt.
    setSaving(false);
}

} // namespace velto
