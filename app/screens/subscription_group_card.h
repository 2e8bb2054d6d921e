#pragma once

#include "app/subscriptions/subscription_group.h"

#include <QFrame>

class QLabel;
class QPushButton;
class QToolButton;

namespace velto {

class ToggleSwitch;

// The card of one URL group on the subscriptions page: name, URL, update
// time with the enabled/all node counts, the group's switch, the details,
// copy, edit and delete actions and the "view nodes" link. A click anywhere
// else on the card also opens the details.
class SubscriptionGroupCard : public QFrame {
    Q_OBJECT
public:
    explicit SubscriptionGroupCard(const SubscriptionGroup &group, QWidget *parent = nullptr);

    // Shows `group` in this card, in place: a card the user is pressing
    // stays where it is while an update changes the list.
    void setGroup(const SubscriptionGroup &group);
    const QString &groupId() const { return m_id; }

    QLabel *nameLabel() const { return m_name; }
    QLabel *urlLabel() const { return m_url; }
    QLabel *statusLabel() const { return m_status; }
    ToggleSwitch *enabledSwitch() const { return m_switch; }
    QToolButton *detailsButton() const { return m_details; }
    QToolButton *copyButton() const { return m_copy; }
    QToolButton *editButton() const { return m_edit; }
    QToolButton *deleteButton() const { return m_delete; }
    QPushButton *viewNodesLink() const { return m_view; }

signals:
    void detailsRequested();
    void copyRequested();
    void editRequested();
    void deleteRequested();
    void enabledToggled(bool value);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_id;
    QString m_fullName;
    QString m_fullUrl;
    QLabel *m_name = nullptr;
    QLabel *m_url = nullptr;
    QLabel *m_status = nullptr;
    ToggleSwitch *m_switch = nullptr;
    QToolButton *m_details = nullptr;
    QToolButton *m_copy = nullptr;
    QToolButton *m_edit = nullptr;
    QToolButton *m_delete = nullptr;
    QPushButton *m_view = nullptr;
};

} // namespace velto
