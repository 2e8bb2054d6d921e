#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QPushButton;

namespace velto {

// A push button label that never widens its dialog: it breaks into at most
// two lines at the button's width (the rest ends in an ellipsis), keeps "&"
// as a character rather than a shortcut mark, and stays the accessible name
// in full.
class ButtonLabel : public QObject {
    Q_OBJECT
public:
    // For a button whose width the layout decides (full width, or a share of
    // a row); its label follows the width it is given.
    static void set(QPushButton *button, const QString &text);
    // For a button sized by its label (a link beside a stretch): "&" kept
    // and the accessible name set, no wrapping.
    static void plain(QPushButton *button, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ButtonLabel(QPushButton *button);
    void fit();

    QPointer<QPushButton> m_button;
    QString m_text;
};

} // namespace velto
