#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

namespace velto {

// A page that stands in for a screen not built yet: a title bar with a back
// arrow and the page's title on the light surface. It only closes.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kBackButton = "placeholderBackButton";

    // `titleKey` names the title in the text table.
    explicit PlaceholderPage(const char *titleKey, QWidget *parent = nullptr);

    QToolButton *backButton() const { return m_back; }

private:
    QToolButton *m_back = nullptr;
    QLabel *m_title = nullptr;
};

} // namespace velto
