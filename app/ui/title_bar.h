#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace velto {

// The title bar of a light page: a back arrow at the leading edge, the title
// (cut with an ellipsis when it does not fit; the whole title stays its
// tooltip and accessible name) and the page's own actions at the trailing
// edge, on the surface colour.
class TitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kBackButton = "backButton";

    explicit TitleBar(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return m_fullTitle; }
    QLabel *titleLabel() const { return m_title; }
    QToolButton *backButton() const { return m_back; }
    // Appends a widget at the trailing edge, after those added before.
    void addAction(QWidget *action);
    // The back arrow's accessible name follows the language.
    void retranslate();

signals:
    void backRequested();

private:
    QToolButton *m_back = nullptr;
    QLabel *m_title = nullptr;
    QHBoxLayout *m_row = nullptr;
    QString m_fullTitle;
};

} // namespace velto
