#pragma once

#include "app/ui/modal_overlay.h"
#include "app/ui/theme.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velto {

// A dialog card on the light surface, centred over a scrim: 12-px corners,
// an 18-px title with an optional icon, a scrolling body, and actions
// right-aligned with the filled action last. A tap outside or Escape closes
// it unless setDismissible(false).
//
//   auto *dialog = new ModalDialog(homeScreen);
//   dialog->setTitle(text, "update", Theme::colour(ThemeColour::Blue));
//   dialog->addParagraph(...);
//   auto *ok = dialog->addAction(text, ModalDialog::ActionStyle::Filled);
//   QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { dialog->finish(true); });
//   dialog->open();
//   const auto answer = co_await dialog->result();
class ModalDialog : public ModalOverlay {
    Q_OBJECT
public:
    enum class ActionStyle { Text, Outlined, Filled };

    explicit ModalDialog(QWidget *anyWidgetInWindow);

    void setTitle(const QString &text, const QString &iconName = {}, const QColor &iconColour = {});
    QLabel *titleLabel() const { return m_title; }
    QLabel *titleIcon() const { return m_titleIcon; }
    // Velto's logo at the head of the title row in place of an icon (the
    // account and About dialogs); it stays through later setTitle calls.
    QWidget *showTitleLogo(int px = 32);
    QWidget *titleLogo() const { return m_titleLogo; }

    QVBoxLayout *bodyLayout() const { return m_bodyLayout; }
    // A word-wrapped text in the body.
    QLabel *addParagraph(const QString &text, TextRole role = TextRole::Body);

    // Adds an action button at the right end of the action row; add the
    // filled action last. The row is hidden while it holds no action.
    QPushButton *addAction(const QString &text, ActionStyle style = ActionStyle::Text,
                           const QColor &accent = QColor());
    QList<QPushButton *> actions() const { return m_actions; }
    // A widget that stays below the scrolling body, above the actions: the
    // dialog's main button, always in view however long the body. Replaces
    // the one set before (the dialog takes ownership); none: nothing there.
    void setPinnedWidget(QWidget *widget);
    QWidget *pinnedWidget() const { return m_pinned; }

    static ModalDialog *containing(QWidget *widget);

    // A dialog whose content has a width of its own (at most this many
    // logical pixels, less when the window is narrower); 0: the default.
    void setContentWidth(int width) { m_contentWidth = width; }

protected:
    QRect panelGeometry(qreal progress) const override;
    void paintPanel(QPainter &painter, const QRect &rect) override;

private:
    int cardWidth() const;

    QLabel *m_titleIcon = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_titleLogo = nullptr;
    QWidget *m_titleRow = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_body = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
    QWidget *m_actionRow = nullptr;
    QWidget *m_pinned = nullptr;
    QList<QPushButton *> m_actions;
    int m_contentWidth = 0;
};

} // namespace velto
