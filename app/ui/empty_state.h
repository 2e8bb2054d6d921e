#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velto {

// What a list shows while it has nothing: a large icon in the secondary ink,
// a centred text kept clear of the page's sides, and, where the user can
// fill the list from here, one filled button under it. One pattern for every
// empty list, so an empty page never reads as a broken one.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    static constexpr int kIconPx = 56;

    explicit EmptyState(const QString &iconName, QWidget *parent = nullptr);

    void setIconName(const QString &iconName);
    QString iconName() const { return m_iconName; }
    void setText(const QString &text);
    QString text() const;
    QLabel *textLabel() const { return m_text; }
    // The button under the text (made on first call), with a leading icon
    // when one is named.
    QPushButton *setAction(const QString &text, const QString &iconName = QString());
    QPushButton *action() const { return m_action; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void paintIcon();

    QString m_iconName;
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_action = nullptr;
};

} // namespace velto
