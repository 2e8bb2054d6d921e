#pragma once

#include "app/screens/eliding_combo_box.h"
#include "app/subscriptions/group_editor_form.h"
#include "app/subscriptions/subscription_group.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace velto {


class EngineService;
class TitleBar;
class ToggleSwitch;

// Adds a subscription group or edits one. Closes with the finished group
// when the save succeeds (with updating on, only once the URL gave nodes),
// and with nothing when the user leaves by the back arrow.
class SubscriptionGroupEditorPage : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    // The save fetches through the engine of `engine`, which outlives the
    // page, keeping to `fetchLimits` (the built-in ones unless a test hands
    // in shorter ones).
    SubscriptionGroupEditorPage(const EngineService &engine, std::optional<SubscriptionGroup> existing,
                                QStringList knownTags, SubscriptionFetchLimits fetchLimits = {},
                                QWidget *parent = nullptr);

    // What the fields hold now.
    GroupEditorForm form() const;
    bool isSaving() const { return m_saving; }

    QCoro::Task<> saveGroupFromForm();
    void retranslateUi() override;

    TitleBar *titleBar() const { return m_bar; }
    QToolButton *saveButton() const { return m_save; }
    QLineEdit *remarkField() const { return m_remark; }
    QLineEdit *urlField() const { return m_url; }
    QLineEdit *userAgentField() const { return m_userAgent; }
    QLineEdit *headersField() const { return m_headers; }
    QLineEdit *aliasFilterField() const { return m_aliasFilter; }
    QLineEdit *intervalField() const { return m_interval; }
    ToggleSwitch *enableUpdateSwitch() const { return m_enableUpdate; }
    ToggleSwitch *autoUpdateSwitch() const { return m_autoUpdate; }
    ToggleSwitch *allowHttpSwitch() const { return m_allowHttp; }
    ElidingComboBox *frontProxyBox() const { return m_front; }
    ElidingComboBox *landingProxyBox() const { return m_landing; }

private:
    void fillAliasChoices();
    void setSaving(bool saving);

    const EngineService &m_engine;
    std::optional<SubscriptionGroup> m_existing;
    SubscriptionFetchLimits m_fetchLimits;
    QStringList m_knownTags;
    MountedGuard m_guard;
    bool m_saving = false;
    QString m_frontAlias;
    QString m_landingAlias;

    TitleBar *m_bar = nullptr;
    QToolButton *m_save = nullptr;
    QLineEdit *m_remark = nullptr;
    QLineEdit *m_url = nullptr;
    QLineEdit *m_userAgent = nullptr;
    QLineEdit *m_headers = nullptr;
    QLineEdit *m_aliasFilter = nullptr;
    QLineEdit *m_interval = nullptr;
    ToggleSwitch *m_enableUpdate = nullptr;
    ToggleSwitch *m_autoUpdate = nullptr;
    ToggleSwitch *m_allowHttp = nullptr;
    ElidingComboBox *m_front = nullptr;
    ElidingComboBox *m_landing = nullptr;
    // Labels by text key, for a language change.
    QList<QPair<QLabel *, const char *>> m_labels;
};

} // namespace velto
