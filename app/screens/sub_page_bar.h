#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace velto {

// The title bar of the subscription pages: an optional back arrow, a bold
// title cut with an ellipsis, and icon actions at the right end.
class SubPageBar : public QWidget {
    Q_OBJECT
public:
    explicit SubPageBar(bool withBack, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    QLabel *titleLabel() const { return m_title; }
    QToolButton *backButton() const { return m_back; }
    void setBackAccessibleName(const QString &name);
    // Adds a widget at the right end, after those added before.
    void addAction(QWidget *action);

signals:
    void backRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QToolButton *m_back = nullptr;
    QLabel *m_title = nullptr;
    QHBoxLayout *m_row = nullptr;
    QString m_fullTitle;
};

} // namespace velto
