/*
 * Builds the dialog that adds or edits one routing rule. The constructor creates the fields of all
 * three rule types once, fills them from the existing rule, and leaves labels and target items to
 * a language callback that ends in setType and refreshTargets. Type and target live in m_type and
 * m_target; the chips and the box only mirror them, so a language change can redraw both. On save,
 * input gathers the fields with those two values and the handler decides whether the dialog
 * closes.
 */
#include "app/screens/routing_rule_editor.h"

#include "app/core/text_table.h"
#include "app/ui/fit_label.h"
#include "app/ui/flow_layout.h"
#include "app/ui/live_text.h"
#include "app/ui/chip.h"
#include "app/ui/theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {

constexpr int kMultiLineRows = 2;

// Labels start without text, because the language callback in the constructor writes it. A minimum
// height of 1 takes the place of the label's own minimum size hint, so a tight layout may squeeze
// the label.
QLabel *fieldLabel(QWidget *parent)
{
    auto *label = new FitLabel(parent);
    label->setFont(Theme::font(TextRole::Secondary));
    label->setMinimumHeight(1);
    return label;
}

QLineEdit *lineField(const char *name, const QString &text, bool mono, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    if (mono)
        edit->setFont(Theme::font(TextRole::Monospace));
    return edit;
}

QPlainTextEdit *multiField(const char *name, const QString &text, QWidget *parent)
{
    auto *edit = new QPlainTextEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFont(Theme::font(TextRole::Monospace));
    // Tab moves on to the next field; by default a QPlainTextEdit would insert a tab character and
    // keep the focus.
    edit->setTabChangesFocus(true);
    const QFontMetrics metrics(edit->font());
    // Two text lines plus padding and 4 pixels more: with a line spacing of 18 that is 36 + 2 *
    // kPadSmall + 4.
    edit->setFixedHeight(metrics.lineSpacing() * kMultiLineRows + 2 * Theme::kPadSmall + 4);
    return edit;
}

} // namespace

// Each item shows a translated label and carries the stored value as its data, so callers read the
// data, not the text. The rule rows ask for the short labels, the editor for the long ones.
void RoutingRuleEditor::fillTargets(QComboBox *box, const QStringList &codes, const QString &current, bool shortLabels)
{
    // Clearing and refilling moves the current index; with signals blocked, a listener does not
    // take the refill for a new choice.
    const QSignalBlocker block(box);
    box->clear();
    box->addItem(velto::tr(shortLabels ? "ch_direct_short" : "ch_direct"), QStringLiteral("direct"));
    box->addItem(velto::tr(shortLabels ? "ch_auto_short" : "ch_auto"), QStringLiteral("auto"));
    for (const QString &code : codes)
        box->addItem(velto::tr(shortLabels ? "ch_region_short" : "ch_region", {{QStringLiteral("code"), code}}), code);
    // With the codes DE and NL the items are direct 0, auto 1, DE 2, NL 3. A stored "de" is not
    // found as written, then matches DE at 2. A target found neither way gives -1, which leaves
    // the box without a selection.
    int index = box->findData(current);
    // A stored target not written in upper case shows as its upper-case item.
    if (index < 0)
        index = box->findData(current.trimmed().toUpper());
    box->setCurrentIndex(index);
}

// `existing` has been moved from by the time m_target is set, so the starting target is worked out
// from m_existing, which must therefore stay declared before m_target. m_options gets an empty
// rule list, as it serves only to offer targets.
RoutingRuleEditor::RoutingRuleEditor(QWidget *context, const RoutingRuleEditing &editing,
                                     std::optional<RoutingRule> existing, QString editorType, SaveHandler onSave)
    : ModalDialog(context)
    , m_options(RoutingRuleList{}, editing.regions())
    , m_existing(std::move(existing))
    , m_type(std::move(editorType))
    , m_target(editing.initialEditorTarget(m_existing))
    , m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("ruleEditor"));
    // The type chips keep their one-line width and wrap between them, never
    // inside a pill.
    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("ruleTypes"));
    auto *chipRow = new FlowLayout(chips, Theme::kPadSmall);
    const std::pair<const char *, const char *> types[] = {
        {"app", "ar_type_app"}, {"domain", "ar_type_domain"}, {"ip", "ar_type_ip"}};
    for (const auto &[value, key] : types) {
        auto *chip = new Chip(chips);
        chip->setObjectName(QStringLiteral("type_") + QString::fromLatin1(value));
        chip->setSurface(Surface::Light);
        chip->setChoice(true);
        chip->setColour(Theme::colour(ThemeColour::Blue));
        // setType compares typeValue to find the chosen chip; the language callback looks up the
        // text by labelKey.
        chip->setProperty("typeValue", QString::fromLatin1(value));
        chip->setProperty("labelKey", QString::fromLatin1(key));
        const QString v = QString::fromLatin1(value);
        connect(chip, &Chip::clicked, this, [this, v] { setType(v); });
        chipRow->addWidget(chip);
        m_typeChips << chip;
    }
    bodyLayout()->addWidget(chips);

    const RoutingRule blank;
    // Without a rule to edit, r is bound to the blank one, and isNew keeps the fields empty
    // whatever defaults a blank rule has.
    const RoutingRule &r = m_existing ? *m_existing : blank;
    const bool isNew = !m_existing;
    QLabel *nameLabel = fieldLabel(this);
    bodyLayout()->addWidget(nameLabel);
    m_name = lineField("ruleName", isNew ? QString() : r.appName, false, this);
    bodyLayout()->addWidget(m_name);

    m_appFields = new QWidget(this);
    auto *appColumn = new QVBoxLayout(m_appFields);
    appColumn->setContentsMargins(0, 0, 0, 0);
    QLabel *packageLabel = fieldLabel(m_appFields);
    appColumn->addWidget(packageLabel);
    m_package = lineField("rulePackage", isNew ? QString() : r.packageName, true, m_appFields);
    appColumn->addWidget(m_package);
    QLabel *processLabel = fieldLabel(m_appFields);
    appColumn->addWidget(processLabel);
    m_process = lineField("ruleProcess", isNew ? QString() : r.processName, true, m_appFields);
    appColumn->addWidget(m_process);
    bodyLayout()->addWidget(m_appFields);

    m_domainBlock = new QWidget(this);
    auto *domainColumn = new QVBoxLayout(m_domainBlock);
    domainColumn->setContentsMargins(0, 0, 0, 0);
    m_domainLabel = fieldLabel(m_domainBlock);
    domainColumn->addWidget(m_domainLabel);
    // The list becomes one text, its entries parted by a comma and a space; input returns that
    // text unsplit.
    m_domains = multiField("ruleDomains", isNew ? QString() : r.domains.join(QStringLiteral(", ")), m_domainBlock);
    domainColumn->addWidget(m_domains);
    bodyLayout()->addWidget(m_domainBlock);

    m_ipBlock = new QWidget(this);
    auto *ipColumn = new QVBoxLayout(m_ipBlock);
    ipColumn->setContentsMargins(0, 0, 0, 0);
    QLabel *ipLabel = fieldLabel(m_ipBlock);
    ipColumn->addWidget(ipLabel);
    m_ips = multiField("ruleIps", isNew ? QString() : r.ipCidrs.join(QStringLiteral(", ")), m_ipBlock);
    ipColumn->addWidget(m_ips);
    bodyLayout()->addWidget(m_ipBlock);

    QLabel *targetLabel = fieldLabel(this);
    bodyLayout()->addWidget(targetLabel);
    m_targetBox = new QComboBox(this);
    m_targetBox->setObjectName(QStringLiteral("ruleTarget"));
    // activated comes from a user's choice, not from setCurrentIndex, so the refill that setTarget
    // starts does not lead back here.
    connect(m_targetBox, &QComboBox::activated, this, [this](int index) {
        const QString value = m_targetBox->itemData(index).toString();
        if (!value.isEmpty())
            setTarget(value);
    });
    bodyLayout()->addWidget(m_targetBox);

    QPushButton *cancel = addAction(velto::tr("cancel"));
    cancel->setObjectName(QStringLiteral("ruleCancel"));
    QPushButton *save = addAction(velto::tr(isNew ? "add" : "save"), ActionStyle::Filled);
    save->setObjectName(QStringLiteral("ruleSave"));
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(save, &QPushButton::clicked, this, [this] { saveRuleFromDialog(); });

    // Every text from its key, again at each language change; typed text,
    // type and target stay.
    followLanguage(this, [=, this] {
        setTitle(velto::tr(isNew ? "ar_add_rule" : "ar_edit_rule"), QStringLiteral("alt_route"),
                 Theme::colour(ThemeColour::Blue));
        for (Chip *chip : m_typeChips) {
            const QString text = velto::tr(chip->property("labelKey").toString());
            chip->setText(text);
            chip->setAccessibleName(text);
        }
        // The faces follow the language too (a CJK family per language).
        for (QLabel *label : {nameLabel, packageLabel, processLabel, m_domainLabel, ipLabel, targetLabel})
            label->setFont(Theme::font(TextRole::Secondary));
        nameLabel->setText(velto::tr("ar_rule_name"));
        m_name->setPlaceholderText(velto::tr("ar_rule_name_hint"));
        m_name->setAccessibleName(velto::tr("ar_rule_name"));
        packageLabel->setText(velto::tr("ar_android_pkg"));
        m_package->setPlaceholderText(velto::tr("ar_android_pkg_hint"));
        m_package->setAccessibleName(velto::tr("ar_android_pkg"));
        processLabel->setText(velto::tr("ar_win_proc"));
        m_process->setPlaceholderText(velto::tr("ar_win_proc_hint"));
        m_process->setAccessibleName(velto::tr("ar_win_proc"));
        m_domains->setPlaceholderText(velto::tr("ar_domain_hint"));
        ipLabel->setText(velto::tr("ar_ip_label"));
        m_ips->setPlaceholderText(velto::tr("ar_ip_hint"));
        m_ips->setAccessibleName(velto::tr("ar_ip_label"));
        targetLabel->setText(velto::tr("target_channel"));
        m_targetBox->setAccessibleName(velto::tr("target_channel"));
        cancel->setText(velto::tr("cancel"));
        cancel->setAccessibleName(velto::tr("cancel"));
        save->setText(velto::tr(isNew ? "add" : "save"));
        save->setAccessibleName(velto::tr(isNew ? "add" : "save"));
        // The domain label depends on both type and language, and setType writes it. The same call
        // settles which blocks show when the dialog is first filled.
        setType(m_type);
        refreshTargets();
    });
}

// "app" shows the app fields and the domains, "ip" the addresses alone, and any other value,
// "domain" included, the domains alone.
void RoutingRuleEditor::setType(const QString &type)
{
    m_type = type;
    for (Chip *chip : m_typeChips)
        chip->setSelected(chip->property("typeValue").toString() == type);
    const bool app = type == QLatin1String("app");
    const bool ip = type == QLatin1String("ip");
    // Hidden fields keep their text.
    m_appFields->setVisible(app);
    m_domainBlock->setVisible(!ip);
    m_ipBlock->setVisible(ip);
    const QString domainLabel = velto::tr(app ? "ar_domain_opt_label" : "ar_domain_label");
    m_domainLabel->setText(domainLabel);
    m_domains->setAccessibleName(domainLabel);
    relayout();
}

void RoutingRuleEditor::setTarget(const QString &target)
{
    m_target = target;
    refreshTargets();
}

void RoutingRuleEditor::refreshTargets()
{
    fillTargets(m_targetBox, m_options.targetRegionOptions(m_target), m_target, false);
}

// Returns the text as typed, hidden fields included: a package entered before switching to "ip" is
// still in the result, so the receiver has to go by the type.
RoutingRuleEditing::EditorInput RoutingRuleEditor::input() const
{
    return {m_type,
            m_name->text(),
            m_package->text(),
            m_process->text(),
            m_domains->toPlainText(),
            m_ips->toPlainText(),
            m_target};
}

// The dialog closes only when the handler returns true. A false result or an empty handler leaves
// it open with its text in place.
void RoutingRuleEditor::saveRuleFromDialog()
{
    if (m_onSave && m_onSave(input()))
        finish();
}

} // namespace velto
