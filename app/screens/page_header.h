#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace velto {

// The title bar of a light page: a back arrow at the leading edge, the
// title, and trailing actions added by the page.
class PageHeader : public QWidget {
    Q_OBJECT
public:
    explicit PageHeader(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QLabel *titleLabel() const { return m_title; }
    QToolButton *backButton() const { return m_back; }
    // Appends a widget at the trailing edge.
    void addAction(QWidget *action);
    // The back arrow's accessible name follows the language.
    void retranslate();

signals:
    void backRequested();

private:
    QToolButton *m_back = nullptr;
    QLabel *m_title = nullptr;
    QHBoxLayout *m_row = nullptr;
};

} // namespace velto
