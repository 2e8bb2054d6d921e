#include "app/screens/routing_rule_editor.h"

#include "app/core/text_table.h"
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

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Theme::font(TextRole::Secondary));
    label->setWordWrap(true);
    return label;
}

QLineEdit *lineField(const char *name, const QString &text, const QString &hint, bool mono, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(hint);
    if (mono)
        edit->setFont(Theme::font(TextRole::Monospace));
    return edit;
}

QPlainTextEdit *multiField(const char *name, const QString &text, const QString &hint, QWidget *parent)
{
    auto *edit = new QPlainTextEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(hint);
    edit->setFont(Theme::font(TextRole::Monospace));
    edit->setTabChangesFocus(true);
    const QFontMetrics metrics(edit->font());
    edit->setFixedHeight(metrics.lineSpacing() * kMultiLineRows + 2 * Theme::kPadSmall + 4);
    return edit;
}

} // namespace

void RoutingRuleEditor::fillTargets(QComboBox *box, const QStringList &codes, const QString &current, bool shortLabels)
{
    const QSignalBlocker block(box);
    box->clear();
    box->addItem(velto::tr(shortLabels ? "ch_direct_short" : "ch_direct"), QStringLiteral("direct"));
    box->addItem(velto::tr(shortLabels ? "ch_auto_short" : "ch_auto"), QStringLiteral("auto"));
    for (const QString &code : codes)
        box->addItem(velto::tr(shortLabels ? "ch_region_short" : "ch_region", {{QStringLiteral("code"), code}}), code);
    int index = box->findData(current);
    // A stored target not written in upper case shows as its upper-case item.
    if (index < 0)
        index = box->findData(current.trimmed().toUpper());
    box->setCurrentIndex(index);
}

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
    setTitle(velto::tr(m_existing ? "ar_edit_rule" : "ar_add_rule"), QStringLiteral("alt_route"),
             Theme::colour(ThemeColour::Blue));

    auto *chips = new QWidget(this);
    auto *chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(Theme::kPadSmall);
    const std::pair<const char *, const char *> types[] = {
        {"app", "ar_type_app"}, {"domain", "ar_type_domain"}, {"ip", "ar_type_ip"}};
    for (const auto &[value, key] : types) {
        auto *chip = new Chip(chips);
        chip->setObjectName(QStringLiteral("type_") + QString::fromLatin1(value));
        chip->setSurface(Surface::Light);
        chip->setChoice(true);
        chip->setColour(Theme::colour(ThemeColour::Blue));
        chip->setText(velto::tr(key));
        chip->setProperty("typeValue", QString::fromLatin1(value));
        const QString v = QString::fromLatin1(value);
        connect(chip, &Chip::clicked, this, [this, v] { setType(v); });
        chipRow->addWidget(chip);
        m_typeChips << chip;
    }
    chipRow->addStretch(1);
    bodyLayout()->addWidget(chips);

    const RoutingRule blank;
    const RoutingRule &r = m_existing ? *m_existing : blank;
    const bool isNew = !m_existing;
    bodyLayout()->addWidget(fieldLabel(velto::tr("ar_rule_name"), this));
    m_name = lineField("ruleName", isNew ? QString() : r.appName, velto::tr("ar_rule_name_hint"), false, this);
    m_name->setAccessibleName(velto::tr("ar_rule_name"));
    bodyLayout()->addWidget(m_name);

    m_appFields = new QWidget(this);
    auto *appColumn = new QVBoxLayout(m_appFields);
    appColumn->setContentsMargins(0, 0, 0, 0);
    appColumn->addWidget(fieldLabel(velto::tr("ar_android_pkg"), m_appFields));
    m_package = lineField("rulePackage", isNew ? QString() : r.packageName, velto::tr("ar_android_pkg_hint"), true,
                          m_appFields);
    m_package->setAccessibleName(velto::tr("ar_android_pkg"));
    appColumn->addWidget(m_package);
    appColumn->addWidget(fieldLabel(velto::tr("ar_win_proc"), m_appFields));
    m_process = lineField("ruleProcess", isNew ? QString() : r.processName, velto::tr("ar_win_proc_hint"), true,
                          m_appFields);
    m_process->setAccessibleName(velto::tr("ar_win_proc"));
    appColumn->addWidget(m_process);
    bodyLayout()->addWidget(m_appFields);

    m_domainBlock = new QWidget(this);
    auto *domainColumn = new QVBoxLayout(m_domainBlock);
    domainColumn->setContentsMargins(0, 0, 0, 0);
    m_domainLabel = fieldLabel(QString(), m_domainBlock);
    domainColumn->addWidget(m_domainLabel);
    m_domains = multiField("ruleDomains", isNew ? QString() : r.domains.join(QStringLiteral(", ")),
                           velto::tr("ar_domain_hint"), m_domainBlock);
    domainColumn->addWidget(m_domains);
    bodyLayout()->addWidget(m_domainBlock);

    m_ipBlock = new QWidget(this);
    auto *ipColumn = new QVBoxLayout(m_ipBlock);
    ipColumn->setContentsMargins(0, 0, 0, 0);
    ipColumn->addWidget(fieldLabel(velto::tr("ar_ip_label"), m_ipBlock));
    m_ips = multiField("ruleIps", isNew ? QString() : r.ipCidrs.join(QStringLiteral(", ")), velto::tr("ar_ip_hint"),
                       m_ipBlock);
    m_ips->setAccessibleName(velto::tr("ar_ip_label"));
    ipColumn->addWidget(m_ips);
    bodyLayout()->addWidget(m_ipBlock);

    bodyLayout()->addWidget(fieldLabel(velto::tr("target_channel"), this));
    m_targetBox = new QComboBox(this);
    m_targetBox->setObjectName(QStringLiteral("ruleTarget"));
    m_targetBox->setAccessibleName(velto::tr("target_channel"));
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

    setType(m_type);
    refreshTargets();
}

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

void RoutingRuleEditor::saveRuleFromDialog()
{
    if (m_onSave && m_onSave(input()))
        finish();
}

} // namespace velto
